// The one Beast translation unit of the WebSocket client: each socket is a coroutine on a strand
// of the async runtime that connects and then reads, with writes chained beside it on the same
// strand.
#include "net/websocket_client.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "net/cancellation_access.h"
#include "net/header_rules.h"
#include "net/transport.h"
#include "runtime/io_context.h"
#include "url/url.h"

namespace quenderly::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;

namespace {

// Makes each awaited operation return its error as the first element of a tuple instead of
// throwing, so the coroutines below end by plain returns.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view bad_header = "failed to parse header value";

using Strand = asio::strand<asio::io_context::executor_type>;
using SecureWebSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;

} // namespace

Result<SocketRequest> SocketRequest::to(std::string_view address)
{
    auto url = url::parse(address);
    if (!url)
        return fail(ErrorCode::Invalid, fmt::format("invalid URL: {}", url.error().detail));
    if (url->scheme() != "wss")
        return fail(ErrorCode::Invalid, fmt::format("unsupported scheme \"{}\"", url->scheme()));
    if (url->serialized_host().empty())
        return fail(ErrorCode::Invalid, "the URL has no host");
    SocketRequest request;
    request.m_url = url->serialize(url::ExcludeFragment::Yes);
    return request;
}

Result<void> SocketRequest::add_header(std::string name, std::string value)
{
    // The check comes before the append, so a refused header leaves the request as it was.
    if (!is_token(name) || !is_safe_header_value(value))
        return fail(ErrorCode::Invalid, std::string(bad_header));
    m_headers.emplace_back(std::move(name), std::move(value));
    return {};
}

// Joins the names into one header in the caller's order: {"chat", "v2"} becomes "chat, v2". An
// empty list adds no header. A name that is not a token or that repeats fails the whole call and
// adds nothing. A second call would append a second header, not extend the first.
Result<void> SocketRequest::offer_protocols(std::vector<std::string> const& protocols)
{
    if (protocols.empty())
        return {};
    std::string joined;
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        // A comma or a space would offer two protocols where the caller named one; CR or LF
        // would add a header.
        if (!is_token(protocols[i]) || std::find(protocols.begin(), protocols.begin() + i, protocols[i]) != protocols.begin() + i)
            return fail(ErrorCode::Invalid, std::string(bad_header));
        // The find above searches only the names before i. For {"a", "b", "a"} it stops at index 0
        // when i is 2, which marks the last name as a duplicate.
        if (i > 0)
            joined += ", ";
        joined += protocols[i];
    }
    return add_header("sec-websocket-protocol", std::move(joined));
}

struct WebSocketClient::Impl {
    // Each socket's State shares this Impl, so the options and the TLS context outlive the client
    // while a socket still needs them.
    SocketOptions options;
    std::shared_ptr<ssl::context> tls;  // null when it could not be made
    std::string tls_failure;
};

// Everything below runs on the strand, except send's half under the mutex.
struct Socket::State : std::enable_shared_from_this<Socket::State> {
    State(Strand strand_, std::shared_ptr<WebSocketClient::Impl const> client_, SocketRequest request_, SocketHandler handler_)
        : strand(std::move(strand_))
        , client(std::move(client_))
        , request(std::move(request_))
        , handler(std::move(handler_))
        , lookup(strand)
    {
        // Without a TLS context ws stays empty. connect then returns false, and the other methods
        // test ws before they touch it.
        if (client->tls)
            ws.emplace(strand, *client->tls);
    }

