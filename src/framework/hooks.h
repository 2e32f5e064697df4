// The six hooks of a webview. The framework calls each on the main thread, with the application
// and the webview the hook belongs to (a hook need not hold the application itself, which would
// keep it alive through its own webview). A hook left unset takes the default noted beside it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenderly::framework {

class App;
class Webview;
class Window;

enum class NavigationDecision {
    Allow,
    Cancel,
    // Only for a request whose frame is Unknown: it goes on until the webview knows which frame
    // loads it (its page answers, or the top frame's load of it fails unanswered), and the hook is
    // asked again then, with the frame known. A top frame's load that this answer refuses never
    // reaches the page-load hook; a frame's page that never answers is not asked about again.
    AskWhenFrameKnown,
};

// Who started a navigation or a new-window request: the user (a click, a key, a form they sent,
// or a script acting on one of those at once), or a page or the program on its own.
enum class StartedBy { User, Page };

// Which frame navigates: the page's own (top) frame, or a frame inside it. WebKitGTK does not say
// before the page answers, so it asks first with Unknown.
enum class Frame { Top, Child, Unknown };

struct NavigationRequest {
    std::string url;
    StartedBy started_by { StartedBy::Page };
    // What the webview's top frame shows, or is loading, as the request comes: a frame's
    // navigation comes with its top page's URL. Asked again once the frame is known, the request
    // keeps the top URL of its first asking.
    std::string top_url;
    Frame frame { Frame::Top };
};

// Default: allow. Called for every navigation the webview is about to make, the program's own
// included, frames' too.
using NavigationHook = std::function<NavigationDecision(App const& app, Webview const& webview, NavigationRequest const& request)>;

// What the page asked for with its new-window request, to be handed to the window that answers
// it (WindowBuilder::features). Opaque; empty when not from a request.
class NewWindowFeatures {
public:
    NewWindowFeatures() = default;
    explicit NewWindowFeatures(std::shared_ptr<void const> opener)
        : m_opener(std::move(opener))
    {
    }
    bool empty() const { return m_opener == nullptr; }
    std::shared_ptr<void const> const& opener() const { return m_opener; }

private:
    std::shared_ptr<void const> m_opener;
};

struct NewWindowRequest {
    std::string url;
    NewWindowFeatures features;
    StartedBy started_by { StartedBy::Page };
};

// Default: deny. Return a window built with the request's features to let the page use it, or
// nothing to deny the request.
using NewWindowHook = std::function<std::optional<Window>(App const& app, Webview const& webview, NewWindowRequest const& request)>;

// Started comes once the top frame's new page answers (or the load commits or ends without an
// answer): only then may a navigation that waited for its frame be refused.
enum class PageLoad { Started, Finished };

using PageLoadHook = std::function<void(App const& app, Webview const& webview, std::string const& url, PageLoad event)>;

using TitleHook = std::function<void(App const& app, Webview const& webview, std::string const& title)>;

enum class PermissionKind { Microphone, Camera, MicrophoneAndCamera, Other };
enum class PermissionDecision {
    Allow,
    Default,  // the webview's own answer, which on this platform refuses media capture
};

// Default: PermissionDecision::Default.
using PermissionHook = std::function<PermissionDecision(App const& app, Webview const& webview, PermissionKind kind)>;

struct DownloadEvent {
    enum class Kind { Requested, Finished };
    Kind kind { Kind::Requested };
    std::string url;
    // Requested: where the file will be saved; the hook may change it. Finished: where it was saved.
    std::string destination;
    bool success { false };  // Finished only
};

// Default: allow. Returning false cancels a requested download.
using DownloadHook = std::function<bool(App const& app, Webview const& webview, DownloadEvent& event)>;

struct WebviewHooks {
    NavigationHook navigation;
    NewWindowHook new_window;
    PageLoadHook page_load;
    TitleHook title;
    PermissionHook permission;
    DownloadHook download;
};

} // namespace quenderly::framework
