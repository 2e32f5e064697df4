// The one Beast translation unit of the HTTP client: every request is a coroutine on an Asio
// executor. `send` runs its own io_context on the calling thread (so a runtime task may block in
// it without starving the runtime); `send_async` and `stream` run on a strand of the runtime.
#include "net/http_client.h"

#include <array>
#include <exception>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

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
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Generous for cookies, small enough that a peer sending endless headers is cut off quickly.
constexpr std::uint32_t header_limit = 64 * 1024;
constexpr std::size_t piece_size = 16 * 1024;
// What may wait in the connection's buffer: a whole head, or one piece of the body. Beast limits
// neither chunk extensions nor trailers, so without a cap an endless one fills the memory.
constexpr std::size_t read_buffer_limit = header_limit + piece_size;

enum class Buffering { Whole, Stream };

// Everything a connection needs, worked out before any I/O.
struct Plan {
    http::request<http::string_body> request;
    detail::Destination destination;
    Resolver resolver;
    std::shared_ptr<ssl::context> tls;  // null for http
    std::chrono::milliseconds connect_timeout {};
    std::chrono::milliseconds request_timeout {};
    std::optional<std::size_t> body_limit;  // none for streams
};

Error exception_error(std::exception_ptr exception)
{
    try {
        std::rethrow_exception(exception);
    } catch (std::exception const& e) {
        return Error { ErrorCode::Internal, e.what() };
    } catch (...) {
        return Error { ErrorCode::Internal, "unknown failure" };
    }
}

// One request on one connection. Lives in a shared_ptr; all its members are used on one
// executor (a strand, or a single-threaded io_context).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::any_io_executor executor, Plan plan)
        : m_plan(std::move(plan))
        , m_resolver(executor)
        , m_deadline(executor)
        , m_buffer(read_buffer_limit)
    {
        auto const start = Clock::now();
        if (m_plan.request_timeout.count() > 0)
            m_request_deadline = start + m_plan.request_timeout;
        m_connect_deadline = start + m_plan.connect_timeout;
        if (m_request_deadline)
            m_connect_deadline = std::min(m_connect_deadline, *m_request_deadline);
        if (m_plan.tls)
            m_secure.emplace(beast::tcp_stream(executor), *m_plan.tls);
        else
            m_plain.emplace(executor);
    }

    // Name lookup, TCP connection and, for https, the TLS handshake.
    asio::awaitable<Result<void>> connect()
    {
        if (m_aborted)
            co_return tl::unexpected(cancelled());
        auto endpoints = co_await detail::resolve(m_resolver, m_plan.destination, m_plan.resolver, m_connect_deadline);
        if (m_aborted)
            co_return tl::unexpected(cancelled());
        if (!endpoints)
            co_return tl::unexpected(endpoints.error());
        expire_at(m_connect_deadline);
        auto [connect_error, endpoint] = co_await tcp_layer().async_connect(*endpoints, as_result);
        if (connect_error)
            co_return tl::unexpected(failure("could not connect to", connect_error));
        if (m_secure) {
            if (auto prepared = detail::prepare_tls(m_secure->native_handle(), m_plan.destination); !prepared)
                co_return prepared;
            auto [handshake_error] = co_await m_secure->async_handshake(ssl::stream_base::client, as_result);
            if (handshake_error)
                co_return tl::unexpected(tls_failure(handshake_error));
        }
        m_connected = true;
        expire_at(m_request_deadline);
        co_return Result<void> {};
    }

    // Sends the request and reads the answer's status and headers (the body stays unread).
    asio::awaitable<Result<Response>> exchange_head()
    {
        if (m_aborted)
            co_return tl::unexpected(cancelled());
        auto [write_error, written] = co_await on_stream([&](auto& stream) {
            return http::async_write(stream, m_plan.request, as_result);
        });
        if (write_error)
            co_return tl::unexpected(failure("could not send the request to", write_error));
        for (;;) {
            m_parser.emplace();
            m_parser->header_limit(header_limit);
            if (m_plan.body_limit)
                m_parser->body_limit(std::uint64_t { *m_plan.body_limit });
            else
                m_parser->body_limit(boost::none);
            if (m_plan.request.method() == http::verb::head)
                m_parser->skip(true);
            auto [read_error, read] = co_await on_stream([&](auto& stream) {
                return http::async_read_header(stream, m_buffer, *m_parser, as_result);
            });
            if (read_error)
                co_return tl::unexpected(failure("no valid answer from", read_error));
            auto const status = m_parser->get().result_int();
            // Interim answers (100 Continue and the like) precede the real one.
            if (status >= 100 && status < 200 && status != 101)
                continue;
            Response head;
            head.status = static_cast<std::uint16_t>(status);
            for (auto const& field : m_parser->get())
                head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            co_return head;
        }
    }

    // The next piece of the body as it arrives, valid until the next call; std::nullopt once the
    // body is complete.
    asio::awaitable<Result<std::optional<std::string_view>>> read_piece()
    {
        for (;;) {
            if (m_aborted)
                co_return tl::unexpected(cancelled());
            if (m_parser->is_done())
                co_return std::optional<std::string_view> {};
            auto& body = m_parser->get().body();
            body.data = m_piece.data();
            body.size = m_piece.size();
            auto [error, read] = co_await on_stream([&](auto& stream) {
                return http::async_read_some(stream, m_buffer, *m_parser, as_result);
            });
            // need_buffer only says that our piece buffer is full.
            if (error && error != http::error::need_buffer)
                co_return tl::unexpected(failure("could not read the body from", error));
            auto const received = m_piece.size() - m_parser->get().body().size;
            if (received > 0)
                co_return std::optional<std::string_view>(std::in_place, m_piece.data(), received);
            // A chunk header, or the end of the body: nothing to hand over yet.
        }
    }

    // Ends the request: every pending and later operation fails as cancelled.
    void abort()
    {
        m_aborted = true;
        m_resolver.cancel();
        tcp_layer().close();
    }

