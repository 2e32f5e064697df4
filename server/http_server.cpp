// The server's network side: TLS, HTTP/1.1 with keep-alive, WebSockets that routes take, one
// coroutine per connection on a single worker thread, password checks on a small pool. The only
// file that compiles Asio and Beast.
#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/ssl.h>

#include "common/diag.h"
#include "server/app.h"
#include "server/crypto.h"
#include "server/data_folder.h"
#include "server/server.h"

namespace quenderly::server {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto as_result = net::as_tuple(net::use_awaitable);
constexpr std::size_t header_limit = 16 * 1024;
constexpr std::size_t body_limit = 64 * 1024;
// Descriptors kept for the database, the pool and the listener beside the connections.
constexpr std::size_t descriptors_kept = 64;

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Reads and drops what the peer still sends, for a short while and up to a cap. A client that is
// still sending a refused body would otherwise have its connection reset by our close before it
// reads the refusal.
net::awaitable<void> drain(Stream& stream)
{
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> scratch;
    std::size_t total = 0;
    while (total < 1024 * 1024) {
        auto [error, read] = co_await stream.async_read_some(net::buffer(scratch), as_result);
        if (error)
            break;
        total += read;
    }
}

// HEAD answers say how long the body is but leave it out.
enum class WithBody { No, Yes };

// Copies status and headers of an answer into a Beast message.
template<typename Body>
void fill(http::response<Body>& message, Response const& response, bool keep_alive)
{
    message.result(response.status);
    for (auto const& [name, value] : response.headers)
        message.insert(name, value);
    message.keep_alive(keep_alive);
}

// The client a connection counts against: its IPv4 address, or the /64 of its IPv6 address.
std::string client_of(tcp::socket const& socket)
{
    boost::system::error_code error;
    auto peer = socket.remote_endpoint(error);
    if (error)
        return {};
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    if (address.is_v4())
        return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return net::ip::address_v6(bytes).to_string() + "/64";
}

// Logs a coroutine that ended with an exception; the connection it served is gone with it.
void log_failure(std::exception_ptr failure)
{
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& exception) {
        diag::raw_line(std::string("vantrel-server: a connection failed: ") + exception.what());
    }
}

// As many connections as the descriptors allow, never more than asked for.
std::size_t connection_cap(std::size_t wanted)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    auto available = static_cast<std::size_t>(limit.rlim_cur);
    return std::min(wanted, available > 2 * descriptors_kept ? available - descriptors_kept : descriptors_kept);
}

// A WebSocket taken over from an HTTP connection: the read loop runs in the connection's own
// coroutine (serve), a writer and a pinger run beside it until the connection ends.
struct SocketState final : WebSocket::State {
    SocketState(Stream& stream, std::size_t queue_limit_)
        : ws(stream)
        , queue_limit(queue_limit_)
        , wake(ws.get_executor())
        , tick(ws.get_executor())
        , helpers_done(ws.get_executor())
    {
    }

    using Instant = std::chrono::steady_clock::time_point;

    struct Outgoing {
        std::string bytes;
        MessageKind kind;
    };

    websocket::stream<Stream&> ws;
    std::deque<Outgoing> outgoing;
    std::size_t queued_bytes { 0 }; // in outgoing
    std::size_t queue_limit;        // past it the reader is cut off
    std::optional<websocket::close_reason> closing;
    Instant close_asked {};
    Instant last_heard { std::chrono::steady_clock::now() };
    bool open { true };   // what is_open() says
    bool ended { false }; // the connection is over: the writer and the pinger stop
    net::steady_timer wake; // the writer waits on it for something to send
    net::steady_timer tick; // the pinger's
    net::steady_timer helpers_done;
    int helpers { 0 };

    void send(std::string bytes, MessageKind kind) override
    {
        if (!open)
            return;
        // A reader that falls this far behind would make the server hold ever more for it; a
        // closing handshake would wait behind the same backlog, so the connection just ends.
        if (bytes.size() > queue_limit - queued_bytes) {
            open = false;
            outgoing.clear();
            queued_bytes = 0;
            drop();
            return;
        }
        queued_bytes += bytes.size();
        outgoing.push_back({ std::move(bytes), kind });
        wake.cancel();
    }

