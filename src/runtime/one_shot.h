// OneShot<T>: one value, sent once from any thread and received once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.h"

namespace quenderly::runtime {

// What a timed receive waits with: the steady clock here; tests hand in a clock of their own
// with the same two operations.
struct SteadyWait {
    using Instant = std::chrono::steady_clock::time_point;
    Instant now() const { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Instant until) const
    {
        changed.wait_until(lock, until);
    }
};

template<typename T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        bool closed { false };
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept
        {
            close();
            m_state = std::move(other.m_state);
            return *this;
        }
        // Dropping an unsent sender wakes the receiver with "closed".
        ~Sender() { close(); }

        void send(T value) &&
        {
            auto state = std::move(m_state);
            if (!state)
                return;
            {
                std::lock_guard lock(state->mutex);
                state->value.emplace(std::move(value));
            }
            state->changed.notify_one();
        }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }

        void close()
        {
            auto state = std::move(m_state);
            if (!state)
                return;
            {
                std::lock_guard lock(state->mutex);
                state->closed = true;
            }
            state->changed.notify_one();
        }

        std::shared_ptr<State> m_state;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;

        // Blocks until the value comes, or fails with "closed" once the sender is gone without
        // sending.
        Result<T> receive() &&
        {
            auto state = std::move(m_state);
            if (!state)
                return fail(ErrorCode::Internal, "closed");
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->value.has_value() || state->closed; });
            if (!state->value)
                return fail(ErrorCode::Internal, "closed");
            return std::move(*state->value);
        }

        // Like receive, but fails with ErrorCode::Timeout ("timed out") once clock.now() reaches
        // until. A value sent after that is dropped with the shared state.
        template<typename Clock = SteadyWait>
        Result<T> receive_until(std::chrono::steady_clock::time_point until, Clock const& clock = {}) &&
        {
            auto state = std::move(m_state);
            if (!state)
                return fail(ErrorCode::Internal, "closed");
            std::unique_lock lock(state->mutex);
            while (!state->value && !state->closed) {
                if (clock.now() >= until)
                    return fail(ErrorCode::Timeout, "timed out");
                clock.wait_until(state->changed, lock, until);
            }
            if (!state->value)
                return fail(ErrorCode::Internal, "closed");
            return std::move(*state->value);
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }

        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> make()
    {
        auto state = std::make_shared<State>();
        return { Sender(state), Receiver(state) };
    }
};

} // namespace quenderly::runtime
