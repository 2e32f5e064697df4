// The local chat: a second webview ("local-chat") laid over the Vantrel dashboard in the main
// window, bound to one Vantrel at a time. Its state, the view's life and hooks, its place in
// front of or behind the dashboard, the page commands that show and hide it, and the handler of
// the chat scheme that serves its page and carries its "/api/" requests to the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/result.h"
#include "framework/app.h"
#include "framework/commands.h"
#include "framework/context/content.h"
#include "framework/scheme.h"
#include "framework/window.h"
#include "here/surface.h"
#include "url/url.h"

namespace quenderly::here {

inline constexpr std::string_view label = "local-chat";
inline constexpr std::string_view chat_path = "/agents/chat";

// What a showing hands to the chat page.
struct Link {
    std::string query;
    std::optional<std::string> handoff;
    std::optional<std::string> draft;

    bool operator==(Link const&) const = default;
};

// {"query", "handoff", "draft"} in that order, always all three keys.
nlohmann::ordered_json to_json(Link const& link);
// From an object (unknown keys ignored) or a three-element array [query, handoff, draft]; the
// error says why the value is no link.
tl::expected<Link, std::string> read_link(nlohmann::json const& value);
// show_local_chat's argument record {"link": Link or null}: its link, if any.
tl::expected<std::optional<Link>, std::string> read_shown(nlohmann::json const& value);
// The link while its three texts together hold 1 to 65536 bytes; else none.
std::optional<Link> bounded(std::optional<Link> link);

struct Chat {
    std::optional<std::uint64_t> ready;  // the generation the page last reported drawn
    std::optional<url::URL> vantrel;     // origin root of the Vantrel the chat is bound to
    std::optional<Link> link;            // handed to the page by the last showing, not yet read
    std::shared_ptr<Surface> surface { std::make_shared<Surface>() };
    std::uint64_t shown { 0 };           // showings that carried a link
    bool visible { false };              // the user asked to see the chat
};

namespace detail {
class Stack;
}

// The chat's application state: one lock around one Chat, and the view's place (taken after
// the chat's lock, never before). Registered once at set-up; safe on any thread.
class Here {
public:
    // How long a showing waits for the Vantrel to say where its chat opens.
    explicit Here(std::chrono::milliseconds show_wait = std::chrono::seconds(15));
    ~Here();

    struct Locked {
        std::unique_lock<std::mutex> hold;
        Chat& chat;
    };
    Locked lock();

    std::chrono::milliseconds show_wait() const { return m_show_wait; }
    detail::Stack& stack() { return *m_stack; }

private:
    std::mutex m_mutex;
    Chat m_chat;
    std::unique_ptr<detail::Stack> m_stack;
    std::chrono::milliseconds m_show_wait;
};

// URLs.
// The chat scheme on host "localhost".
bool is_own_page(url::URL const& url);
// An own page on "/agents/chat" or below "/agents/chat/".
bool is_chat(url::URL const& url);
// "local-chat" showing an own page.
bool is_here(framework::Webview const& webview);

// The main view's dashboard as its origin root; none without one. Main thread.
std::optional<url::URL> shown_vantrel(framework::App const& app);
// The bound root while the main view still shows that Vantrel's dashboard; else none. Main thread.
std::optional<url::URL> vantrel(framework::App const& app);
// The chat view while it exists and the user asked to see it. Any thread.
std::optional<framework::Webview> visible(framework::App const& app);
// A page of the chat's Vantrel for a URL seen in the chat view: an own page's path, query and
// fragment on the root, or a URL already on the root's origin; else none. Main thread.
std::optional<url::URL> vantrel_page(framework::App const& app, url::URL const& url);
// Sends a navigation out of the chat routes to the dashboard ("quenderly:navigate") when it is a
// page of the chat's Vantrel, else to the system browser. Main thread.
void go(framework::App const& app, std::string const& href);

// Life of the chat.
// The main view starts loading href: the same Vantrel hides the chat, anything else closes it.
// Main thread.
void page_loading(framework::App const& app, std::string const& href);
// Binds the chat to root, closing a chat bound to another first. Any thread.
void claim(framework::App const& app, url::URL const& root);
// Creates the chat view, hidden, when the chat is bound and has none; failures go to standard
// error. Main thread.
void make(framework::App const& app);
// Resets the chat (its surface cell ends at once), ends every stream and closes the view. The view
// part runs on the main thread after any placement posted before it. Any thread.
void close(framework::App const& app);
// Hides the chat and drops its pending link. Any thread.
void conceal(framework::App const& app);
// Puts the view in front when visible and the page drew the current showing, else behind, with
// the Here lock held (chat is the locked state). Any thread; the placement runs on the main thread.
void sync(framework::App const& app, Chat const& chat);
// Tells the chat page it is being shown ("quenderly:show"); a failure is ignored. Any thread.
void tell(framework::Webview const& view);
// The zoom step's part: the view's page zoom, then the show event. Main thread.
void zoomed(framework::App const& app, double factor);

// Page commands.
// show_local_chat: answers the resolver once, without holding a thread while it waits. Any thread.
void show(framework::App const& app, framework::Webview const& caller, std::optional<Link> link,
    framework::Resolver resolver);
// hide_local_chat. Any thread.
Result<void> hide(framework::App const& app, framework::Webview const& caller);
// here_shown: the shown object; takes the pending link. Main thread.
Result<nlohmann::ordered_json> shown(framework::App const& app, framework::Webview const& caller);
// here_ready. Main thread.
Result<void> ready(framework::App const& app, framework::Webview const& caller, std::uint64_t generation);

// The commands that reach this Mac's agents: each answers later, from the blocking pool. Any
// thread.
// here_state: this Mac's link and agents.
void state(framework::App const& app, framework::Webview const& caller, framework::Resolver resolver);
// choose_here: applies the user's choice (any JSON value), then answers as here_state.
void choose(framework::App const& app, framework::Webview const& caller, nlohmann::json change, framework::Resolver resolver);

// A request of the chat page to the computer service, as the page gives it.
struct AgentRequest {
    std::string engine;  // the harness id
    std::string method;
    std::string path;
    std::optional<std::string> query;
    std::optional<nlohmann::json> body;
};
// computer_call: the service's answer object. The caller is checked before any work.
void computer_call(framework::App const& app, framework::Webview const& caller, AgentRequest request,
    framework::Resolver resolver);

// The chat scheme.
// A file of the content for a key (without leading "/"): the key, key + ".html" or
// key + "/index.html", or none.
using Lookup = std::function<std::optional<framework::context::Served>(std::string_view key)>;
// The built-in content's lookup.
std::optional<framework::context::Served> builtin_file(std::string_view key);
// The handler of the chat scheme over a lookup.
framework::SchemeHandler serve(Lookup lookup);
// Whether the chat scheme answers requests of that webview: the chat view's alone.
bool serves(std::string_view webview_label);

} // namespace quenderly::here
