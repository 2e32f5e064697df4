// The framework's plugins the program uses: the updater's settings, the system opener and desktop
// notifications. Each works once it was registered on the Builder; window-geometry persistence
// has no calls of its own.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "framework/context/context.h"

namespace quenderly::framework {

class App;

namespace updater {
// The updater settings of the context; NotFound when the updater plugin is not registered. Any
// thread.
Result<context::UpdaterConfig> settings(App const& app);
}

namespace opener {
// Opens url with the desktop's default handler for its scheme and returns once the handler was
// launched; the error says why it could not be. Any thread.
Result<void> open_url(App const& app, std::string const& url);
}

namespace notifications {

struct Notification {
    std::string title;
    std::string body;
};

// The action the user took on a notification: "tap" when they clicked the notification itself.
inline constexpr char tap_action[] = "tap";

// Shows a desktop notification. Fails (cleanly) when no notification service answers. Any thread.
Result<void> show(App const& app, Notification notification);

using ActionHandler = std::function<void(App const& app, std::string const& action)>;
// Sets the one handler of notification actions; called on the main thread. Fails when the
// notification plugin is not registered.
Result<void> on_action(App const& app, ActionHandler handler);

} // namespace notifications

} // namespace quenderly::framework
