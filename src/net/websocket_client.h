// WebSocket client for wss URLs, with the HTTP client's TLS checks (the system's trust store or
// SSL_CERT_FILE, the host among the certificate's subject alternative names). Messages go out
// in the order they were queued; pings are answered and never handed over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/http_client.h"

namespace quenderly::net {

// The handshake request, prepared before connecting.
class SocketRequest {
public:
    // For a wss URL, with its path and query; the error says why the URL will not do.
    static Result<SocketRequest> to(std::string_view url);

    // A header of the handshake, after the client's own. A name that is not a token, or a value
    // that could end its line early, gives "failed to parse header value".
    Result<void> add_header(std::string name, std::string value);
    // Offers the subprotocols, in order, as one "sec-websocket-protocol" header joined with
    // ", "; an empty list offers none. Each must be a token and appear once, else
    // "failed to parse header value" and nothing is added.
    Result<void> offer_protocols(std::vector<std::string> const& protocols);

    std::string const& url() const { return m_url; }
    Headers const& headers() const { return m_headers; }

private:
    std::string m_url;
    Headers m_headers;
};

enum class MessageKind { Text, Binary };

struct SocketMessage {
    MessageKind kind { MessageKind::Binary };
    std::string bytes;  // UTF-8 for text
};

// How a socket ended: the server's close code and reason; 1005 and "" for a close without a
// code; 1006 and "" when the connection could not be made, failed or dropped.
struct SocketClose {
    std::uint16_t code { 1006 };
    std::string reason;
};

// Called on a worker of the async runtime, one at a time, in this order: on_open once when the
// handshake is done (not when it fails), on_message for each message, on_close once, last.
struct SocketHandler {
    // The "sec-websocket-protocol" header of the server's answer as sent; "" without one.
    std::function<void(std::string const& protocol)> on_open {};
    // Flow::Stop ends reading, and with it the socket.
    std::function<Flow(SocketMessage message)> on_message {};
    std::function<void(SocketClose close)> on_close {};
};

struct SocketOptions {
    Resolver resolver {};  // empty: the system's resolver
    // Name lookup, TCP, TLS and the handshake together; a server that does not finish them in
    // time gets 1006. Also the time the closing handshake may take.
    std::chrono::milliseconds connect_timeout { 15000 };
    // The largest message taken from the server; a larger one ends the socket.
    std::size_t message_limit { 16 * 1024 * 1024 };
    // What may wait to be sent; a message that would go past it ends the socket.
    std::size_t queue_limit { 32 * 1024 * 1024 };
};

// A running socket. Copies share it; safe on any thread.
class Socket {
public:
    // Queues the message to be sent after those queued before. False when the socket has ended
    // or is ending, or when the message would overfill the queue, which ends the socket.
    bool send(SocketMessage message) const;

    struct State;
    explicit Socket(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> m_state;
};

// Safe to share between threads; copies share one TLS context and the options.
class WebSocketClient {
public:
    explicit WebSocketClient(SocketOptions options = {});

    // Connects on the async runtime and reads until the server closes, the connection fails or
    // the handler stops it. The cancellation ends the socket instead: the handler is dropped at
    // once and hears nothing more (no on_close either), what waits to be sent is dropped, and a
    // close frame (1000) goes to the server, whose answer is awaited no longer than the
    // connect time-out.
    Socket connect(SocketRequest request, SocketHandler handler, Cancellation cancellation = {}) const;

private:
    friend struct Socket::State;
    struct Impl;
    std::shared_ptr<Impl const> m_impl;
};

} // namespace quenderly::net
