/*
 * Implements header lookup and the one-time answer to a scheme request. Copies of a
 * SchemeResponder share one ResponderState; its answered flag picks the first answer, and deliver
 * takes that to the main thread. When the last copy goes unanswered, the state's destructor sends
 * the 500 itself.
 */
#include "framework/scheme.h"

#include <atomic>
#include <mutex>

#include "framework/app.h"
#include "framework/detail/core.h"

namespace quenderly::framework {

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i]))
            return false;
    }
    return true;
}

} // namespace

// The view points into m_fields, so it is valid only until the headers change or are destroyed.
std::optional<std::string_view> Headers::get(std::string_view name) const
{
    for (auto const& [field, value] : m_fields) {
        if (same_name(field, name))
            return value;
    }
    return std::nullopt;
}

void Headers::set(std::string name, std::string value)
{
    // The new field goes to the end, not to the old place: A:1, b:2, a:3 with A set to 4 becomes
    // b:2, A:4. Erasing comes first because add moves name away.
    std::erase_if(m_fields, [&](Field const& field) { return same_name(field.first, name); });
    add(std::move(name), std::move(value));
}

namespace detail {

struct ResponderState {
    std::weak_ptr<Core> core;
    std::mutex mutex;
    std::function<void(SchemeResponse)> finish;  // main thread only; taken by the one answer
    std::atomic<bool> answered { false };

    void deliver(SchemeResponse response)
    {
        std::function<void(SchemeResponse)> task;
        {
            std::lock_guard lock(mutex);
            task = std::move(finish);
        }
        auto owner = core.lock();
        if (!task || !owner)
            return;
        // On the main thread the finisher runs before respond returns.
        if (owner->is_main_thread()) {
            task(std::move(response));
            return;
        }
        // The finisher holds platform objects: it runs, and is released, on the main thread.
        (void)owner->post([task = std::move(task), response = std::move(response)]() mutable {
            task(std::move(response));
        });
    }

    ~ResponderState()
    {
        if (!answered.exchange(true))
            deliver(SchemeResponse { .status = 500, .reason = {}, .headers = {}, .body = {} });
    }
};

} // namespace detail

SchemeResponder::SchemeResponder(App const& app, std::function<void(SchemeResponse)> finish)
    : m_state(std::make_shared<detail::ResponderState>())
{
    m_state->core = app.core().weak_from_this();
    m_state->finish = std::move(finish);
}

void SchemeResponder::respond(SchemeResponse response) const
{
    // The atomic exchange lets one caller through even when several threads answer at once; the
    // others' responses are dropped.
    if (!m_state->answered.exchange(true))
        m_state->deliver(std::move(response));
}

bool SchemeResponder::answered() const
{
    return m_state->answered.load();
}

} // namespace quenderly::framework
