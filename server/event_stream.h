// Server-sent events: their wire form, and what one reader of a stream has not been sent yet.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace quenderly::server {

// One event: "id:" (when given), "event:", one "data:" line per line of `data`, an empty line.
std::string sse_event(std::optional<std::int64_t> id, std::string_view name, std::string_view data);

// What a stream sends while nothing else happens, so that readers can tell a quiet stream from a
// dead one. It carries a data line: a reader fires nothing for an event without one.
std::string heartbeat_event();

// Events pushed for one reader and not yet taken by its connection. Bounded: a reader that falls
// further behind than the cap is cut off, rather than making the server hold ever more for it.
// Used on the server's worker thread only.
class EventQueue {
public:
    explicit EventQueue(std::size_t cap_bytes);

    // Queues an event in its wire form. Past the cap the queue is emptied and the reader cut off;
    // nothing is queued once it is cut off or finished.
    void push(std::string event);
    // Nothing more will come: the stream ends once what waits has been sent.
    void finish();
    // Everything waiting, in order, and the queue empty.
    std::string take();

    bool is_cut() const { return m_cut; }
    bool is_finished() const { return m_finished; }
    bool is_empty() const { return m_waiting.empty(); }

    // Called after every push, finish and cut; the connection waits on it.
    void on_change(std::function<void()> changed) { m_changed = std::move(changed); }

private:
    void changed() const;

    std::size_t m_cap;
    std::string m_waiting;
    bool m_cut { false };
    bool m_finished { false };
    std::function<void()> m_changed;
};

// An answer that stays open: its head, then the queue's events as they come, with a heartbeat
// whenever the stream has been quiet for `heartbeat`.
struct EventStream {
    Response head;
    std::shared_ptr<EventQueue> events;
    std::chrono::milliseconds heartbeat;
};

} // namespace quenderly::server
