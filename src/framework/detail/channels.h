// Internal: channels to pages. The native side queues messages; the page fetches them with the
// "channel.fetch" command, one request at a time, which waits until a message is there.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/commands.h"
#include "framework/scheme.h"

namespace quenderly::framework::detail {

struct ChannelQueue;

// What Channel handles share: the queue, and the knowledge that the native side still holds it.
struct ChannelState {
    explicit ChannelState(std::shared_ptr<ChannelQueue> queue);
    ~ChannelState();
    std::shared_ptr<ChannelQueue> queue;
};

class Channels {
public:
    Channels() = default;
    Channels(Channels const&) = delete;
    Channels& operator=(Channels const&) = delete;

    // The native side's handle of the page's channel id in a webview.
    Channel sender(std::string const& webview_label, std::string const& id);
    // A page's fetch: answered at once when messages wait or the native side is done, otherwise
    // with the next message. cors goes on the answer.
    void fetch(std::string const& webview_label, std::string const& id, SchemeResponder responder, Headers cors);
    // The webview's page was replaced or the webview closed: its channels end.
    void page_gone(std::string const& webview_label);

private:
    std::shared_ptr<ChannelQueue> queue(std::string const& webview_label, std::string const& id);

    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<ChannelQueue>> m_queues;
};

} // namespace quenderly::framework::detail