    asio::awaitable<bool> connect()
    {
        auto url = url::parse(request.url());
        if (!url || !ws || stopped)
            co_return false;
        destination = detail::destination_of(*url, 443);
        auto target = url->serialize_path();
        if (url->query())
            target += "?" + *url->query();

        // One deadline covers name lookup, TCP connection, TLS handshake and WebSocket upgrade
        // together; no step gets a time-out of its own length.
        auto const deadline = detail::Clock::now() + client->options.connect_timeout;
        connecting = true;
        asio::steady_timer timer(strand, deadline);
        // Cancelling the timer does not recall a handler that is already queued. The connecting
        // flag makes such a late handler do nothing, where it would otherwise close a socket that
        // has just opened.
        timer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            if (auto self = weak.lock(); self && !error && self->connecting)
                self->abort_connecting();
        });
        auto connected = co_await handshake(target, deadline);
        connecting = false;
        timer.cancel();
        // A step can complete just before abort_connecting runs, so success alone is not enough: a
        // connection given up meanwhile still counts as failed.
        co_return connected && !stopped;
    }

    asio::awaitable<bool> handshake(std::string const& target, detail::Clock::time_point deadline)
    {
        auto endpoints = co_await detail::resolve(lookup, destination, client->options.resolver, deadline);
        if (!endpoints || stopped)
            co_return false;
        // Tries the endpoints in order until one accepts. The TLS settings must follow before the
        // handshake, because the server name travels in its first message and the host check is
        // applied during it.
        auto [connect_error, endpoint] = co_await beast::get_lowest_layer(*ws).async_connect(*endpoints, as_result);
        if (connect_error || !detail::prepare_tls(ws->next_layer().native_handle(), destination))
            co_return false;
        auto [tls_error] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, as_result);
        if (tls_error)
            co_return false;
        // The limit applies to the opening handshake and also to the closing one, so a server that
        // never answers a close cannot hold the socket forever. An open connection has no idle
        // limit and sends no pings.
        ws->set_option(websocket::stream_base::timeout { client->options.connect_timeout, websocket::stream_base::none(), false });
        ws->set_option(websocket::stream_base::decorator([headers = request.headers()](websocket::request_type& handshake) {
            // No user agent of our own.
            handshake.erase(http::field::user_agent);
            // insert adds a field without replacing one of the same name, so a repeated header is
            // sent repeatedly. The erase comes first, so a user agent given by the caller
            // survives.
            for (auto const& [name, value] : headers)
                handshake.insert(name, value);
        }));
        ws->read_message_max(client->options.message_limit);
        // Beast calls this from within a read. The flag lets read_all tell a close by the server
        // from a connection that merely broke.
        ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close)
                close_received = true;
        });
        websocket::response_type answer;
        auto [handshake_error] = co_await ws->async_handshake(answer, destination.host_header, target, as_result);
        if (handshake_error)
            co_return false;
        // Empty when the server chose no protocol.
        protocol = std::string(answer[http::field::sec_websocket_protocol]);
        co_return true;
    }

    // Reads whole messages until the connection ends, and returns what on_close will be told. A
    // close frame with code 1000 and reason "bye" gives { 1000, "bye" }, and one without a code
    // gives 1005, the standard's value for that case. A broken connection or Flow::Stop gives a
    // default SocketClose.
    asio::awaitable<SocketClose> read_all()
    {
        beast::flat_buffer incoming;
        for (;;) {
            incoming.clear();
            auto [error, size] = co_await ws->async_read(incoming, as_result);
            // The server's close frame counts even when taking the connection down after it
            // failed (a peer that hangs up without ending TLS, say).
            if (error && close_received) {
                auto const& reason = ws->reason();
                if (reason.code == websocket::close_code::none)
                    co_return SocketClose { 1005, {} };
                co_return SocketClose { static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size()) };
            }
            if (error)
                co_return SocketClose {};
            // Once cancelled, messages that still come before the server's close go nowhere.
            if (cancelled)
                continue;
            SocketMessage message { ws->got_text() ? MessageKind::Text : MessageKind::Binary,
                beast::buffers_to_string(incoming.data()) };
            if (handler.on_message && handler.on_message(std::move(message)) == Flow::Stop)
                co_return SocketClose {};
        }
    }

    void opened()
    {
        // Until this is set, write_next leaves messages in the queue. Those sent while connecting
        // go out after on_open returns.
        open = true;
        if (handler.on_open)
            handler.on_open(protocol);
        write_next();
    }

    // Sends the next queued message unless one is on its way; the completion sends the next.
    void write_next()
    {
        // Beast allows one write at a time and none after a close has begun. Returning here loses
        // nothing while a write is running, since its completion calls write_next again.
        if (!open || writing || closing || ended)
            return;
        {
            std::lock_guard lock(mutex);
            if (queue.empty())
                return;
            // The bytes must stay in place until the write completes, so the message moves into a
            // member. It no longer counts towards queue_limit, which covers only waiting messages.
            current = std::move(queue.front());
            queue.pop_front();
            queued_bytes -= current.bytes.size();
        }
        writing = true;
        ws->text(current.kind == MessageKind::Text);
        ws->async_write(asio::buffer(current.bytes), [self = shared_from_this()](boost::system::error_code error, std::size_t) {
            self->writing = false;
            if (error)
                return self->drop();
            self->write_next();
        });
    }

    // No more sends: what waits is dropped.
    void stop_queue()
    {
        std::lock_guard lock(mutex);
        accepting = false;
        queue.clear();
        queued_bytes = 0;
    }

    // A write failed or the queue overflowed: the connection ends, and the reader with it.
    void drop()
    {
        // Closing the TCP connection makes the pending read fail. read_all then returns and run
        // calls finish, so on_close is still reported from one place.
        stop_queue();
        if (ws)
            beast::get_lowest_layer(*ws).close();
    }

    void abort_connecting()
    {
        // Cancelling the lookup and closing the connection wake whichever step is pending. The
        // flag covers the moments between steps, when there is nothing to interrupt.
        stopped = true;
        lookup.cancel();
        if (ws)
            beast::get_lowest_layer(*ws).close();
    }

    void cancel()
    {
        if (cancelled || ended)
            return;
        cancelled = true;
        stop_queue();
        // Whoever cancelled wants to hear nothing more; the handler may hold what they want freed.
        handler = {};
        if (!open)
            return abort_connecting();
        // Keeps write_next from starting a message behind the close frame.
        closing = true;
        ws->async_close(websocket::close_code::normal, [self = shared_from_this()](boost::system::error_code error) {
            // The reader sees the end of a finished close; after a failed one nothing else will.
            if (error)
                beast::get_lowest_layer(*self->ws).close();
        });
    }

    // Reached from run and again from the completion handler in WebSocketClient::connect. The
    // ended flag makes the second call do nothing, so on_close runs at most once, and not at all
    // after a cancel has emptied the handler.
    void finish(SocketClose close)
    {
        if (ended)
            return;
        ended = true;
        stop_queue();
        if (ws)
            beast::get_lowest_layer(*ws).close();
        if (forget_cancellation)
            forget_cancellation();
        // The handler moves into a local, so whatever its callbacks hold is released when finish
        // returns, even if a Socket copy keeps the State alive.
        auto finished = std::move(handler);
        handler = {};
        if (finished.on_close)
            finished.on_close(std::move(close));
    }

    // Must stay declared before lookup and ws, which are constructed from it.
    Strand strand;
    std::shared_ptr<WebSocketClient::Impl const> client;
    SocketRequest request;
    SocketHandler handler;
    std::function<void()> forget_cancellation;
    detail::Destination destination;
    asio::ip::tcp::resolver lookup;
    std::optional<SecureWebSocket> ws;
    std::string protocol;
    SocketMessage current;
    bool close_received { false };
    bool connecting { false };
    bool stopped { false };  // connecting was given up
    bool open { false };
    bool writing { false };
    bool closing { false };
    bool cancelled { false };
    bool ended { false };

    // Shared with send, which any thread may call.
    std::mutex mutex;
    std::deque<SocketMessage> queue;
    std::size_t queued_bytes { 0 };
    bool accepting { true };
};

