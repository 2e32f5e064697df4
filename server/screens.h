// What an agent's screen shows each user: the agent's recent activity for that user, one line
// each, and the one-time tickets that let a socket without cookies watch it. Used on the
// server's worker thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quenderly::server {

// The subprotocol the screen speaks; the ticket travels as a second one.
inline constexpr std::string_view screen_protocol = "quenderly.screen.v1";
inline constexpr std::string_view ticket_protocol_prefix = "qv-ticket.";

class Screens {
public:
    // A fresh ticket for this user to watch this agent's screen: random, one use, 60 seconds.
    std::string issue(std::int64_t user_id, std::string_view agent_id, std::int64_t now_ms);
    // The user a ticket was issued to, when it is known, unexpired and for this agent. Whatever
    // the answer, the ticket is gone afterwards.
    std::optional<std::int64_t> redeem(std::string_view ticket, std::string_view agent_id, std::int64_t now_ms);

    // Adds a line (the time of day in UTC and `what`) to what the user sees of the agent.
    void add_line(std::int64_t user_id, std::string_view agent_id, std::string_view what, std::int64_t now_ms);
    std::deque<std::string> const& lines(std::int64_t user_id, std::string_view agent_id);

private:
    struct Ticket {
        std::int64_t user_id = 0;
        std::string agent_id;
        std::int64_t expires_at = 0;
    };
    using Key = std::pair<std::int64_t, std::string>;

    std::map<std::string, Ticket, std::less<>> m_tickets; // by the ticket's SHA-256, never the ticket itself
    std::map<Key, std::deque<std::string>> m_lines;
};

} // namespace quenderly::server
