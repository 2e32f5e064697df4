// The computer service as a supervised child and the line channel to it: one JSON value per
// line both ways. The supervisor restarts the child when it ends (after 1, 2, 4 ... 60 s, back to
// 1 s after a run of a minute), kills it and its process group when asked to stop, and matches
// call lines to their answers. It knows nothing of what the lines mean beyond the line protocol;
// its owner does, through `Host`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace quenderly::service {

// What to run. Used unchanged for every start.
struct Launch {
    std::string program {};
    std::vector<std::string> args {};
    std::vector<std::pair<std::string, std::string>> env {}; // on an empty environment, in order
    std::string cwd {};
};

// The owner of the service. `config` runs on the supervising thread and on the standard-output
// reader; the other operations on that reader, one line at a time, so a slow one holds back the
// lines after it. None may wait for the main thread: `Supervisor::stop`, called there, waits for
// these threads to end.
class Host {
public:
    virtual ~Host() = default;
    // The configuration line; null when there is nothing to configure.
    virtual nlohmann::json config() = 0;
    // The signature text of a nonce, or an error whose detail goes back to the service.
    virtual Result<std::string> sign(std::string const& nonce) = 0;
    // The whole settings object; answers whether the configuration line must be sent again now.
    virtual bool settings(nlohmann::json const& message) = 0;
    // The Vantrel refused this Mac's link.
    virtual void refused() = 0;
    // The whole started object: a run started from another device.
    virtual void started(nlohmann::json const& message) = 0;
};

// Time as the supervisor sees it, so that tests run back-off and deadlines without sleeping.
class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Waits on `changed` (lock held) until it is notified or `until` passes; may return early.
    virtual void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Instant until) const = 0;
};

std::shared_ptr<Clock const> steady_clock();

enum class Wait {
    Yes, // wait (a few seconds at most) for the pipe and for other senders
    No,  // answer false at once instead; for the main thread
};

class Shared;

// A handle on a supervisor's channel; copyable, safe on any thread. It keeps no child alive.
class Caller {
public:
    // Writes one line; true when it was written whole. A line that cannot be written whole in
    // time closes the channel: the service sees the end of its input and is started again.
    bool send(nlohmann::json const& value, Wait wait = Wait::Yes) const;

    // Sends `request` (an object) as a call line and waits up to `limit` for the "called" object
    // with its id. Fails with "The computer service isn't running.", "The agent didn't answer in
    // time." or "The computer service restarted.".
    Result<nlohmann::json> call(nlohmann::json request, std::chrono::milliseconds limit) const;

private:
    friend class Supervisor;
    explicit Caller(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared;
};

class Supervisor {
public:
    // Starts the supervising thread and returns without waiting for the child.
    static Supervisor start(Launch launch, std::shared_ptr<Host> host, std::shared_ptr<Clock const> clock = steady_clock());

    Supervisor(Supervisor&&) noexcept;
    Supervisor& operator=(Supervisor&&) noexcept;
    ~Supervisor(); // stops

    // Closes the service's input, kills it if it has not ended 5 s later, and returns once every
    // thread of this supervisor has ended. A blocked send gives up at once. Later sends fail.
    void stop();

    Caller caller() const;
    bool send(nlohmann::json const& value, Wait wait = Wait::Yes) const { return caller().send(value, wait); }

private:
    Supervisor(std::shared_ptr<Shared> shared, std::thread thread);
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace quenderly::service
