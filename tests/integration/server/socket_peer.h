// A WebSocket client of the Vantrel server for tests: it says what the test tells it, sends what
// no real client would (binary or oversized messages, proofs of all kinds), and tells how the
// server closed. Blocking, with time limits, so a server that stops answering fails the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quenderly::server::testing {

class SocketPeer {
public:
    // Connects to wss://127.0.0.1:{port}{path} (any certificate is trusted: these tests are about
    // what the server takes). Throws when the handshake fails.
    explicit SocketPeer(std::uint16_t port, std::string const& path = "/api/v1/computers/connect");
    ~SocketPeer();
    SocketPeer(SocketPeer const&) = delete;
    SocketPeer& operator=(SocketPeer const&) = delete;

    void send(std::string const& text);
    void send_binary(std::string const& bytes);
    // The next text message; none when the socket closed or nothing came within `wait`.
    std::optional<std::string> receive(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Whether the server closed the socket within `wait`; messages that come first are dropped.
    bool closes(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // The code of the server's close frame, once closed; 0 when it ended without one.
    std::optional<std::uint16_t> close_code() const;
    // Pings heard from the server so far (answered while the peer reads).
    int pings() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quenderly::server::testing
