/*
 * Keeps two maps in memory: one-time tickets under their hash, and recent lines for each pair of
 * user and agent. A ticket stored by issue is taken out by redeem; lines returns what add_line has
 * gathered. The callers supply the time.
 */
#include "server/screens.h"

#include <ctime>

#include <fmt/format.h>

#include "server/crypto.h"

namespace quenderly::server {

namespace {

constexpr std::int64_t ticket_lifetime_ms = 60 * 1000;
constexpr std::size_t lines_kept = 200;

} // namespace

std::string Screens::issue(std::int64_t user_id, std::string_view agent_id, std::int64_t now_ms)
{
    // Unused tickets are swept out only here. One issued at 1000 has expired once the time is
    // 61000.
    std::erase_if(m_tickets, [&](auto const& entry) { return entry.second.expires_at <= now_ms; });
    auto ticket = crypto::random_token(32);
    m_tickets[crypto::sha256(ticket)] = Ticket { user_id, std::string(agent_id), now_ms + ticket_lifetime_ms };
    return ticket;
}

std::optional<std::int64_t> Screens::redeem(std::string_view ticket, std::string_view agent_id, std::int64_t now_ms)
{
    auto found = m_tickets.find(crypto::sha256(ticket));
    if (found == m_tickets.end())
        return std::nullopt;
    // Moved out first, because erase destroys the entry.
    auto taken = std::move(found->second);
    m_tickets.erase(found);
    if (taken.expires_at <= now_ms || taken.agent_id != agent_id)
        return std::nullopt;
    return taken.user_id;
}

void Screens::add_line(std::int64_t user_id, std::string_view agent_id, std::string_view what, std::int64_t now_ms)
{
    auto seconds = static_cast<std::time_t>(now_ms / 1000);
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    auto& lines = m_lines[Key { user_id, std::string(agent_id) }];
    lines.push_back(fmt::format("{:02}:{:02}:{:02} {}", utc.tm_hour, utc.tm_min, utc.tm_sec, what));
    if (lines.size() > lines_kept)
        lines.pop_front();
}

std::deque<std::string> const& Screens::lines(std::int64_t user_id, std::string_view agent_id)
{
    // Creates an empty entry for an unknown pair, so the reference has something to refer to.
    return m_lines[Key { user_id, std::string(agent_id) }];
}

} // namespace quenderly::server
