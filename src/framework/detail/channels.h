// Internal: channels to pages. The native side queues messages; the main thread hands them to
// the page that made the channel by evaluating a delivery script in its webview.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/commands.h"

namespace quenderly::framework::detail {

class Core;
struct ChannelQueue;

// What Channel handles share: the queue, and the knowledge that the native side still holds it.
struct ChannelState {
    explicit ChannelState(std::shared_ptr<ChannelQueue> queue);
    ~ChannelState();
    std::shared_ptr<ChannelQueue> queue;
};

// One delivery as the page receives it: [id, [message, ...], closed], each message
// {"json": value} or {"bytes": "<base64>"}. The script calls the page script's receiver.
std::string channel_script(std::string_view id, std::string_view messages, bool closed);
// The delivery a channel script carries, or none for any other script.
std::optional<nlohmann::json> channel_delivery(std::string_view script);

class Channels {
public:
    explicit Channels(Core& core);
    Channels(Channels const&) = delete;
    Channels& operator=(Channels const&) = delete;

    // The native side's handle of the page's channel id in a webview.
    Channel sender(std::string const& webview_label, std::string const& id);
    // The webview's page was replaced or the webview closed: its channels end, and nothing
    // queued for them reaches the next page.
    void page_gone(std::string const& webview_label);

    // Main thread: hands what the queue holds to its page.
    void deliver(std::shared_ptr<ChannelQueue> const& queue);

private:
    std::shared_ptr<ChannelQueue> queue(std::string const& webview_label, std::string const& id);
    void forget(ChannelQueue const& queue);

    Core& m_core;
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<ChannelQueue>> m_queues;
};

} // namespace quenderly::framework::detail