    void close(std::uint16_t code, std::string reason) override
    {
        if (!open)
            return;
        open = false;
        closing = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        close_asked = std::chrono::steady_clock::now();
        wake.cancel();
    }

    bool is_open() const override { return open; }

    // Ends the connection at once: pending reads and writes fail.
    void drop()
    {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    void helper_ended()
    {
        --helpers;
        helpers_done.cancel();
    }
};

// Calls a route's socket event. An exception there must not end the connection's coroutine while
// the writer and the pinger still use its stream: it is logged and the socket closed.
template<typename Event>
void notify(WebSocket const& socket, Event event)
{
    try {
        event();
    } catch (std::exception const& exception) {
        diag::raw_line(std::string("vantrel-server: a WebSocket's handler failed: ") + exception.what());
        socket.close(close_code::policy, "failed");
    }
}

// A peer that does not answer our closing handshake is dropped after this.
constexpr auto close_wait = std::chrono::seconds(5);

// Sends what is queued, in order, then the closing handshake when one was asked for.
net::awaitable<void> write_queued(std::shared_ptr<SocketState> state)
{
    while (!state->ended) {
        if (!state->outgoing.empty()) {
            auto message = std::move(state->outgoing.front());
            state->outgoing.pop_front();
            state->queued_bytes -= message.bytes.size();
            state->ws.text(message.kind == MessageKind::Text);
            auto [error, written] = co_await state->ws.async_write(net::buffer(message.bytes), as_result);
            if (error)
                break;
        } else if (state->closing) {
            co_await state->ws.async_close(*state->closing, as_result);
            break;
        } else {
            state->wake.expires_at(net::steady_timer::time_point::max());
            co_await state->wake.async_wait(as_result);
        }
    }
    state->helper_ended();
}

// Pings every interval; drops a peer silent for the limit, or one that leaves our close unanswered.
net::awaitable<void> ping_and_watch(std::shared_ptr<SocketState> state, std::chrono::milliseconds interval,
    std::chrono::milliseconds silence_limit)
{
    auto next_ping = std::chrono::steady_clock::now() + interval;
    while (!state->ended) {
        auto give_up = state->last_heard + silence_limit;
        if (state->closing)
            give_up = std::min(give_up, state->close_asked + close_wait);
        state->tick.expires_at(std::min(next_ping, give_up));
        co_await state->tick.async_wait(as_result);
        if (state->ended)
            break;
        auto now = std::chrono::steady_clock::now();
        if (now >= give_up) {
            state->drop();
            break;
        }
        if (now >= next_ping && !state->closing) {
            next_ping = now + interval;
            auto [error] = co_await state->ws.async_ping({}, as_result);
            if (error)
                break;
        }
    }
    state->helper_ended();
}

} // namespace

struct Server::Impl {
    Impl(Settings settings, Store store, ChatStore chat_store, std::string secret)
        : app(settings, std::move(store), std::move(chat_store), std::move(secret),
            [this](std::chrono::milliseconds delay, std::function<void()> task) { schedule(delay, std::move(task)); })
        , limits(settings.limits)
        , password_pool(limits.password_checks)
    {
        limits.connections = connection_cap(limits.connections);
    }

    net::io_context io { 1 };
    ssl::context tls { ssl::context::tls_server };
    tcp::acceptor acceptor { io };
    App app;
    Limits limits;
    net::thread_pool password_pool;
    std::size_t password_checks { 0 }; // running or waiting; worker only
    std::string address;
    std::uint16_t port { 0 };
    std::filesystem::path ca_file;
    // Open connections, so that stop() can close them. Touched on the worker only.
    std::unordered_set<beast::tcp_stream*> connections;
    // The connections that became WebSockets: stop() closes them with a goodbye. Worker only.
    std::unordered_map<beast::tcp_stream*, std::weak_ptr<SocketState>> websockets;
    // Accepted and not yet closed, in all and per client. Worker only.
    std::size_t open_connections { 0 };
    std::unordered_map<std::string, std::size_t> open_per_client;
    // Planned work and the waits of open event streams, so that stop() can end them. Worker only.
    std::unordered_set<net::steady_timer*> timers;
    bool stopping { false }; // worker only
    std::jthread worker;
    std::once_flag stopped;

