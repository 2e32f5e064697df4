/*
 * Holds one optional value and an ended flag under a mutex, and passes the outcome to whoever
 * waits for it. A call that settles the cell moves its lock into wake, which empties the watcher
 * map and unlocks before it calls anyone, so a callback may use the cell again without deadlock.
 */
#include "here/surface.h"

#include <utility>
#include <vector>

namespace quenderly::here {

namespace {

Surface::Outcome outcome_of(policy::ChatSurface surface)
{
    return surface == policy::ChatSurface::Local ? Surface::Outcome::Local : Surface::Outcome::Dashboard;
}

} // namespace

bool Surface::decide(policy::ChatSurface surface)
{
    std::unique_lock hold(m_mutex);
    if (m_ended || m_value)
        return false;
    m_value = surface;
    wake(outcome_of(surface), std::move(hold));
    return true;
}

void Surface::replace(policy::ChatSurface surface)
{
    std::unique_lock hold(m_mutex);
    if (m_ended)
        return;
    m_value = surface;
    wake(outcome_of(surface), std::move(hold));
}

void Surface::end()
{
    std::unique_lock hold(m_mutex);
    if (m_ended)
        return;
    m_ended = true;
    // Watchers were already told when the value was set, so the end has nobody left to wake.
    if (m_value)
        return;
    wake(Outcome::Ended, std::move(hold));
}

std::optional<policy::ChatSurface> Surface::value() const
{
    std::lock_guard hold(m_mutex);
    return m_value;
}

std::uint64_t Surface::watch(std::function<void(Outcome)> on_outcome)
{
    std::unique_lock hold(m_mutex);
    std::uint64_t id = m_next_watcher++;
    if (!m_value && !m_ended) {
        m_watchers.emplace(id, std::move(on_outcome));
        return id;
    }
    // A value outlasts the end: after decide(Local) and end(), a new watcher still gets Local, not
    // Ended.
    Outcome outcome = m_value ? outcome_of(*m_value) : Outcome::Ended;
    hold.unlock();
    on_outcome(outcome);
    return id;
}

void Surface::unwatch(std::uint64_t id)
{
    std::lock_guard hold(m_mutex);
    m_watchers.erase(id);
}

void Surface::wake(Outcome outcome, std::unique_lock<std::mutex> hold)
{
    // From here on unwatch finds nothing to erase, so a callback can still run after its watcher
    // gave up.
    auto watchers = std::exchange(m_watchers, {});
    hold.unlock();
    for (auto& [id, on_outcome] : watchers)
        on_outcome(outcome);
}

} // namespace quenderly::here
