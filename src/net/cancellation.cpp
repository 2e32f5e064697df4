/*
 * Keeps a one-way cancelled flag and the hooks to run when it is set, in a state held by shared
 * pointer. One mutex guards both, so a hook is either stored before cancel() collects the list or
 * run at once by add().
 */
#include <mutex>
#include <utility>
#include <vector>

#include "net/cancellation_access.h"

namespace quenderly::net {

struct Cancellation::State {
    std::mutex mutex;
    bool cancelled { false };
    std::uint64_t next_hook { 0 };
    std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
};

std::uint64_t CancellationAccess::add(Cancellation const& token, std::function<void()> hook)
{
    auto& state = *token.m_state;
    {
        std::lock_guard lock(state.mutex);
        if (!state.cancelled) {
            // Ids start at 1, which leaves 0 to mean that nothing was stored; remove() with 0
            // matches no hook.
            state.hooks.emplace_back(++state.next_hook, std::move(hook));
            return state.next_hook;
        }
    }
    hook();
    return 0;
}

void CancellationAccess::remove(Cancellation const& token, std::uint64_t id)
{
    auto& state = *token.m_state;
    std::lock_guard lock(state.mutex);
    std::erase_if(state.hooks, [id](auto const& hook) { return hook.first == id; });
}

Cancellation::Cancellation()
    : m_state(std::make_shared<State>())
{
}

void Cancellation::cancel() const
{
    std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        // Taken out so that the hooks run without the lock: one that calls remove() or
        // is_cancelled() would otherwise deadlock.
        hooks = std::move(m_state->hooks);
    }
    for (auto const& hook : hooks)
        hook.second();
}

bool Cancellation::is_cancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

} // namespace quenderly::net