namespace {

// The parameter owns a reference, so the State lives until finish has run even if the caller drops
// its Socket at once.
asio::awaitable<void> run(std::shared_ptr<Socket::State> socket)
{
    SocketClose close;
    if (co_await socket->connect()) {
        socket->opened();
        close = co_await socket->read_all();
    }
    socket->finish(std::move(close));
}

} // namespace

Socket::Socket(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

// Only queues the message: true means accepted, not sent. False means the socket takes no more, or
// that this message overflowed the queue and ends the connection.
bool Socket::send(SocketMessage message) const
{
    auto& state = *m_state;
    bool overflow = false;
    {
        std::lock_guard lock(state.mutex);
        if (!state.accepting)
            return false;
        // With a limit of 100 and 70 bytes waiting, 30 more fit and 31 overflow. queued_bytes
        // never exceeds the limit, so the subtraction cannot wrap, whereas a sum could.
        if (message.bytes.size() > state.client->options.queue_limit - state.queued_bytes) {
            // Cleared under the mutex, so sends from other threads are refused at once, before
            // drop has run on the strand.
            state.accepting = false;
            overflow = true;
        } else {
            state.queued_bytes += message.bytes.size();
            state.queue.push_back(std::move(message));
        }
    }
    // The write state belongs to the strand, so the work is posted there. The captured pointer
    // keeps the State alive until it runs.
    asio::post(state.strand, [socket = m_state, overflow] {
        if (overflow)
            socket->drop();
        else
            socket->write_next();
    });
    return !overflow;
}

WebSocketClient::WebSocketClient(SocketOptions options)
{
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->tls = detail::client_tls(impl->tls_failure);
    m_impl = std::move(impl);
}

Socket WebSocketClient::connect(SocketRequest request, SocketHandler handler, Cancellation cancellation) const
{
    auto strand = asio::make_strand(runtime::RuntimeAccess::io_context(runtime::global()));
    auto state = std::make_shared<Socket::State>(strand, m_impl, std::move(request), std::move(handler));
    // The hook holds the socket weakly, so a token that outlives it does not keep it alive.
    // Posting means cancel never runs inside a handler callback, whose function object it would
    // destroy.
    auto hook = CancellationAccess::add(cancellation, [strand, weak = std::weak_ptr(state)] {
        asio::post(strand, [weak] {
            if (auto socket = weak.lock())
                socket->cancel();
        });
    });
    // Set before the coroutine is spawned, because finish may run on another thread as soon as it
    // is.
    state->forget_cancellation = [cancellation, hook] { CancellationAccess::remove(cancellation, hook); };
    asio::co_spawn(strand, run(state), [state](std::exception_ptr) {
        // A coroutine that threw ends like a dropped connection.
        state->finish({});
    });
    return Socket(state);
}

} // namespace quenderly::net
