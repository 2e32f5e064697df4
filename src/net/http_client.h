// HTTP/1.1 client for http and https URLs. It never follows a redirect: a 3xx answer is returned
// like any other. https verifies the server's certificate against the system's trust store (or the
// file named by SSL_CERT_FILE) and its host name. `send_async` and `stream` keep a connection that
// served a whole answer and reuse it for the next request to the same origin; `send` opens one
// connection per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quenderly::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url {};
    // Sent in order after the client's own Host header. The framing headers (Host,
    // Content-Length, Transfer-Encoding) are the client's: given ones are dropped. A name or value
    // that could break the request apart (CR, LF, NUL, or a name that is not a token) fails the
    // request with ErrorCode::Invalid.
    Headers headers {};
    // Sent with Content-Length. GET and HEAD with an empty body carry no Content-Length; every
    // other method announces even an empty body ("Content-Length: 0").
    std::string body {};
    // Per-request overrides of the client's options of the same names.
    std::optional<std::chrono::milliseconds> connect_timeout {};
    std::optional<std::chrono::milliseconds> request_timeout {};
    std::optional<std::size_t> body_limit {};
};

struct Response {
    std::uint16_t status { 0 };
    Headers headers {};
    std::string body {};

    // The first value of the header, whose name is compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    // Every value of the header, in the order received.
    std::vector<std::string> headers_named(std::string_view name) const;
};

// The body's length that a Content-Length value announces; none when it is not a whole number.
std::optional<std::size_t> content_length(std::string_view value);

// Resolves a host name to IP address texts ("127.0.0.1", "::1"), tried in order. It may run on
// any thread, so it must be thread-safe; it should answer quickly.
using Resolver = std::function<Result<std::vector<std::string>>(std::string_view host)>;

struct ClientOptions {
    Resolver resolver {};  // empty: the system's resolver
    // Name lookup, TCP connection and TLS handshake together.
    std::chrono::milliseconds connect_timeout { 10000 };
    // The whole exchange, from the start until the last byte of the body. Zero: no limit.
    std::chrono::milliseconds request_timeout { 30000 };
    // Largest body `send` and `send_async` accept; a longer one fails the request. Streams have
    // no limit.
    std::size_t body_limit { 64 * 1024 * 1024 };
    // Connections kept for reuse, per origin, and how long each may wait unused before it is
    // closed. Zero: none is kept.
    std::size_t idle_per_origin { 6 };
    std::chrono::milliseconds idle_timeout { 30000 };
};

struct CancellationAccess;

// Stops a streamed request from any thread. Copies share one flag; use a fresh token per request.
class Cancellation {
public:
    Cancellation();

    // Ends the request soon, from any thread; idempotent.
    void cancel() const;
    bool is_cancelled() const;

private:
    friend struct CancellationAccess;
    struct State;
    std::shared_ptr<State> m_state;
};

enum class Flow { Continue, Stop };

// Callbacks of a streamed request, all called on a worker of the async runtime, one at a time.
// They must not block for long: other requests share those workers.
struct StreamHandler {
    // The status and headers (the body is empty). Flow::Stop ends the request without reading
    // the body.
    std::function<Flow(Response const& head)> on_head {};
    // The next piece of the body as it arrived (chunked framing removed). Flow::Stop ends the
    // request.
    std::function<Flow(std::string_view piece)> on_piece {};
    // Called exactly once, last: success when the body ended or a callback stopped the request;
    // otherwise why it failed (on_head was not called when the failure came before the head). A
    // cancelled request also ends here, with an error; Cancellation::is_cancelled tells it apart.
    std::function<void(Result<void>)> on_end {};
};

// Safe to share between threads; copies share one TLS context and the options. Requests that are
// still running keep what they need alive after the client is destroyed.
class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});

    // Sends the request and reads the whole answer, blocking the calling thread (never the GTK
    // main thread). Failures: ErrorCode::Invalid for a request that cannot be sent (bad URL,
    // scheme other than http/https, bad header), ErrorCode::Timeout when a time-out passed,
    // ErrorCode::Internal when TLS could not be set up at all, and ErrorCode::Network for
    // everything else on the way (the detail says what).
    Result<Response> send(Request const& request) const;

    // Like send, on the async runtime; `done` runs once on a runtime worker.
    void send_async(Request request, std::function<void(Result<Response>)> done) const;

    // Sends the request on the async runtime and hands the answer over piece by piece as it
    // arrives (event streams). The body limit does not apply.
    void stream(Request request, StreamHandler handler, Cancellation cancellation = {}) const;

private:
    struct Impl;
    std::shared_ptr<Impl const> m_impl;
};

} // namespace quenderly::net
