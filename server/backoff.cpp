#include "server/backoff.h"

#include <algorithm>

namespace quenderly::server {

namespace {

constexpr std::int64_t forget_after_ms = 60LL * 60 * 1000;

} // namespace

Backoff::Backoff(Rule rule, std::size_t max_keys)
    : m_rule(rule)
    , m_max_keys(max_keys)
{
}

bool Backoff::is_stale(Tries const& tries, std::int64_t now) const
{
    return now - tries.last_charge >= forget_after_ms;
}

std::int64_t Backoff::wait_ms(std::string_view key, std::int64_t now) const
{
    auto found = m_tries.find(std::string(key));
    if (found == m_tries.end() || is_stale(found->second, now) || found->second.charged < m_rule.free_tries)
        return 0;
    // Doubling 20 times passes any sensible ceiling; stop there so the shift cannot overflow.
    auto doublings = std::min(found->second.charged - m_rule.free_tries, 20);
    auto wait = std::min(m_rule.first_wait_ms << doublings, m_rule.longest_wait_ms);
    return std::max<std::int64_t>(0, found->second.last_charge + wait - now);
}

void Backoff::charge(std::string_view key, std::int64_t now)
{
    auto found = m_tries.find(std::string(key));
    if (found == m_tries.end()) {
        make_room(now);
        found = m_tries.emplace(std::string(key), Tries {}).first;
    } else if (is_stale(found->second, now)) {
        found->second = Tries {};
    }
    ++found->second.charged;
    found->second.last_charge = now;
}

void Backoff::refund(std::string_view key)
{
    auto found = m_tries.find(std::string(key));
    if (found != m_tries.end() && found->second.charged > 0)
        --found->second.charged;
}

void Backoff::clear(std::string_view key)
{
    m_tries.erase(std::string(key));
}

// Drops forgotten keys; when all are recent, the one charged longest ago goes, so a flood of
// new keys costs the table nothing but its oldest entries.
void Backoff::make_room(std::int64_t now)
{
    if (m_tries.size() < m_max_keys)
        return;
    std::erase_if(m_tries, [&](auto const& entry) { return is_stale(entry.second, now); });
    if (m_tries.size() < m_max_keys)
        return;
    auto oldest = std::ranges::min_element(m_tries, {}, [](auto const& entry) { return entry.second.last_charge; });
    m_tries.erase(oldest);
}

} // namespace quenderly::server
