/*
 * Passes an alert request to the application's core, moving the alert and its callback in rather
 * than copying them.
 */
#include "framework/alert.h"

#include "framework/app.h"
#include "framework/detail/core.h"
#include "framework/window.h"

namespace quenderly::framework::alerts {

void show(App const& app, Alert alert, std::optional<Window> const& parent, Answer answered)
{
    app.core().show_alert(std::move(alert), parent, std::move(answered));
}

} // namespace quenderly::framework::alerts
