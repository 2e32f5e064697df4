// Self-update: whether updates are on for this build, the automatic check on its schedule, the
// manual check of the menu item "update", the update dialogs, and the dashboard page carried
// across the restart that finishes an update.
#pragma once

#include <optional>

#include "framework/app.h"
#include "url/url.h"

namespace quenderly::update {

// Decides whether updates are on; if so registers the update state and starts the update
// thread, else marks the menu item off. Never fails. Main thread, once, at set-up.
void start(framework::App const& app);

// Reads and deletes the page remembered before an update restart; the URL when it names a
// dashboard page. Main thread, once, at set-up after start().
std::optional<url::URL> take_page(framework::App const& app);

// Starts one manual check on a thread of its own and returns at once. Main thread.
void menu_chosen(framework::App const& app);

// Stops the update threads and waits for them: requests in flight are cancelled, dialogs answer
// none once the event loop has ended. Call after the run has returned; any thread but the update
// threads.
void stop(framework::App const& app);

} // namespace quenderly::update
