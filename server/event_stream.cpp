/*
 * Builds server-sent event text and buffers it for one reader: push() and finish() change the
 * queue and then run the callback, which wakes the connection's loop to call take() and write.
 */
#include "server/event_stream.h"

#include <utility>

namespace quenderly::server {

std::string sse_event(std::optional<std::int64_t> id, std::string_view name, std::string_view data)
{
    std::string out;
    if (id)
        out += "id: " + std::to_string(*id) + "\n";
    out += "event: ";
    out += name;
    out += "\n";
    std::size_t start = 0;
    for (;;) {
        // Runs at least once, so empty data still gives one "data: " line; "a\n" gives "data: a"
        // and an empty "data: ".
        auto end = data.find('\n', start);
        out += "data: ";
        out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out += "\n";
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    out += "\n";
    return out;
}

std::string heartbeat_event()
{
    return sse_event(std::nullopt, "stream-heartbeat", "{}");
}

EventQueue::EventQueue(std::size_t cap_bytes)
    : m_cap(cap_bytes)
{
}

void EventQueue::push(std::string event)
{
    if (m_cut || m_finished)
        return;
    // Filling the cap exactly is allowed; one byte more discards the unsent events too.
    if (m_waiting.size() + event.size() > m_cap) {
        m_cut = true;
        m_waiting.clear();
        m_waiting.shrink_to_fit();
    } else {
        m_waiting += event;
    }
    // Comes after the state change because the callback reads is_cut() to decide whether to close
    // the socket.
    changed();
}

void EventQueue::finish()
{
    if (m_cut || m_finished)
        return;
    m_finished = true;
    changed();
}

std::string EventQueue::take()
{
    // Unlike a bare move, the exchange guarantees an empty string, which is_empty() and the cap
    // check rely on.
    return std::exchange(m_waiting, {});
}

void EventQueue::changed() const
{
    if (m_changed)
        m_changed();
}

} // namespace quenderly::server
