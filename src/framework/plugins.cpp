/*
 * Gives the program its calls into registered plugins: the calls check the registration or leave
 * that to the core, then hand over to the context, the backend or the core.
 */
#include "framework/plugins.h"

#include "framework/app.h"
#include "framework/detail/core.h"

namespace quenderly::framework {

namespace updater {

Result<context::UpdaterConfig> settings(App const& app)
{
    if (!app.core().has_plugin(detail::PluginKind::Updater))
        return fail(ErrorCode::NotFound, "the updater plugin is not registered");
    return app.context().updater;
}

} // namespace updater

namespace opener {

Result<void> open_url(App const& app, std::string const& url)
{
    auto& core = app.core();
    if (!core.has_plugin(detail::PluginKind::Opener))
        return fail(ErrorCode::NotFound, "the opener plugin is not registered");
    // Runs on the calling thread, unlike show below, which goes through post_and_wait.
    return core.backend().open_url(url);
}

} // namespace opener

namespace notifications {

Result<void> show(App const& app, Notification notification)
{
    auto& core = app.core();
    if (!core.has_plugin(detail::PluginKind::Notifications))
        return fail(ErrorCode::NotFound, "the notification plugin is not registered");
    // Two results are nested: the outer one tells whether the call could be run, the inner one
    // what notify returned. Capturing by reference relies on the wait.
    auto shown = post_and_wait(app, [&] { return core.backend().notify(notification); });
    if (!shown)
        return tl::unexpected(shown.error());
    return *shown;
}

Result<void> on_action(App const& app, ActionHandler handler)
{
    return app.core().set_notification_handler(std::move(handler));
}

} // namespace notifications

} // namespace quenderly::framework