private:
    // One timer per phase (none: no limit): a time-out on the stream itself arms and cancels a
    // timer around every read and write, which costs more than reading a large body.
    void expire_at(std::optional<Clock::time_point> deadline)
    {
        m_deadline_at = deadline;
        if (!deadline) {
            m_deadline.cancel();
            return;
        }
        m_deadline.expires_at(*deadline);
        m_deadline.async_wait([weak = weak_from_this(), deadline](boost::system::error_code error) {
            auto self = weak.lock();
            // A wait that had already fired when the deadline moved is stale.
            if (error || !self || self->m_deadline_at != deadline)
                return;
            self->m_timed_out = true;
            self->tcp_layer().close();
        });
    }

    Error tls_failure(boost::system::error_code error)
    {
        if (m_aborted || m_timed_out)
            return failure("TLS handshake failed with", error);
        if (auto refused = detail::refused_certificate(m_secure->native_handle(), m_plan.destination))
            return *refused;
        return failure("TLS handshake failed with", error);
    }

    Error cancelled() const { return Error { ErrorCode::Network, "the request was cancelled" }; }

    Error failure(std::string_view what, boost::system::error_code error) const
    {
        if (m_aborted)
            return cancelled();
        if (m_timed_out) {
            if (!m_connected)
                return Error { ErrorCode::Timeout, fmt::format("connecting to {} timed out", m_plan.destination.authority) };
            return Error { ErrorCode::Timeout,
                fmt::format("{} did not answer within {} ms", m_plan.destination.authority, m_plan.request_timeout.count()) };
        }
        if (error == http::error::buffer_overflow) {
            return Error { ErrorCode::Network,
                fmt::format("{} sent framing (a head, a chunk header or trailers) longer than {} bytes", m_plan.destination.authority,
                    read_buffer_limit) };
        }
        if (error == http::error::body_limit) {
            return Error { ErrorCode::Network,
                fmt::format("the body from {} is larger than {} bytes", m_plan.destination.authority, m_plan.body_limit.value_or(0)) };
        }
        return Error { ErrorCode::Network, fmt::format("{} {}: {}", what, m_plan.destination.authority, error.message()) };
    }

    beast::tcp_stream& tcp_layer() { return m_secure ? m_secure->next_layer() : *m_plain; }

    // Both kinds of stream give the same awaitable type, so one call site serves both.
    template<typename Operation>
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> on_stream(Operation operation)
    {
        return m_secure ? operation(*m_secure) : operation(*m_plain);
    }

    Plan m_plan;
    Clock::time_point m_connect_deadline;
    std::optional<Clock::time_point> m_request_deadline;
    tcp::resolver m_resolver;
    asio::steady_timer m_deadline;
    std::optional<Clock::time_point> m_deadline_at;
    bool m_timed_out { false };
    std::optional<beast::tcp_stream> m_plain;
    std::optional<ssl::stream<beast::tcp_stream>> m_secure;
    beast::flat_buffer m_buffer;
    std::optional<http::response_parser<http::buffer_body>> m_parser;
    std::array<char, piece_size> m_piece {};
    bool m_connected { false };
    bool m_aborted { false };
};

asio::awaitable<Result<Response>> fetch(std::shared_ptr<Connection> connection)
{
    if (auto connected = co_await connection->connect(); !connected)
        co_return tl::unexpected(connected.error());
    auto response = co_await connection->exchange_head();
    if (!response)
        co_return response;
    for (;;) {
        auto piece = co_await connection->read_piece();
        if (!piece)
            co_return tl::unexpected(piece.error());
        if (!*piece)
            co_return response;
        response->body += **piece;
    }
}

asio::awaitable<Result<void>> pump(std::shared_ptr<Connection> connection, std::shared_ptr<StreamHandler> handler)
{
    if (auto connected = co_await connection->connect(); !connected)
        co_return connected;
    auto head = co_await connection->exchange_head();
    if (!head)
        co_return tl::unexpected(head.error());
    if (handler->on_head && handler->on_head(*head) == Flow::Stop)
        co_return Result<void> {};
    for (;;) {
        auto piece = co_await connection->read_piece();
        if (!piece)
            co_return tl::unexpected(piece.error());
        if (!*piece)
            co_return Result<void> {};
        if (handler->on_piece && handler->on_piece(**piece) == Flow::Stop)
            co_return Result<void> {};
    }
}

