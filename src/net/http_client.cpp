// The one Beast translation unit of the HTTP client: every request is a coroutine on an Asio
// executor. `send` runs its own io_context on the calling thread (so a runtime task may block in
// it without starving the runtime); `send_async` and `stream` run on a strand of the runtime, and
// their connections outlive the request in the client's idle pool.
#include "net/http_client.h"

#include <tuple>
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
#include "net/idle_pool.h"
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
// What may wait in the connection's buffer: a whole head, or one read of the body. Beast limits
// neither chunk extensions nor trailers, so without a cap an endless one fills the memory.
constexpr std::size_t read_buffer_limit = header_limit + 16 * 1024;
// The most of the body handed over at once.
constexpr std::size_t piece_size = 256 * 1024;

enum class Buffering { Whole, Stream };

// A connected stream, plain or TLS.
struct Link {
    std::optional<beast::tcp_stream> plain;
    std::optional<ssl::stream<beast::tcp_stream>> secure;

    beast::tcp_stream& tcp() { return secure ? secure->next_layer() : *plain; }
    int native_handle() { return tcp().socket().native_handle(); }
};

using Pool = detail::IdlePool<Link>;

// Everything a connection needs, worked out before any I/O.
struct Plan {
    http::request<http::string_body> request;
    detail::Destination destination;
    Resolver resolver;
    std::shared_ptr<ssl::context> tls;  // null for http
    std::chrono::milliseconds connect_timeout {};
    std::chrono::milliseconds request_timeout {};
    std::optional<std::size_t> body_limit;  // none for streams
    std::shared_ptr<Pool> pool;  // null: the connection ends with the request
    std::string origin;  // the pool's key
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

// One request on one connection, new or kept from an earlier request. Lives in a shared_ptr; all
// its members are used on one executor (a strand, or a single-threaded io_context).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::any_io_executor executor, Plan plan)
        : m_plan(std::move(plan))
        , m_executor(executor)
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
    }

    // Connects, sends the request and reads the answer's status and headers. A kept connection
    // that the server closed before answering anything is given up for a new one, once.
    asio::awaitable<Result<Response>> exchange()
    {
        if (m_plan.pool)
            m_link = m_plan.pool->take(m_plan.origin);
        m_reused = m_link != nullptr;
        if (m_reused) {
            m_connected = true;
            expire_at(m_request_deadline);
        } else if (auto connected = co_await connect(); !connected) {
            co_return tl::unexpected(connected.error());
        }
        auto head = co_await exchange_head();
        if (head || !m_reused || !m_unanswered || m_aborted || m_timed_out)
            co_return head;
        m_link.reset();
        m_buffer.clear();
        m_reused = false;
        m_connected = false;
        if (auto connected = co_await connect(); !connected)
            co_return tl::unexpected(connected.error());
        co_return co_await exchange_head();
    }

    // The next piece of the body, valid until the next call; std::nullopt once the body is
    // complete. It waits for the network until some of the body came, then takes what else has
    // already arrived without waiting: a fast body goes over in large pieces rather than one per
    // TLS record (each wait is a round through the runtime's threads), a slow one as it comes.
    asio::awaitable<Result<std::optional<std::string_view>>> read_piece()
    {
        if (m_held_error)
            co_return tl::unexpected(failure("could not read the body from", std::exchange(m_held_error, {})));
        if (!m_piece)
            m_piece = std::make_unique_for_overwrite<char[]>(piece_size);
        auto& body = m_parser->get().body();
        body.data = m_piece.get();
        body.size = piece_size;
        while (!m_parser->is_done() && body.size > 0) {
            if (m_aborted)
                co_return tl::unexpected(cancelled());
            boost::system::error_code error;
            if (body.size == piece_size) {
                std::tie(error, std::ignore) = co_await on_stream([&](auto& stream) {
                    return http::async_read_some(stream, m_buffer, *m_parser, as_result);
                });
            } else {
                // The socket is non-blocking: this reads only what is at hand.
                if (m_link->secure)
                    http::read_some(*m_link->secure, m_buffer, *m_parser, error);
                else
                    http::read_some(*m_link->plain, m_buffer, *m_parser, error);
                // What came before a failure is handed over first.
                if (error && error != http::error::need_buffer) {
                    if (error != asio::error::would_block)
                        m_held_error = error;
                    break;
                }
            }
            // need_buffer only says that the piece is full.
            if (error && error != http::error::need_buffer)
                co_return tl::unexpected(failure("could not read the body from", error));
        }
        if (body.size == piece_size)
            co_return std::optional<std::string_view> {};
        co_return std::optional<std::string_view>(std::in_place, m_piece.get(), piece_size - body.size);
    }

    // After the whole body was read: hands the connection to the pool when it can serve another
    // request. One that failed, was read in part, or whose server means to close it never goes.
    void finish()
    {
        expire_at(std::nullopt);
        if (m_plan.pool && is_reusable())
            m_plan.pool->keep(m_plan.origin, std::move(m_link), m_executor);
    }

    // Ends the request: every pending and later operation fails as cancelled.
    void abort()
    {
        m_aborted = true;
        m_resolver.cancel();
        if (m_link)
            m_link->tcp().close();
    }

