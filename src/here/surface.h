// Where one bound chat opens, decided once by the Vantrel's first chat-page answer. A reset ends
// the cell: whoever waits on it learns at once, and a late answer changes nothing. Safe on any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "policy/policy.h"

namespace quenderly::here {

class Surface {
public:
    enum class Outcome { Local, Dashboard, Ended };

    // Fills the cell while it is empty and not ended; true when this call filled it.
    bool decide(policy::ChatSurface surface);
    // Sets the value whatever it held (unless ended): the chat page itself is missing.
    void replace(policy::ChatSurface surface);
    // Ends the cell; an undecided cell tells its watchers Ended.
    void end();

    std::optional<policy::ChatSurface> value() const;

    // Calls on_outcome once, with no lock held: at once when the cell is decided or ended,
    // otherwise on the thread that decides or ends it. The id lets a watcher that gave up leave.
    std::uint64_t watch(std::function<void(Outcome)> on_outcome);
    void unwatch(std::uint64_t id);

private:
    void wake(Outcome outcome, std::unique_lock<std::mutex> hold);

    mutable std::mutex m_mutex;
    std::optional<policy::ChatSurface> m_value;
    bool m_ended { false };
    std::uint64_t m_next_watcher { 0 };
    std::map<std::uint64_t, std::function<void(Outcome)>> m_watchers;
};

} // namespace quenderly::here
