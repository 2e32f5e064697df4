// The start screen's native side: what it was asked for (`AskedFor`), the last Vantrel shown
// (the "last-origin" file), and its two plain commands, `start_state` and `open_address`.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "net/http_client.h"
#include "url/url.h"

namespace quenderly::framework {
class App;
class Webview;
}

namespace quenderly::lib {

// The Vantrel the start screen was asked to open, or is signing in to.
struct Selection {
    enum class Kind {
        Opening,    // open_address sent the window there; its sign-in redirect starts the desktop sign-in
        SigningIn,  // the start screen shows its sign-in step; only this Vantrel may sign in
    };
    Kind kind;
    url::URL origin_root;
};

// Application state. Its two parts have a lock each; neither is held while the other is taken,
// nor across a request or a navigation. Any thread.
class AskedFor {
public:
    void set(std::optional<Selection> selection);
    std::optional<Selection> selection() const;
    // Takes the selection out, leaving none.
    std::optional<Selection> take();

    // The dashboard page Back returns to; set by the menu's switch item.
    void set_return_page(std::optional<url::URL> page);
    // The return page when it belongs to this Vantrel, else the origin root itself.
    url::URL back_to(url::URL const& origin_root) const;

private:
    mutable std::mutex m_selection_mutex;
    std::optional<Selection> m_selection;
    mutable std::mutex m_return_page_mutex;
    std::optional<url::URL> m_return_page;
};

// The file that remembers the last Vantrel shown, in the configuration folder; none when the
// framework names no such folder.
std::optional<std::filesystem::path> last_origin_path(framework::App const& app);

// The remembered dashboard origin; none when the file is missing, unreadable, or does not name
// a dashboard.
std::optional<url::URL> last_origin(framework::App const& app);

// Remembers the origin of a dashboard page that finished loading. Writes the file only when the
// origin changed; a failure is a line on standard error. Main thread (the only writer).
void remember_origin(framework::App const& app, url::URL const& page);

// The start screen's `start_state` answer: {"last", "findVantrel", "phone", "switchShortcut"},
// in that order; the last is the menu's shortcut for "Switch Vantrel…" as this desktop writes it.
nlohmann::ordered_json start_state(framework::App const& app);

// How the start screen's requests reach a Vantrel. Redirects are never followed.
struct ProbeOptions {
    net::Resolver resolver {};  // empty: the system's resolver
    std::chrono::milliseconds timeout { std::chrono::seconds(8) };  // for the whole request
};

enum class Back { No, Yes };

// Sends the calling webview to the Vantrel at `address`: with Back::Yes to the return page of
// that Vantrel without any request, else to its origin root once a HEAD request shows the server
// answers. Errors are sentences for the user. Blocks for the request: run it on a runtime task.
Result<void> open_address(framework::App const& app, framework::Webview const& caller, std::string_view address,
    Back back, ProbeOptions const& options = {});

} // namespace quenderly::lib
