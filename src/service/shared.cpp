#include "service/shared.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/verify.h"

namespace quenderly::service {

namespace {

constexpr std::chrono::milliseconds poll_slice { 100 };

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Instant until) const override
    {
        changed.wait_until(lock, until);
    }
};

// Waits for room in the pipe for at most one slice, so that the clock and a stop are looked at
// again soon; answers false on a poll error.
bool wait_writable(int fd, std::chrono::milliseconds slice)
{
    pollfd watched { fd, POLLOUT, 0 };
    int ready = ::poll(&watched, 1, static_cast<int>(slice.count()));
    return ready >= 0 || errno == EINTR;
}

} // namespace

std::shared_ptr<Clock const> steady_clock()
{
    static auto const clock = std::make_shared<SteadyClock const>();
    return clock;
}

Shared::Shared(std::shared_ptr<Clock const> clock)
    : m_clock(std::move(clock))
{
}

bool Shared::send(json const& value, Wait wait)
{
    // Replacement keeps a text that is not UTF-8 from throwing; the line stays one JSON value.
    auto line = value.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    return write_line(line, wait);
}

bool Shared::write_line(std::string const& line, Wait wait)
{
    std::unique_lock lock(m_lines, std::defer_lock);
    if (wait == Wait::No) {
        if (!lock.try_lock())
            return false;
    } else {
        lock.lock();
    }
    if (!m_input)
        return false;
    auto deadline = m_clock->now() + line_write_limit;
    std::size_t written = 0;
    while (written < line.size()) {
        auto result = ::write(m_input.get(), line.data() + written, line.size() - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            // A service that reads slowly is still reading: only a stall gives the channel up.
            deadline = m_clock->now() + line_write_limit;
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 && errno == EAGAIN) {
            if (written == 0 && wait == Wait::No)
                return false;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - m_clock->now());
            if (left.count() > 0 && !m_stopping && wait_writable(m_input.get(), std::min(left, poll_slice)))
                continue;
            // The service stopped reading (or we are stopping): give the channel up rather than
            // hold every sender, and never leave half a line for the next one to follow.
            m_input.close();
            return false;
        }
        // A write error: the child has gone. The supervising thread cleans up once it sees the
        // exit; a line cut short must not be followed by another.
        if (written > 0)
            m_input.close();
        return false;
    }
    return true;
}

Result<json> Shared::call(json request, std::chrono::milliseconds limit)
{
    QUENDERLY_VERIFY(request.is_object());
    auto id = m_next_call_id.fetch_add(1) + 1;
    auto [sender, receiver] = runtime::OneShot<json>::make();
    {
        std::lock_guard lock(m_pending_mutex);
        m_pending.insert_or_assign(id, std::move(sender));
    }
    auto forget = [&] {
        std::lock_guard lock(m_pending_mutex);
        m_pending.erase(id);
    };
    request["t"] = "call";
    request["id"] = id;
    if (!send(request, Wait::Yes)) {
        forget();
        return fail(ErrorCode::Io, "The computer service isn't running.");
    }
    auto answer = std::move(receiver).receive_until(m_clock->now() + limit, *m_clock);
    forget();
    if (answer)
        return answer;
    if (answer.error().code == ErrorCode::Timeout)
        return fail(ErrorCode::Timeout, "The agent didn't answer in time.");
    return fail(ErrorCode::Io, "The computer service restarted.");
}

void Shared::install_input(process::Fd input)
{
    // Our end must not block: a full pipe is waited for with poll, within the line limit.
    ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(m_lines);
    if (!m_closed_for_good)
        m_input = std::move(input);
}

void Shared::close_input()
{
    std::lock_guard lock(m_lines);
    m_input.close();
}

void Shared::close_for_good()
{
    m_stopping = true;
    std::lock_guard lock(m_lines);
    m_closed_for_good = true;
    m_input.close();
}

void Shared::end_calls()
{
    std::unordered_map<std::uint64_t, runtime::OneShot<json>::Sender> ended;
    {
        std::lock_guard lock(m_pending_mutex);
        ended.swap(m_pending);
    }
}

void Shared::answer(std::uint64_t id, json called)
{
    std::optional<runtime::OneShot<json>::Sender> waiting;
    {
        std::lock_guard lock(m_pending_mutex);
        auto entry = m_pending.find(id);
        if (entry == m_pending.end())
            return;
        waiting.emplace(std::move(entry->second));
        m_pending.erase(entry);
    }
    std::move(*waiting).send(std::move(called));
}

Caller::Caller(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

bool Caller::send(json const& value, Wait wait) const
{
    return m_shared->send(value, wait);
}

Result<json> Caller::call(json request, std::chrono::milliseconds limit) const
{
    return m_shared->call(std::move(request), limit);
}

} // namespace quenderly::service
