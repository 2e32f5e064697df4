// What every handle of one supervisor shares: the stop deadline under the state lock, the
// child's standard input under a lock of its own (lines), and the calls waiting for answers.
// The three locks are never held together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "process/process.h"
#include "runtime/one_shot.h"
#include "service/service.h"

namespace quenderly::service {

using json = nlohmann::json;

// How long a child may take to end after its input closed, before it is killed.
inline constexpr std::chrono::seconds stop_grace { 5 };
// How long a line may wait for room in the pipe without any of it being read before the channel
// is given up.
inline constexpr std::chrono::seconds line_write_limit { 5 };

class Shared {
public:
    explicit Shared(std::shared_ptr<Clock const> clock);

    Clock const& clock() const { return *m_clock; }

    bool send(json const& value, Wait wait);
    Result<json> call(json request, std::chrono::milliseconds limit);

    // The supervising thread's side.
    void install_input(process::Fd input); // a new child's input; dropped once stopping
    void close_input();
    void end_calls(); // every waiting call sees its channel closed

    // The standard-output reader hands a "called" object to the call waiting under its id.
    void answer(std::uint64_t id, json called);

    // Supervisor::stop: no line is written from now on, and a send waiting for room gives up.
    void close_for_good();

    // Under `state_mutex`; `changed` goes with it.
    std::mutex state_mutex;
    std::condition_variable changed;
    std::optional<Clock::Instant> stop_deadline; // set once, by stop

private:
    bool write_line(std::string const& line, Wait wait);

    std::shared_ptr<Clock const> m_clock;

    std::mutex m_lines;
    process::Fd m_input;
    bool m_closed_for_good { false };
    std::atomic<bool> m_stopping { false };

    std::mutex m_pending_mutex;
    std::unordered_map<std::uint64_t, runtime::OneShot<json>::Sender> m_pending;
    std::atomic<std::uint64_t> m_next_call_id { 0 };
};

// The standard-output reader of one child: dispatches each line until end of file or until
// `stop` becomes readable, then reads what the pipe still held and ends.
void read(Shared& shared, Host& host, int output, int stop);

// The standard-error reader: each line goes to our standard error as "computer-service: {}".
void copy_errors(int error, int stop);

} // namespace quenderly::service
