// Small helpers shared by the client tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "net/http_client.h"
#include "runtime/channel.h"
#include "scripted_server.h"

namespace quenderly::net::testing {

// A made-up dashboard host; the tests resolve it to 127.0.0.1 themselves.
inline constexpr char const* dashboard_host = "web.acme.quenderly.space";

inline std::string url(std::string_view scheme, std::string_view host, std::uint16_t port, std::string_view path)
{
    return fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

// A loopback port on which nothing listens (for a moment at least: the system does not hand
// out a port it just released again at once).
inline std::uint16_t unused_port()
{
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Records a stream's callbacks as lines ("head 200", "piece <bytes>", "end ok", "end error <detail>")
// that the test thread receives in order.
struct StreamEvents {
    StreamEvents()
    {
        auto [sender, receiver] = runtime::Channel<std::string>::make();
        m_sender.emplace(std::move(sender));
        m_receiver.emplace(std::move(receiver));
    }

    StreamHandler handler(Flow after_head = Flow::Continue)
    {
        auto sender = *m_sender;
        return StreamHandler {
            .on_head = [sender, after_head](Response const& head) {
                sender.send(fmt::format("head {}", head.status));
                return after_head;
            },
            .on_piece = [sender](std::string_view piece) {
                sender.send(fmt::format("piece {}", piece));
                return Flow::Continue;
            },
            .on_end = [sender](Result<void> outcome) {
                sender.send(outcome ? std::string("end ok") : "end error " + outcome.error().detail);
            },
        };
    }

    std::string next() { return m_receiver->receive().value_or("(no more events)"); }

private:
    std::optional<runtime::Channel<std::string>::Sender> m_sender;
    std::optional<runtime::Channel<std::string>::Receiver> m_receiver;
};

} // namespace quenderly::net::testing
