// OnceCell<T>: a value made once, by the first caller, and never changed afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/verify.h"

namespace quenderly::runtime {

template<typename T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(OnceCell const&) = delete;
    OnceCell& operator=(OnceCell const&) = delete;

    // The value; the first caller makes it with `init` (without any lock held) while concurrent
    // callers wait for it. `init` must not ask the same cell again (that is verified), and must
    // not throw.
    template<typename F>
    T const& get_or_init(F&& init)
    {
        if (m_ready.load(std::memory_order_acquire))
            return *m_value;
        std::unique_lock lock(m_mutex);
        if (m_initialising) {
            QUENDERLY_VERIFY(m_initialiser != std::this_thread::get_id());
            m_done.wait(lock, [&] { return m_ready.load(std::memory_order_relaxed); });
            return *m_value;
        }
        if (m_ready.load(std::memory_order_relaxed))
            return *m_value;
        m_initialising = true;
        m_initialiser = std::this_thread::get_id();
        lock.unlock();
        T value = std::forward<F>(init)();
        lock.lock();
        m_value.emplace(std::move(value));
        m_ready.store(true, std::memory_order_release);
        m_initialising = false;
        lock.unlock();
        m_done.notify_all();
        return *m_value;
    }

    // The value if it was made already; never waits.
    T const* get() const
    {
        return m_ready.load(std::memory_order_acquire) ? &*m_value : nullptr;
    }

private:
    std::atomic<bool> m_ready { false };
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_initialising { false };
    std::thread::id m_initialiser;
    std::optional<T> m_value;
};

} // namespace quenderly::runtime
