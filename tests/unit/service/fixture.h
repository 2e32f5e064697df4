// What the service tests share: a clock that moves only when the test says, an owner that
// records what it is told, our standard error caught in a file, and the service double.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "service/service.h"
#include "support/files.h"
#include "support/stderr_file.h"
#include "support/temporary_folder.h"

namespace quenderly::service::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char const* service_double = SERVICE_DOUBLE;
// Real time the tests allow for what happens at once; never reached when all is well. Generous:
// under ThreadSanitizer on a loaded machine, a 32 MiB line alone takes some twenty seconds.
constexpr auto patience = 90s;

// Waits (really) until the condition holds; false when it did not within `patience`.
inline bool eventually(std::function<bool()> const& condition)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Stands still until the test moves it. Waits on it last a millisecond of real time at most, so
// the waiting thread looks at the clock again soon.
class TestClock final : public Clock {
public:
    // While one lives, the first call of now() from its thread is noted (wait_watched_call).
    class Watched {
    public:
        Watched() { t_watched = true; }
        ~Watched() { t_watched = false; }
    };

    Instant now() const override
    {
        std::unique_lock lock(m_mutex);
        if (t_watched) {
            t_watched = false; // only the first call: the one that takes a deadline
            m_watched_call = true;
        }
        if (m_hold) {
            m_hold = false;
            m_held = true;
            m_moved.notify_all();
            m_moved.wait(lock, [&] { return !m_held; });
        }
        m_moved.notify_all();
        return m_now;
    }

