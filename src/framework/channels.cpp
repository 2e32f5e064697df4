#include "framework/detail/channels.h"

#include <vector>

#include "common/base64.h"
#include "framework/detail/json.h"

namespace quenderly::framework::detail {

struct ChannelQueue {
    std::mutex mutex;
    // Each message already in its answer form: {"json":...} or {"bytes":"<base64>"}.
    std::deque<std::string> messages;
    std::size_t queued_bytes { 0 };
    std::optional<std::pair<SchemeResponder, Headers>> waiting;
    std::weak_ptr<ChannelState> sender;
    bool page_gone { false };
    bool sender_gone { false };
    // The page stopped fetching while the native side went on: nothing more is taken, and the
    // page learns that the channel is over once it has what was queued.
    bool overfilled { false };
};

namespace {

void answer(SchemeResponder const& responder, Headers headers, std::deque<std::string> messages, bool closed)
{
    std::string body = closed ? R"({"closed":true,"messages":[)" : R"({"closed":false,"messages":[)";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0)
            body.push_back(',');
        body += messages[i];
    }
    body += "]}";
    headers.set("Content-Type", "application/json");
    responder.respond(SchemeResponse { .status = 200, .reason = {}, .headers = std::move(headers), .body = std::move(body) });
}

Result<void> push(ChannelQueue& queue, std::string entry)
{
    std::optional<std::pair<SchemeResponder, Headers>> waiting;
    std::deque<std::string> batch;
    {
        std::lock_guard lock(queue.mutex);
        if (queue.page_gone)
            return fail(ErrorCode::NotFound, "the page that made this channel is gone");
        if (queue.overfilled || entry.size() > channel_queue_limit - queue.queued_bytes) {
            queue.overfilled = true;
            return fail(ErrorCode::Invalid, "the page is not taking this channel's messages");
        }
        queue.queued_bytes += entry.size();
        queue.messages.push_back(std::move(entry));
        if (queue.waiting) {
            waiting = std::move(queue.waiting);
            queue.waiting.reset();
            batch.swap(queue.messages);
            queue.queued_bytes = 0;
        }
    }
    // Answered outside the lock; a page keeps one fetch open at a time, so batches cannot overtake.
    if (waiting)
        answer(waiting->first, std::move(waiting->second), std::move(batch), false);
    return {};
}

} // namespace

ChannelState::ChannelState(std::shared_ptr<ChannelQueue> queue_)
    : queue(std::move(queue_))
{
}

ChannelState::~ChannelState()
{
    std::optional<std::pair<SchemeResponder, Headers>> waiting;
    {
        std::lock_guard lock(queue->mutex);
        queue->sender_gone = true;
        // A waiting fetch means nothing is queued: tell the page that nothing more comes.
        if (queue->waiting) {
            waiting = std::move(queue->waiting);
            queue->waiting.reset();
        }
    }
    if (waiting)
        answer(waiting->first, std::move(waiting->second), {}, true);
}

std::shared_ptr<ChannelQueue> Channels::queue(std::string const& webview_label, std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto& slot = m_queues[{ webview_label, id }];
    if (!slot)
        slot = std::make_shared<ChannelQueue>();
    return slot;
}

Channel Channels::sender(std::string const& webview_label, std::string const& id)
{
    auto found = queue(webview_label, id);
    std::lock_guard lock(found->mutex);
    if (auto existing = found->sender.lock())
        return Channel(existing);
    auto state = std::make_shared<ChannelState>(found);
    found->sender = state;
    found->sender_gone = false;
    return Channel(state);
}

void Channels::fetch(std::string const& webview_label, std::string const& id, SchemeResponder responder, Headers cors)
{
    auto found = queue(webview_label, id);
    std::optional<std::pair<SchemeResponder, Headers>> replaced;
    std::deque<std::string> batch;
    bool closed = false;
    bool respond_now = false;
    {
        std::lock_guard lock(found->mutex);
        if (!found->messages.empty() || found->sender_gone || found->page_gone || found->overfilled) {
            batch.swap(found->messages);
            found->queued_bytes = 0;
            closed = found->sender_gone || found->page_gone || found->overfilled;
            respond_now = true;
        } else {
            // The page keeps one fetch open; a second one replaces the first, which ends empty.
            if (found->waiting)
                replaced = std::move(found->waiting);
            found->waiting.emplace(responder, cors);
        }
    }
    if (replaced)
        answer(replaced->first, std::move(replaced->second), {}, false);
    if (respond_now)
        answer(responder, std::move(cors), std::move(batch), closed);
    if (closed) {
        std::lock_guard lock(m_mutex);
        m_queues.erase({ webview_label, id });
    }
}

void Channels::page_gone(std::string const& webview_label)
{
    std::vector<std::shared_ptr<ChannelQueue>> gone;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_queues.begin(); it != m_queues.end();) {
            if (it->first.first == webview_label) {
                gone.push_back(it->second);
                it = m_queues.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto const& queue : gone) {
        std::optional<std::pair<SchemeResponder, Headers>> waiting;
        {
            std::lock_guard lock(queue->mutex);
            queue->page_gone = true;
            queue->messages.clear();
            if (queue->waiting) {
                waiting = std::move(queue->waiting);
                queue->waiting.reset();
            }
        }
        if (waiting)
            answer(waiting->first, std::move(waiting->second), {}, true);
    }
}

} // namespace quenderly::framework::detail

namespace quenderly::framework {

Channel::Channel(std::shared_ptr<detail::ChannelState> state)
    : m_state(std::move(state))
{
}

Result<void> Channel::send(nlohmann::json const& message) const
{
    return detail::push(*m_state->queue, R"({"json":)" + detail::dump_json(message) + "}");
}

Result<void> Channel::send_bytes(std::string bytes) const
{
    return detail::push(*m_state->queue, R"({"bytes":")" + base64::encode(bytes) + "\"}");
}

} // namespace quenderly::framework
