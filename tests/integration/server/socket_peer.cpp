/*
 * Drives one TLS WebSocket connection from the calling thread. The constructor connects and shakes
 * hands with blocking calls; after that, whatever has to wait turns the io_context itself until
 * its condition holds or its time is over. One read stays outstanding across calls, so text that
 * arrives while the peer writes is queued and handed out later in order. Nothing runs between
 * calls: pings are counted and a close is noticed while a call waits.
 */
#include "socket_peer.h"

#include <deque>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace quenderly::server::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct SocketPeer::Impl {
    net::io_context io;
    ssl::context tls { ssl::context::tls_client };
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws { io, tls };
    beast::flat_buffer buffer;
    std::deque<std::string> received;
    bool reading = false;
    bool closed = false;
    std::optional<std::uint16_t> code;
    int pings = 0;

    void read()
    {
        // Beast allows one outstanding read per stream, and run_until() calls this again while an
        // earlier read may still be pending.
        if (reading || closed)
            return;
        reading = true;
        ws.async_read(buffer, [this](beast::error_code error, std::size_t) {
            reading = false;
            if (error) {
                closed = true;
                code = static_cast<std::uint16_t>(ws.reason().code);
                return;
            }
            if (ws.got_text())
                received.push_back(beast::buffers_to_string(buffer.data()));
            // Also drops a binary message, which is not queued. Without it the next message would
            // be appended to this one.
            buffer.consume(buffer.size());
            read();
        });
    }

    // Runs the peer until `done` holds or the wait is over.
    template<typename Done>
    void run_until(Done done, std::chrono::milliseconds wait)
    {
        auto until = std::chrono::steady_clock::now() + wait;
        read();
        while (!done() && std::chrono::steady_clock::now() < until) {
            // A context that ran out of work stays stopped until restarted. The 20 ms slices bring
            // the loop back to look at `done` and the deadline.
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
    }

    void write(std::string const& bytes, bool text)
    {
        ws.text(text);
        bool done = false;
        beast::error_code result;
        ws.async_write(net::buffer(bytes), [&](beast::error_code error, std::size_t) {
            result = error;
            done = true;
        });
        run_until([&] { return done; }, std::chrono::seconds(5));
    }
};

SocketPeer::SocketPeer(std::uint16_t port, std::string const& path)
    : m_impl(std::make_unique<Impl>())
{
    auto& impl = *m_impl;
    impl.tls.set_verify_mode(ssl::verify_none);
    beast::get_lowest_layer(impl.ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // The name travels in the first TLS message, so it has to be set before the handshake.
    SSL_set_tlsext_host_name(impl.ws.next_layer().native_handle(), "web.acme.quenderly.space");
    beast::get_lowest_layer(impl.ws).expires_after(std::chrono::seconds(10));
    impl.ws.next_layer().handshake(ssl::stream_base::client);
    // Large enough for what the server sends; the limit under test is the server's.
    impl.ws.read_message_max(1024 * 1024);
    // Capturing `this` holds because a SocketPeer can be neither copied nor moved.
    impl.ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping)
            ++m_impl->pings;
    });
    impl.ws.handshake("web.acme.quenderly.space:" + std::to_string(port), path);
    // Otherwise the deadline set above would end a later asynchronous read.
    beast::get_lowest_layer(impl.ws).expires_never();
}

SocketPeer::~SocketPeer() = default;

void SocketPeer::send(std::string const& text)
{
    m_impl->write(text, true);
}

void SocketPeer::send_binary(std::string const& bytes)
{
    m_impl->write(bytes, false);
}

std::optional<std::string> SocketPeer::receive(std::chrono::milliseconds wait)
{
    auto& impl = *m_impl;
    impl.run_until([&] { return !impl.received.empty() || impl.closed; }, wait);
    // Looks at the queue and not at `closed`, so messages that came before the close are still
    // handed out.
    if (impl.received.empty())
        return std::nullopt;
    auto message = std::move(impl.received.front());
    impl.received.pop_front();
    return message;
}

bool SocketPeer::closes(std::chrono::milliseconds wait)
{
    auto& impl = *m_impl;
    impl.run_until([&] { return impl.closed; }, wait);
    impl.received.clear();
    return impl.closed;
}

std::optional<std::uint16_t> SocketPeer::close_code() const
{
    return m_impl->closed ? std::optional<std::uint16_t>(m_impl->code.value_or(0)) : std::nullopt;
}

int SocketPeer::pings() const
{
    return m_impl->pings;
}

} // namespace quenderly::server::testing