    Result<void> load_tls(std::string const& certificate_pem, std::string const& key_pem);
    Result<void> bind(std::string const& host, std::uint16_t wanted_port);
    net::awaitable<void> accept();
    net::awaitable<void> serve(tcp::socket socket, std::string client);
    net::awaitable<void> run_websocket(Stream& stream, http::request<http::string_body> const& handshake, Upgrade upgrade);
    net::awaitable<Response> check_password(PasswordCheck check);
    net::awaitable<bool> send(Stream& stream, Response const& response, WithBody with_body, bool keep_alive, unsigned version);
    net::awaitable<void> send_events(Stream& stream, EventStream events, unsigned version);
    void schedule(std::chrono::milliseconds delay, std::function<void()> task);
};

Result<void> Server::Impl::load_tls(std::string const& certificate_pem, std::string const& key_pem)
{
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
    boost::system::error_code error;
    tls.use_certificate_chain(net::buffer(certificate_pem), error);
    if (error)
        return fail(ErrorCode::Crypto, "the certificate is not usable: " + error.message());
    tls.use_private_key(net::buffer(key_pem), ssl::context::pem, error);
    if (error)
        return fail(ErrorCode::Crypto, "the private key is not usable: " + error.message());
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1)
        return fail(ErrorCode::Crypto, "the private key does not belong to the certificate");
    return {};
}

Result<void> Server::Impl::bind(std::string const& host, std::uint16_t wanted_port)
{
    boost::system::error_code error;
    auto ip = net::ip::make_address(host, error);
    if (error)
        return fail(ErrorCode::Invalid, "not an IP address: " + host);
    tcp::endpoint endpoint(ip, wanted_port);
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error)
        return fail(ErrorCode::Network, "could not listen on " + host + " port " + std::to_string(wanted_port) + ": " + error.message());
    address = ip.to_string();
    port = acceptor.local_endpoint().port();
    return {};
}

