// The browser sign-in as the shell drives it: the start screen's sign-in step and its guard,
// the probe of a Vantrel's desktop exchange, starting and cancelling an attempt, and sending the
// main window to the start screen when a dashboard asks for its sign-in page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "lib/start_screen.h"
#include "sign_in/sign_in.h"
#include "url/url.h"

namespace quenderly::framework {
class App;
class Webview;
}

namespace quenderly::lib {

// The Vantrel's origin root when the caller is the start screen in its sign-in step for the
// Vantrel at `address`; else the address's refusal or "The sign-in screen is no longer open for
// this Vantrel.". Any thread.
Result<url::URL> selected_sign_in(framework::App const& app, framework::Webview const& caller, std::string_view address);

enum class Mode {
    SignIn,   // the sign-in step, which then checks the Vantrel and starts the browser sign-in
    Chooser,  // the chooser with the address filled in
};

// Sends the main window's webview to the start screen for that Vantrel. Any thread.
void show_sign_in(framework::App const& app, url::URL const& origin_root, Mode mode);

// A dashboard in the main window asked for its own sign-in page: the sign-in step when the user
// has just asked to open that very Vantrel, the chooser otherwise. Any thread; the navigation
// hook calls it from a short thread of its own.
void sign_in_needed(framework::App const& app, url::URL const& origin_root);

// Clears the start screen's selection and cancels any attempt. Any thread.
void cancel_sign_in(framework::App const& app);

// Whether the Vantrel at `address` offers desktop sign-in, once the guard passed; every doubt is
// Unverified. `done` runs once, on a runtime worker (at once when the guard fails).
void probe_sign_in(framework::App const& app, framework::Webview const& caller, std::string_view address,
    std::function<void(Result<sign_in::Availability>)> done, ProbeOptions const& options = {});

// An attempt that began: it waits for the browser even when the browser could not be opened,
// which browser_failure then says in a sentence for the page ("Open the browser again" retries).
struct Begun {
    std::optional<std::string> browser_failure;
};

// Starts an attempt for the Vantrel at `address` after the guard, and opens the browser sign-in
// page. Main thread. `done` runs once: at once when the guard or the attempt fails, else on a
// thread of the blocking pool once the system opener has returned (a failure also goes to
// standard error).
void begin_sign_in(framework::App const& app, framework::Webview const& caller, std::string_view address,
    std::function<void(Result<Begun>)> done);

} // namespace quenderly::lib