asio::strand<asio::io_context::executor_type> runtime_strand()
{
    return asio::make_strand(runtime::RuntimeAccess::io_context(runtime::global()));
}

} // namespace

struct HttpClient::Impl {
    ClientOptions options;
    std::shared_ptr<ssl::context> tls;  // null when it could not be made
    std::string tls_failure;

    Result<Plan> plan(Request const& request, Buffering buffering) const
    {
        auto url = url::parse(request.url);
        if (!url)
            return fail(ErrorCode::Invalid, fmt::format("invalid URL: {}", url.error().detail));
        bool const secure = url->scheme() == "https";
        if (!secure && url->scheme() != "http")
            return fail(ErrorCode::Invalid, fmt::format("unsupported scheme \"{}\"", url->scheme()));
        if (secure && !tls)
            return fail(ErrorCode::Internal, fmt::format("TLS is unavailable: {}", tls_failure));
        if (!is_token(request.method))
            return fail(ErrorCode::Invalid, fmt::format("invalid method \"{}\"", request.method));

        Plan plan;
        plan.destination = detail::destination_of(*url, secure ? 443 : 80);
        plan.resolver = options.resolver;
        plan.tls = secure ? tls : nullptr;
        plan.connect_timeout = request.connect_timeout.value_or(options.connect_timeout);
        plan.request_timeout = request.request_timeout.value_or(options.request_timeout);
        if (buffering == Buffering::Whole)
            plan.body_limit = request.body_limit.value_or(options.body_limit);

        auto& message = plan.request;
        message.version(11);
        message.method_string(request.method);
        auto target = url->serialize_path();
        if (url->query())
            target += "?" + *url->query();
        message.target(target);
        message.set(http::field::host, plan.destination.host_header);
        for (auto const& [name, value] : request.headers) {
            if (!is_token(name))
                return fail(ErrorCode::Invalid, fmt::format("invalid header name \"{}\"", name));
            if (!is_safe_header_value(value))
                return fail(ErrorCode::Invalid, fmt::format("invalid value for header \"{}\"", name));
            if (is_framing_header(name))
                continue;
            message.insert(name, value);
        }
        message.body() = request.body;
        bool const bodiless = request.method == "GET" || request.method == "HEAD";
        if (!request.body.empty() || !bodiless)
            message.content_length(request.body.size());
        return plan;
    }
};

HttpClient::HttpClient(ClientOptions options)
{
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->tls = detail::client_tls(impl->tls_failure);
    m_impl = std::move(impl);
}

Result<Response> HttpClient::send(Request const& request) const
{
    auto plan = m_impl->plan(request, Buffering::Whole);
    if (!plan)
        return tl::unexpected(plan.error());
    asio::io_context io(1);
    Result<Response> result = fail(ErrorCode::Internal, "the request did not run");
    asio::co_spawn(io, fetch(std::make_shared<Connection>(io.get_executor(), std::move(*plan))),
        [&result](std::exception_ptr exception, Result<Response> response) {
            result = exception ? tl::unexpected(exception_error(exception)) : std::move(response);
        });
    io.run();
    return result;
}

void HttpClient::send_async(Request request, std::function<void(Result<Response>)> done) const
{
    auto strand = runtime_strand();
    auto plan = m_impl->plan(request, Buffering::Whole);
    if (!plan) {
        asio::post(strand, [done = std::move(done), error = plan.error()] { done(tl::unexpected(error)); });
        return;
    }
    asio::co_spawn(strand, fetch(std::make_shared<Connection>(strand, std::move(*plan))),
        [done = std::move(done)](std::exception_ptr exception, Result<Response> response) {
            done(exception ? tl::unexpected(exception_error(exception)) : std::move(response));
        });
}

void HttpClient::stream(Request request, StreamHandler handler, Cancellation cancellation) const
{
    auto strand = runtime_strand();
    auto shared_handler = std::make_shared<StreamHandler>(std::move(handler));
    auto plan = m_impl->plan(request, Buffering::Stream);
    if (!plan) {
        asio::post(strand, [shared_handler, error = plan.error()] {
            if (shared_handler->on_end)
                shared_handler->on_end(tl::unexpected(error));
        });
        return;
    }
    auto connection = std::make_shared<Connection>(strand, std::move(*plan));
    auto hook = CancellationAccess::add(cancellation, [strand, weak = std::weak_ptr(connection)] {
        asio::post(strand, [weak] {
            if (auto connection = weak.lock())
                connection->abort();
        });
    });
    asio::co_spawn(strand, pump(std::move(connection), shared_handler),
        [shared_handler, cancellation, hook](std::exception_ptr exception, Result<void> outcome) {
            CancellationAccess::remove(cancellation, hook);
            if (exception)
                outcome = tl::unexpected(exception_error(exception));
            if (shared_handler->on_end)
                shared_handler->on_end(std::move(outcome));
        });
}

} // namespace quenderly::net