net::awaitable<void> Server::Impl::accept()
{
    net::steady_timer pause(io);
    while (acceptor.is_open()) {
        auto [error, socket] = co_await acceptor.async_accept(as_result);
        if (error == net::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (error) {
            // Out of descriptors, say: wait a little instead of spinning on the same failure.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(as_result);
            continue;
        }
        // Beyond the caps the connection is closed at once: a client that holds many open must
        // not keep others out, nor use up the process's descriptors.
        auto client = client_of(socket);
        auto& of_client = open_per_client[client];
        if (open_connections >= limits.connections || of_client >= limits.connections_per_client) {
            if (of_client == 0)
                open_per_client.erase(client);
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++open_connections;
        ++of_client;
        net::co_spawn(io, serve(std::move(socket), std::move(client)), log_failure);
    }
}

net::awaitable<bool> Server::Impl::send(Stream& stream, Response const& response, WithBody with_body, bool keep_alive, unsigned version)
{
    if (with_body == WithBody::No) {
        http::response<http::empty_body> message;
        message.version(version);
        fill(message, response, keep_alive);
        message.content_length(response.body.size());
        auto [error, written] = co_await http::async_write(stream, message, as_result);
        co_return !error;
    }
    http::response<http::string_body> message;
    message.version(version);
    fill(message, response, keep_alive);
    message.body() = response.body;
    message.prepare_payload();
    auto [error, written] = co_await http::async_write(stream, message, as_result);
    co_return !error;
}

void Server::Impl::schedule(std::chrono::milliseconds delay, std::function<void()> task)
{
    auto timer = std::make_shared<net::steady_timer>(io, delay);
    timers.insert(timer.get());
    timer->async_wait([this, timer, task = std::move(task)](boost::system::error_code error) {
        timers.erase(timer.get());
        if (error || stopping)
            return;
        try {
            task();
        } catch (std::exception const& exception) {
            diag::raw_line(std::string("vantrel-server: internal error: ") + exception.what());
        }
    });
}

// The head, then the queue's events as chunks as they come, a heartbeat after every quiet
// `events.heartbeat`. Ends when the queue is finished, the reader is cut off or gone, or the
// server stops.
net::awaitable<void> Server::Impl::send_events(Stream& stream, EventStream events, unsigned version)
{
    auto& tcp_stream = beast::get_lowest_layer(stream);
    // A stream lasts as long as its reader listens.
    tcp_stream.expires_never();
    http::response<http::empty_body> head;
    head.version(version);
    fill(head, events.head, false);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer(head);
    auto [head_error, head_bytes] = co_await http::async_write_header(stream, serializer, as_result);
    if (head_error)
        co_return;

    auto& queue = *events.events;
    net::steady_timer wake(io);
    timers.insert(&wake);
    queue.on_change([&] {
        // A reader cut off may be stuck in a write that never ends: end the connection itself.
        if (queue.is_cut()) {
            boost::system::error_code ignored;
            tcp_stream.socket().close(ignored);
        }
        wake.cancel();
    });
    auto next_heartbeat = std::chrono::steady_clock::now() + events.heartbeat;
    while (!stopping && !queue.is_cut()) {
        if (!queue.is_empty()) {
            auto text = queue.take();
            auto [error, written] = co_await net::async_write(stream, http::make_chunk(net::buffer(text)), as_result);
            if (error)
                break;
            continue;
        }
        if (queue.is_finished()) {
            co_await net::async_write(stream, http::make_chunk_last(), as_result);
            break;
        }
        if (std::chrono::steady_clock::now() >= next_heartbeat) {
            queue.push(heartbeat_event());
            next_heartbeat = std::chrono::steady_clock::now() + events.heartbeat;
            continue;
        }
        wake.expires_at(next_heartbeat);
        co_await wake.async_wait(as_result);
    }
    queue.on_change({});
    timers.erase(&wake);
}

net::awaitable<Response> Server::Impl::check_password(PasswordCheck check)
{
    if (password_checks >= limits.password_checks + limits.password_checks_queued)
        co_return app.complete(check, CheckResult::NotRun);
    ++password_checks;
    auto result = co_await net::co_spawn(
        password_pool, [&check]() -> net::awaitable<CheckResult> { co_return check.run(); }, net::use_awaitable);
    --password_checks;
    co_return app.complete(check, result);
}

net::awaitable<void> Server::Impl::serve(tcp::socket socket, std::string client)
{
    Stream stream(std::move(socket), tls);
    auto& tcp_stream = beast::get_lowest_layer(stream);
    connections.insert(&tcp_stream);
    struct Forget {
        Impl& impl;
        beast::tcp_stream* stream;
        std::string const& client;
        ~Forget()
        {
            impl.connections.erase(stream);
            --impl.open_connections;
            if (--impl.open_per_client[client] == 0)
                impl.open_per_client.erase(client);
        }
    } forget { *this, &tcp_stream, client };

    // A connection accepted just before stop() must not keep the worker alive.
    if (stopping)
        co_return;
    tcp_stream.expires_after(limits.handshake_timeout);
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, as_result);
    if (handshake_error)
        co_return;

    // Beast limits neither chunk extensions nor trailers: without a cap on the buffer itself, an
    // endless one would grow it until the process runs out of memory.
    beast::flat_buffer buffer(header_limit + body_limit);
    while (!stopping) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);
        tcp_stream.expires_after(limits.request_timeout);
        auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, as_result);
        // curl asks before it sends a larger body; without an answer it waits a second.
        if (!header_error && http::token_list(parser.get()[http::field::expect]).exists("100-continue")) {
            http::response<http::empty_body> go_on(http::status::continue_, parser.get().version());
            auto [continue_error, continue_bytes] = co_await http::async_write(stream, go_on, as_result);
            header_error = continue_error;
        }
        boost::system::error_code read_error = header_error;
        if (!read_error) {
            auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, as_result);
            read_error = body_error;
        }
        if (read_error) {
            std::optional<Response> refusal;
            if (read_error == http::error::body_limit)
                refusal = json_error(413, "body_too_large", "The request body is larger than 64 KiB.");
            else if (read_error == http::error::buffer_overflow)
                refusal = json_error(413, "request_too_large", "The request is larger than this server takes.");
            else if (read_error == http::error::header_limit)
                refusal = json_error(431, "headers_too_large", "The request headers are larger than 16 KiB.");
            else if (read_error.category() == http::make_error_code(http::error::bad_method).category()
                && read_error != http::error::end_of_stream && read_error != http::error::partial_message)
                refusal = json_error(400, "bad_request", "This is not an HTTP/1.1 request.");
            if (refusal) {
                diag::raw_line("vantrel-server: unreadable request " + std::to_string(refusal->status));
                if (co_await send(stream, *refusal, WithBody::Yes, false, 11))
                    co_await drain(stream);
            }
            break;
        }

        auto message = parser.release();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (auto const& field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = std::move(message.body());
        request.client = client;

        request.websocket = websocket::is_upgrade(message);

        auto answer = app.handle(request);
        // The query is left out: it carries codes and states.
        auto path = std::string_view(request.target).substr(0, request.target.find('?'));
        if (auto* events = std::get_if<EventStream>(&answer)) {
            diag::raw_line("vantrel-server: " + request.method + " " + std::string(path) + " " + std::to_string(events->head.status));
            co_await send_events(stream, std::move(*events), message.version());
            break;
        }
        if (auto* upgrade = std::get_if<Upgrade>(&answer)) {
            if (request.websocket) {
                diag::raw_line("vantrel-server: " + request.method + " " + std::string(path) + " 101");
                co_await run_websocket(stream, message, std::move(*upgrade));
                co_return;
            }
            answer = json_error(426, "upgrade_required", "This address takes WebSockets only.");
        }
        Response response;
        if (auto* check = std::get_if<PasswordCheck>(&answer))
            response = co_await check_password(std::move(*check));
        else
            response = std::move(std::get<Response>(answer));
        diag::raw_line("vantrel-server: " + request.method + " " + std::string(path) + " " + std::to_string(response.status));

        bool keep_alive = message.keep_alive();
        auto with_body = message.method() == http::verb::head ? WithBody::No : WithBody::Yes;
        bool sent = co_await send(stream, response, with_body, keep_alive, message.version());
        if (!sent || !keep_alive)
            break;
    }
    // Say goodbye properly; a peer that has gone already makes this fail, which changes nothing.
    tcp_stream.expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(as_result);
}

