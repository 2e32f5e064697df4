// WatchCell<T>: an optional value that threads set, wait for and watch. Safe on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quenderly::runtime {

template<typename T>
class WatchCell {
    struct Watcher {
        std::function<void(T const&)> on_change;
        // Serialises one watcher's calls and lets unsubscribing wait for a running call.
        // Recursive so that a callback may end its own subscription.
        std::recursive_mutex calling;
        bool active { true };
        std::uint64_t delivered { 0 };
    };

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        std::uint64_t version { 0 };
        std::vector<std::shared_ptr<Watcher>> watchers;
    };

public:
    // Ends a subscription when destroyed; afterwards its callback is neither running nor called.
    class Subscription {
    public:
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription other) noexcept
        {
            std::swap(m_state, other.m_state);
            std::swap(m_watcher, other.m_watcher);
            return *this;
        }
        ~Subscription() { end(); }

        void end()
        {
            auto state = std::move(m_state);
            auto watcher = std::move(m_watcher);
            if (!state)
                return;
            {
                std::lock_guard lock(state->mutex);
                std::erase(state->watchers, watcher);
            }
            std::lock_guard calling(watcher->calling);
            watcher->active = false;
        }

    private:
        friend class WatchCell;
        Subscription(std::shared_ptr<State> state, std::shared_ptr<Watcher> watcher)
            : m_state(std::move(state))
            , m_watcher(std::move(watcher))
        {
        }

        std::shared_ptr<State> m_state;
        std::shared_ptr<Watcher> m_watcher;
    };

    WatchCell()
        : m_state(std::make_shared<State>())
    {
    }
    WatchCell(WatchCell const&) = delete;
    WatchCell& operator=(WatchCell const&) = delete;

    // Replaces the value and wakes everyone waiting or watching.
    void set(T value) { store(std::move(value), OnlyIfEmpty::No); }

    // Fills the cell only while it is empty; true when this call filled it.
    bool set_if_empty(T value) { return store(std::move(value), OnlyIfEmpty::Yes); }

    std::optional<T> get() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // Blocks until the cell holds a value and returns a copy.
    T wait() const
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->value.has_value(); });
        return *m_state->value;
    }

    // Like wait, giving up after `timeout` with std::nullopt.
    std::optional<T> wait_for(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->changed.wait_for(lock, timeout, [&] { return m_state->value.has_value(); }))
            return std::nullopt;
        return m_state->value;
    }

    // Calls `on_change` with each value set after this call, on the setting thread, with no lock
    // of the cell held. Calls for one subscription never overlap; when sets race, a watcher may
    // skip a value but never sees an older one after a newer one.
    [[nodiscard]] Subscription subscribe(std::function<void(T const&)> on_change)
    {
        auto watcher = std::make_shared<Watcher>();
        watcher->on_change = std::move(on_change);
        std::lock_guard lock(m_state->mutex);
        watcher->delivered = m_state->version;
        m_state->watchers.push_back(watcher);
        return Subscription(m_state, std::move(watcher));
    }

private:
    enum class OnlyIfEmpty { No, Yes };

    bool store(T value, OnlyIfEmpty only_if_empty)
    {
        std::vector<std::shared_ptr<Watcher>> watchers;
        std::uint64_t version = 0;
        {
            std::lock_guard lock(m_state->mutex);
            if (only_if_empty == OnlyIfEmpty::Yes && m_state->value)
                return false;
            m_state->value = std::move(value);
            version = ++m_state->version;
            watchers = m_state->watchers;
            if (!watchers.empty())
                value = *m_state->value;
        }
        m_state->changed.notify_all();
        for (auto const& watcher : watchers) {
            std::lock_guard calling(watcher->calling);
            if (!watcher->active || watcher->delivered >= version)
                continue;
            watcher->delivered = version;
            watcher->on_change(value);
        }
        return true;
    }

    std::shared_ptr<State> m_state;
};

} // namespace quenderly::runtime
