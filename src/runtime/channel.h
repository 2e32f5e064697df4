// Channel<T>: an unbounded queue from many senders (any thread) to one receiver. Sending never
// blocks; values arrive in the order they were sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quenderly::runtime {

template<typename T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> queue;
        std::size_t senders { 0 };
        bool closed { false };  // by the receiver: no more sends
    };

public:
    // Copyable: every copy is one more sender. The receiver sees the end once all are gone.
    class Sender {
    public:
        Sender(Sender const& other)
            : m_state(other.m_state)
        {
            if (m_state) {
                std::lock_guard lock(m_state->mutex);
                ++m_state->senders;
            }
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender other) noexcept
        {
            std::swap(m_state, other.m_state);
            return *this;
        }
        ~Sender() { release(); }

        // Queues the value; false (value dropped) once the receiver has closed or is gone.
        bool send(T value) const
        {
            if (!m_state)
                return false;
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->closed)
                    return false;
                m_state->queue.push_back(std::move(value));
            }
            m_state->changed.notify_one();
            return true;
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }

        void release()
        {
            auto state = std::move(m_state);
            if (!state)
                return;
            bool last = false;
            {
                std::lock_guard lock(state->mutex);
                last = --state->senders == 0;
            }
            if (last)
                state->changed.notify_one();
        }

        std::shared_ptr<State> m_state;
    };

    // Move-only; one thread receives at a time. Dropping it closes the channel.
    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver other) noexcept
        {
            std::swap(m_state, other.m_state);
            return *this;
        }
        ~Receiver() { close(); }

        // Blocks for the next value; std::nullopt once the queue is empty and either every sender
        // is gone or the channel was closed.
        std::optional<T> receive()
        {
            if (!m_state)
                return std::nullopt;
            std::unique_lock lock(m_state->mutex);
            m_state->changed.wait(lock, [&] {
                return !m_state->queue.empty() || m_state->senders == 0 || m_state->closed;
            });
            return take(lock);
        }

        // The next value if one is queued, without waiting.
        std::optional<T> try_receive()
        {
            if (!m_state)
                return std::nullopt;
            std::unique_lock lock(m_state->mutex);
            return take(lock);
        }

        // Refuses further sends; values already queued can still be received.
        void close()
        {
            if (!m_state)
                return;
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }

        std::optional<T> take(std::unique_lock<std::mutex>&)
        {
            if (m_state->queue.empty())
                return std::nullopt;
            std::optional<T> value(std::move(m_state->queue.front()));
            m_state->queue.pop_front();
            return value;
        }

        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> make()
    {
        auto state = std::make_shared<State>();
        state->senders = 1;
        return { Sender(state), Receiver(state) };
    }
};

} // namespace quenderly::runtime