net::awaitable<void> Server::Impl::run_websocket(Stream& stream, http::request<http::string_body> const& handshake, Upgrade upgrade)
{
    auto state = std::make_shared<SocketState>(stream, limits.stream_queue_bytes);
    auto& ws = state->ws;
    // The socket keeps its own times: the pinger below, and the handshake's limit here.
    beast::get_lowest_layer(stream).expires_never();
    ws.set_option(websocket::stream_base::timeout { std::chrono::seconds(30), websocket::stream_base::none(), false });
    ws.read_message_max(upgrade.message_limit);
    if (!upgrade.protocol.empty()) {
        ws.set_option(websocket::stream_base::decorator([protocol = upgrade.protocol](websocket::response_type& answer) {
            answer.set(http::field::sec_websocket_protocol, protocol);
        }));
    }
    ws.control_callback([weak = std::weak_ptr(state)](websocket::frame_type, beast::string_view) {
        if (auto held = weak.lock())
            held->last_heard = std::chrono::steady_clock::now();
    });
    auto [accept_error] = co_await ws.async_accept(handshake, as_result);
    if (accept_error || stopping)
        co_return;

    WebSocket socket(state);
    auto* connection = &beast::get_lowest_layer(stream);
    websockets.emplace(connection, state);
    state->last_heard = std::chrono::steady_clock::now();
    state->helpers = 2;
    net::co_spawn(io, write_queued(state), log_failure);
    net::co_spawn(io, ping_and_watch(state, upgrade.ping_interval, upgrade.silence_limit), log_failure);
    if (upgrade.opened)
        notify(socket, [&] { upgrade.opened(socket); });

    beast::flat_buffer incoming;
    while (!stopping) {
        auto [read_error, read] = co_await ws.async_read(incoming, as_result);
        if (read_error)
            break;
        state->last_heard = std::chrono::steady_clock::now();
        bool text = ws.got_text();
        auto message = beast::buffers_to_string(incoming.data());
        incoming.consume(incoming.size());
        if (!text)
            socket.close(close_code::unsupported_data, "text messages only");
        // After a close was asked for, what still comes is not the route's business.
        if (text && state->open && upgrade.received)
            notify(socket, [&] { upgrade.received(socket, std::move(message)); });
    }

    websockets.erase(connection);
    state->open = false;
    state->ended = true;
    state->drop();
    state->wake.cancel();
    state->tick.cancel();
    while (state->helpers > 0) {
        state->helpers_done.expires_at(net::steady_timer::time_point::max());
        co_await state->helpers_done.async_wait(as_result);
    }
    if (upgrade.closed)
        notify(socket, [&] { upgrade.closed(socket); });
}