private:
    // The answer was read to its end and nothing past it came: the next answer starts clean.
    bool is_reusable()
    {
        if (!m_link || m_aborted || m_timed_out || !m_parser || !m_parser->is_done())
            return false;
        if (!m_parser->keep_alive() || !m_plan.request.keep_alive()
            || m_parser->get().result() == http::status::switching_protocols)
            return false;
        return m_buffer.size() == 0 && !(m_link->secure && SSL_pending(m_link->secure->native_handle()) > 0);
    }

    // Name lookup, TCP connection and, for https, the TLS handshake.
    asio::awaitable<Result<void>> connect()
    {
        if (m_aborted)
            co_return tl::unexpected(cancelled());
        m_link = std::make_unique<Link>();
        if (m_plan.tls)
            m_link->secure.emplace(beast::tcp_stream(m_executor), *m_plan.tls);
        else
            m_link->plain.emplace(m_executor);
        auto endpoints = co_await detail::resolve(m_resolver, m_plan.destination, m_plan.resolver, m_connect_deadline);
        if (m_aborted)
            co_return tl::unexpected(cancelled());
        if (!endpoints)
            co_return tl::unexpected(endpoints.error());
        expire_at(m_connect_deadline);
        auto [connect_error, endpoint] = co_await tcp_layer().async_connect(*endpoints, as_result);
        if (connect_error)
            co_return tl::unexpected(failure("could not connect to", connect_error));
        // Only for the body's reads of what is at hand; asynchronous operations never block.
        boost::system::error_code ignored;
        tcp_layer().socket().non_blocking(true, ignored);
        if (m_link->secure) {
            if (auto prepared = detail::prepare_tls(m_link->secure->native_handle(), m_plan.destination); !prepared)
                co_return prepared;
            auto [handshake_error] = co_await m_link->secure->async_handshake(ssl::stream_base::client, as_result);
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
        m_unanswered = true;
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
            m_unanswered = m_unanswered && !m_parser->got_some() && m_buffer.size() == 0;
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
            if (self->m_link)
                self->m_link->tcp().close();
        });
    }

    Error tls_failure(boost::system::error_code error)
    {
        if (m_aborted || m_timed_out)
            return failure("TLS handshake failed with", error);
        if (auto refused = detail::refused_certificate(m_link->secure->native_handle(), m_plan.destination))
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

    beast::tcp_stream& tcp_layer() { return m_link->tcp(); }

    // Both kinds of stream give the same awaitable type, so one call site serves both.
    template<typename Operation>
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> on_stream(Operation operation)
    {
        return m_link->secure ? operation(*m_link->secure) : operation(*m_link->plain);
    }

    Plan m_plan;
    asio::any_io_executor m_executor;
    Clock::time_point m_connect_deadline;
    std::optional<Clock::time_point> m_request_deadline;
    tcp::resolver m_resolver;
    asio::steady_timer m_deadline;
    std::optional<Clock::time_point> m_deadline_at;
    bool m_timed_out { false };
    std::unique_ptr<Link> m_link;
    bool m_reused { false };
    // No byte of an answer came since the request went out.
    bool m_unanswered { false };
    beast::flat_buffer m_buffer;
    std::optional<http::response_parser<http::buffer_body>> m_parser;
    std::unique_ptr<char[]> m_piece;
    boost::system::error_code m_held_error;
    bool m_connected { false };
    bool m_aborted { false };
};

asio::awaitable<Result<Response>> fetch(std::shared_ptr<Connection> connection)
{
    auto response = co_await connection->exchange();
    if (!response)
        co_return response;
    for (;;) {
        auto piece = co_await connection->read_piece();
        if (!piece)
            co_return tl::unexpected(piece.error());
        if (!*piece) {
            connection->finish();
            co_return response;
        }
        response->body += **piece;
    }
}

asio::awaitable<Result<void>> pump(std::shared_ptr<Connection> connection, std::shared_ptr<StreamHandler> handler)
{
    auto head = co_await connection->exchange();
    if (!head)
        co_return tl::unexpected(head.error());
    if (handler->on_head && handler->on_head(*head) == Flow::Stop)
        co_return Result<void> {};
    for (;;) {
        auto piece = co_await connection->read_piece();
        if (!piece)
            co_return tl::unexpected(piece.error());
        if (!*piece) {
            connection->finish();
            co_return Result<void> {};
        }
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
    std::shared_ptr<Pool> pool;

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
        plan.origin = fmt::format("{}://{}", url->scheme(), plan.destination.authority);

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
    impl->pool = std::make_shared<Pool>(impl->options.idle_per_origin, impl->options.idle_timeout);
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
    plan->pool = m_impl->pool;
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
    plan->pool = m_impl->pool;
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
