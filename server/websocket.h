// WebSockets on the server, as the application sees them: a route that may take a WebSocket
// answers with an Upgrade, and the network side then runs the socket and calls its events. Only
// the connection code compiles the library's templates.
//
// Everything here runs on the server's worker thread, like App::handle: the events are called
// there, and WebSocket's operations must be called there (from a route or from an event).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quenderly::server {

// Close codes that the server uses.
namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;       // the server stops
inline constexpr std::uint16_t unsupported_data = 1003; // a binary message
inline constexpr std::uint16_t policy = 1008;           // a message the route does not accept
inline constexpr std::uint16_t too_big = 1009;          // a message over the Upgrade's limit
} // namespace close_code

enum class MessageKind { Text, Binary };

// The server's end of one accepted WebSocket. A cheap, copyable handle: copies name the same
// socket, and every operation does nothing once the socket has closed.
class WebSocket {
public:
    // What the network side keeps of an open socket (server/http_server.cpp).
    struct State {
        virtual ~State() = default;
        virtual void send(std::string bytes, MessageKind kind) = 0;
        virtual void close(std::uint16_t code, std::string reason) = 0;
        virtual bool is_open() const = 0;
    };
    explicit WebSocket(std::weak_ptr<State> state);

    // Queues one message, text unless said otherwise; messages go out in the order queued.
    void send(std::string bytes, MessageKind kind = MessageKind::Text) const;
    // Sends the closing handshake with the code after what is queued; later sends are dropped.
    // The socket's `closed` event follows once the connection has ended.
    void close(std::uint16_t code, std::string reason = {}) const;
    // Accepted and neither closed by the peer nor asked to close.
    bool is_open() const;

    bool operator==(WebSocket const& other) const;

private:
    std::weak_ptr<State> m_state;
};

// What a route hands back when it takes the WebSocket a request asks for (Request::websocket).
// An event that throws is logged and closes the socket (close_code::policy).
struct Upgrade {
    // The socket is accepted and can send.
    std::function<void(WebSocket const&)> opened;
    // One whole text message (valid UTF-8; the network side checked it).
    std::function<void(WebSocket const&, std::string text)> received;
    // Called once, last, however the socket ended (closed by either side, silent, server stop).
    std::function<void(WebSocket const&)> closed;
    // The subprotocol the handshake's answer names; empty: none.
    std::string protocol;

    // A longer message closes the socket with close_code::too_big; a binary one with
    // close_code::unsupported_data.
    std::size_t message_limit = 64 * 1024;
    // The server pings this often; a socket from which nothing came (no message, no ping or pong)
    // for silence_limit is dropped.
    std::chrono::milliseconds ping_interval { 20000 };
    std::chrono::milliseconds silence_limit { 45000 };
};

} // namespace quenderly::server