    void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Instant until) const override
    {
        {
            std::lock_guard guard(m_mutex);
            if (until <= m_now)
                return;
            m_sleepers.insert(until);
            m_moved.notify_all();
        }
        changed.wait_for(lock, 1ms);
        std::lock_guard guard(m_mutex);
        m_sleepers.erase(m_sleepers.find(until));
    }

    // The instant a thread sleeps until, once one sleeps for at least `at_least`.
    std::optional<Instant> next_sleeper(std::chrono::milliseconds at_least) const
    {
        std::unique_lock lock(m_mutex);
        std::optional<Instant> found;
        m_moved.wait_for(lock, patience, [&] {
            auto longest = m_sleepers.empty() ? m_now : *m_sleepers.rbegin();
            if (longest - m_now >= at_least)
                found = longest;
            return found.has_value();
        });
        return found;
    }

    void advance(std::chrono::milliseconds by)
    {
        std::lock_guard lock(m_mutex);
        m_now += by;
        m_moved.notify_all();
    }

    void advance_to(Instant to)
    {
        std::lock_guard lock(m_mutex);
        m_now = std::max(m_now, to);
        m_moved.notify_all();
    }

    // The next call of now() waits until release().
    void hold_next_now()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    bool wait_held() const
    {
        std::unique_lock lock(m_mutex);
        return m_moved.wait_for(lock, patience, [&] { return m_held; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_moved.notify_all();
    }

    // Whether a watched thread has read the clock since the last time this answered (once it
    // does, within `patience`).
    bool wait_watched_call() const
    {
        std::unique_lock lock(m_mutex);
        bool seen = m_moved.wait_for(lock, patience, [&] { return m_watched_call; });
        m_watched_call = false;
        return seen;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_moved;
    Instant m_now { std::chrono::hours(1) };
    mutable std::multiset<Instant> m_sleepers;
    mutable bool m_watched_call { false };
    static inline thread_local bool t_watched = false;
    mutable bool m_hold { false };
    mutable bool m_held { false };
};

// An owner that records what it is told. Signs "bad" with an error.
class RecordingHost final : public Host {
public:
    explicit RecordingHost(json config = nullptr)
        : m_config(std::move(config))
    {
    }

    json config() override
    {
        std::lock_guard lock(m_mutex);
        ++m_configs;
        return m_config;
    }
    Result<std::string> sign(std::string const& nonce) override
    {
        record("sign " + nonce);
        if (nonce == "bad")
            return fail(ErrorCode::Crypto, "no key");
        return "sig:" + nonce;
    }
    bool settings(json const& message) override
    {
        record("settings " + message.dump());
        return message.value("again", false);
    }
    void refused() override { record("refused"); }
    void started(json const& message) override { record("started " + message.dump()); }

    int configs() const
    {
        std::lock_guard lock(m_mutex);
        return m_configs;
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    bool wait_configs(int count) const
    {
        return eventually([&] { return configs() >= count; });
    }

private:
    void record(std::string event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }

    mutable std::mutex m_mutex;
    json m_config;
    int m_configs { 0 };
    std::vector<std::string> m_events;
};

inline std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test: a temporary folder, our standard error caught in a file there, SIGPIPE ignored as
// the program does, and the double's log.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_old_pipe = std::signal(SIGPIPE, SIG_IGN);
        m_errors.emplace(errors_path());
    }
    void TearDown() override
    {
        m_errors.reset();
        std::signal(SIGPIPE, m_old_pipe);
    }

    std::string errors_path() const { return (m_folder.path() / "stderr").string(); }
    std::string log_path() const { return (m_folder.path() / "log").string(); }
    std::string file(std::string const& name, std::string const& contents) const
    {
        auto path = m_folder.path() / name;
        quenderly::testing::write_file(path, contents);
        return path.string();
    }

    // Our standard error so far, without the lines every stop writes.
    std::vector<std::string> errors() const
    {
        std::vector<std::string> kept;
        for (auto& line : lines_of(quenderly::testing::read_file(errors_path()))) {
            if (!line.starts_with("quenderly-shell: the computer service stopped"))
                kept.push_back(std::move(line));
        }
        return kept;
    }
    std::vector<std::string> stops() const
    {
        std::vector<std::string> kept;
        for (auto& line : lines_of(quenderly::testing::read_file(errors_path()))) {
            if (line.starts_with("quenderly-shell: the computer service stopped"))
                kept.push_back(std::move(line));
        }
        return kept;
    }

    // The lines the double read, without its "pid" and "grandchild" lines.
    std::vector<std::string> received() const
    {
        std::vector<std::string> kept;
        for (auto& line : lines_of(quenderly::testing::read_file(log_path()))) {
            if (!line.starts_with("pid ") && !line.starts_with("grandchild ") && !line.starts_with("sipped "))
                kept.push_back(std::move(line));
        }
        return kept;
    }
    bool wait_received(std::size_t count) const
    {
        return eventually([&] { return received().size() >= count; });
    }
    // The numbers the double logged under `key` ("pid", "grandchild" or "sipped").
    std::vector<pid_t> logged(std::string const& key) const
    {
        std::vector<pid_t> pids;
        for (auto const& line : lines_of(quenderly::testing::read_file(log_path()))) {
            if (line.starts_with(key + " "))
                pids.push_back(static_cast<pid_t>(std::stoi(line.substr(key.size() + 1))));
        }
        return pids;
    }

    Launch double_launch(std::vector<std::string> args) const
    {
        std::vector<std::string> all { "--log", log_path() };
        all.insert(all.end(), args.begin(), args.end());
        return { .program = service_double, .args = std::move(all), .env = {}, .cwd = {} };
    }

    quenderly::testing::TemporaryFolder m_folder;
    std::shared_ptr<TestClock> m_clock { std::make_shared<TestClock>() };

private:
    std::optional<quenderly::testing::StandardErrorFile> m_errors;
    sighandler_t m_old_pipe {};
};

// A call that the serving double holds without an answer, made on a thread of its own.
class HeldCall {
public:
    HeldCall(Caller caller, TestClock& clock)
        : m_clock(clock)
        , m_thread([this, caller] { m_result = caller.call({ { "body", { { "hold", true } } } }, 60s); })
    {
    }
    // A test that gave up early must not wait for ever on the call.
    ~HeldCall()
    {
        if (m_thread.joinable())
            m_clock.advance(61s);
    }

    // Moves the clock to the call's time limit, once it waits for it, and answers its result.
    std::optional<Result<json>> time_out()
    {
        auto until = m_clock.next_sleeper(1s);
        if (!until)
            return std::nullopt;
        EXPECT_EQ(*until - m_clock.now(), 60s);
        m_clock.advance_to(*until);
        m_thread.join();
        return m_result;
    }

private:
    TestClock& m_clock;
    std::optional<Result<json>> m_result;
    std::jthread m_thread;
};

// Whether pid still runs (a zombie no longer does).
inline bool runs(pid_t pid)
{
    auto stat = quenderly::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

} // namespace quenderly::service::testing
