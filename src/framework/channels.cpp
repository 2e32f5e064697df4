/*
 * Carries messages from native code to a page as scripts evaluated in its webview. A send wraps
 * the message as JSON text and queues it under a size limit; a delivery on the main thread then
 * takes the whole queue as one batch. Queues are found by webview label and channel id, and the
 * senders share them. A channel ends when its last sender goes, when the page falls too far
 * behind, or when the page itself is gone. The map's mutex and a queue's mutex are taken one after
 * the other, never nested.
 */
#include "framework/detail/channels.h"

#include <deque>
#include <vector>

#include "common/base64.h"
#include "framework/detail/core.h"
#include "framework/detail/json.h"

namespace quenderly::framework::detail {

namespace {

// The page script's receiver, on the top frame's window.
constexpr std::string_view delivery_call = "window.quenderlyShellDeliver?.(";

} // namespace

// Shared by the sending side and the delivering side. The first three fields are set before the
// queue is handed out and then only read; the mutex guards the rest.
struct ChannelQueue {
    // Weak, so a channel that outlives the application doesn't keep the core alive.
    std::weak_ptr<Core> core;
    std::string webview_label;
    std::string id;

    std::mutex mutex;
    // Each message already in its wire form: {"json":...} or {"bytes":"<base64>"}.
    std::deque<std::string> messages;
    // What is queued, and what the page was handed but has not run yet: a page that is stuck
    // holds this process's memory too.
    std::size_t held_bytes { 0 };
    // True from posting a delivery until one runs, so a burst from other threads shares a single
    // task.
    bool delivery_posted { false };
    std::weak_ptr<ChannelState> sender;
    bool page_gone { false };
    bool sender_gone { false };
    // The page stopped taking messages while the native side went on: nothing more is taken, and
    // the page learns that the channel is over after what it was handed.
    bool overfilled { false };
    bool closed { false };  // the page has been told
};

namespace {

// Deliveries happen on the main thread, one queue's at a time, so messages keep their order.
void schedule(std::shared_ptr<ChannelQueue> const& queue)
{
    auto core = queue->core.lock();
    if (!core)
        return;
    // Delivered inside the call here. A delivery posted earlier then finds the queue empty and
    // returns.
    if (core->is_main_thread()) {
        core->channels().deliver(queue);
        return;
    }
    {
        std::lock_guard lock(queue->mutex);
        if (queue->delivery_posted)
            return;
        queue->delivery_posted = true;
    }
    (void)core->post([queue] {
        if (auto owner = queue->core.lock())
            owner->channels().deliver(queue);
    });
}

Result<void> push(std::shared_ptr<ChannelQueue> const& queue, std::string entry)
{
    bool taken = false;
    bool newly_overfilled = false;
    {
        std::lock_guard lock(queue->mutex);
        if (queue->page_gone)
            return fail(ErrorCode::NotFound, "the page that made this channel is gone");
        // Subtracting from the limit avoids overflow in a sum, and can't wrap because held_bytes
        // only grows by entries that passed this test. With a limit of 100 and 90 held, 10 bytes
        // fit and 11 don't. Once overfilled, even a small entry is refused.
        if (queue->overfilled || entry.size() > channel_queue_limit - queue->held_bytes) {
            newly_overfilled = !queue->overfilled;
            queue->overfilled = true;
        } else {
            queue->held_bytes += entry.size();
            queue->messages.push_back(std::move(entry));
            taken = true;
        }
    }
    // Outside the lock, since scheduling locks the same mutex. The first refusal also schedules,
    // so that the page learns of the end; later ones don't.
    if (taken || newly_overfilled)
        schedule(queue);
    if (!taken)
        return fail(ErrorCode::Invalid, "the page is not taking this channel's messages");
    return {};
}

} // namespace

// Builds the call with a single array argument, which keeps the part between the parentheses valid
// JSON. Id "a" with messages [{"json":1}] and closed set gives (["a",[{"json":1}],true]).
std::string channel_script(std::string_view id, std::string_view messages, bool closed)
{
    std::string script(delivery_call);
    script += '[';
    script += dump_json(std::string(id));
    script += ',';
    script += messages;
    script += closed ? ",true])" : ",false])";
    return script;
}

// The inverse of channel_script: cuts off the call and its closing parenthesis and parses the
// array between them. Any other script gives none.
std::optional<nlohmann::json> channel_delivery(std::string_view script)
{
    if (!script.starts_with(delivery_call) || !script.ends_with(')'))
        return std::nullopt;
    script.remove_prefix(delivery_call.size());
    script.remove_suffix(1);
    auto delivery = nlohmann::json::parse(script, nullptr, false);
    if (delivery.is_discarded())
        return std::nullopt;
    return delivery;
}

ChannelState::ChannelState(std::shared_ptr<ChannelQueue> queue_)
    : queue(std::move(queue_))
{
}

ChannelState::~ChannelState()
{
    {
        std::lock_guard lock(queue->mutex);
        queue->sender_gone = true;
    }
    // The page hears that nothing more comes, after what was queued.
    schedule(queue);
}

Channels::Channels(Core& core)
    : m_core(core)
{
}

std::shared_ptr<ChannelQueue> Channels::queue(std::string const& webview_label, std::string const& id)
{
    std::lock_guard lock(m_mutex);
    // Creates an empty slot when the pair is new, so lookup and creation happen under one lock and
    // two callers can't make two queues for one channel.
    auto& slot = m_queues[{ webview_label, id }];
    if (!slot) {
        slot = std::make_shared<ChannelQueue>();
        slot->core = m_core.weak_from_this();
        slot->webview_label = webview_label;
        slot->id = id;
    }
    return slot;
}

void Channels::forget(ChannelQueue const& queue)
{
    std::lock_guard lock(m_mutex);
    auto found = m_queues.find({ queue.webview_label, queue.id });
    // The pair may already belong to a newer queue, so the entry is erased only if it is this very
    // object.
    if (found != m_queues.end() && found->second.get() == &queue)
        m_queues.erase(found);
}

Channel Channels::sender(std::string const& webview_label, std::string const& id)
{
    auto found = queue(webview_label, id);
    std::lock_guard lock(found->mutex);
    // A living sender is reused, so the channel isn't closed until the last handle to that shared
    // state goes.
    if (auto existing = found->sender.lock())
        return Channel(existing);
    auto state = std::make_shared<ChannelState>(found);
    found->sender = state;
    // Withdraws the end announced by an earlier sender if its closing delivery hasn't run yet.
    found->sender_gone = false;
    return Channel(state);
}

void Channels::deliver(std::shared_ptr<ChannelQueue> const& queue)
{
    std::deque<std::string> batch;
    bool closing = false;
    {
        std::lock_guard lock(queue->mutex);
        // Cleared under the same lock that takes the batch: an entry pushed afterwards posts its
        // own delivery and isn't stranded.
        queue->delivery_posted = false;
        if (queue->page_gone || queue->closed)
            return;
        batch.swap(queue->messages);
        // The remaining messages and the closing flag travel in one script, so the page gets both
        // in order.
        closing = queue->sender_gone || queue->overfilled;
        if (batch.empty() && !closing)
            return;
        queue->closed = closing;
    }
    if (closing)
        forget(*queue);

    // Counts the entries alone, as push did, without brackets and commas. Entries of 10 and 12
    // bytes make a 25-character list but release 22.
    std::size_t bytes = 0;
    std::string messages = "[";
    for (auto const& message : batch) {
        if (messages.size() > 1)
            messages.push_back(',');
        messages += message;
        bytes += message.size();
    }
    messages.push_back(']');
    std::weak_ptr<ChannelQueue> weak = queue;
    auto release = [weak, bytes] {
        if (auto held = weak.lock()) {
            std::lock_guard lock(held->mutex);
            held->held_bytes -= bytes;
        }
    };
    auto webview = m_core.find_webview(queue->webview_label);
    // When there is no webview or it refuses the script, the bytes are given back here instead.
    if (!webview || !webview->eval(channel_script(queue->id, messages, closing), release))
        release();
}

void Channels::page_gone(std::string const& webview_label)
{
    // Gathered under the map's lock and marked after it is released, so the two locks don't
    // overlap.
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
        std::lock_guard lock(queue->mutex);
        // Senders may still hold the queue; from now on push refuses their messages and deliver
        // returns early.
        queue->page_gone = true;
        queue->messages.clear();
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
    return detail::push(m_state->queue, R"({"json":)" + detail::dump_json(message) + "}");
}

Result<void> Channel::send_bytes(std::string bytes) const
{
    // Base64 text needs no JSON escaping. The limit counts this encoded form: 3 bytes become 4
    // characters, 16 with the wrapper.
    return detail::push(m_state->queue, R"({"bytes":")" + base64::encode(bytes) + "\"}");
}

} // namespace quenderly::framework