Server::Server(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Server::~Server()
{
    stop();
}

Result<std::unique_ptr<Server>> Server::start(Settings settings)
{
    if (auto checked = check(settings); !checked)
        return tl::unexpected(checked.error());
    if (auto ready = crypto::init(); !ready)
        return tl::unexpected(ready.error());
    auto prepared = prepare_data_folder(settings);
    if (!prepared)
        return tl::unexpected(prepared.error());

    auto chat_store = ChatStore::open(prepared->store);
    if (!chat_store)
        return tl::unexpected(chat_store.error());
    auto address = settings.address;
    auto port = settings.port;
    auto impl = std::make_unique<Impl>(std::move(settings), std::move(prepared->store), std::move(*chat_store), std::move(prepared->secret));
    impl->ca_file = prepared->ca_file;
    if (auto loaded = impl->load_tls(prepared->certificate_pem, prepared->key_pem); !loaded)
        return tl::unexpected(loaded.error());
    if (auto bound = impl->bind(address, port); !bound)
        return tl::unexpected(bound.error());
    impl->app.listening_on(impl->port);

    net::co_spawn(impl->io, impl->accept(), net::detached);
    auto* io = &impl->io;
    impl->worker = std::jthread([io] { io->run(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const
{
    return m_impl->port;
}

std::string const& Server::address() const
{
    return m_impl->address;
}

std::filesystem::path const& Server::ca_file() const
{
    return m_impl->ca_file;
}

void Server::stop()
{
    std::call_once(m_impl->stopped, [this] {
        Impl* impl = m_impl.get();
        net::post(impl->io, [impl] {
            boost::system::error_code ignored;
            impl->stopping = true;
            impl->acceptor.close(ignored);
            for (auto* connection : impl->connections) {
                // A socket hears why it ends; the close wait bounds a peer that does not answer.
                if (auto socket = impl->websockets.find(connection); socket != impl->websockets.end())
                    WebSocket(socket->second).close(close_code::going_away, "The Vantrel is stopping.");
                else
                    connection->socket().close(ignored);
            }
            for (auto* timer : impl->timers)
                timer->cancel();
        });
        if (impl->worker.joinable())
            impl->worker.join();
    });
}

} // namespace quenderly::server
