/*
 * Carries an update from the schedule or a menu click through to the restart. Set-up creates the
 * shared update state only when the settings name an accepted channel and the program runs from a
 * bundle; without that state the later entry points return at once. Scheduled and manual checks
 * run on threads owned by that state and meet in one check routine. The phase, changed under the
 * state's mutex, decides who may go on: a thread claims it, works with the mutex released, then
 * stores the next phase and redraws the menu item from it.
 */
#include "update/update.h"
#include "update/updates.h"

#include <condition_variable>
#include <cstdlib>
#include <utility>

#include <app_config/app_config.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "common/diag.h"
#include "consent/consent.h"
#include "framework/menu.h"
#include "framework/plugins.h"
#include "update/guarded.h"

namespace quenderly::update {

namespace {

namespace fs = std::filesystem;

constexpr auto first_delay = std::chrono::seconds(30);
// The schedule wakes once per tick, and check() compares the clock with the last check, so an
// automatic check can start somewhat later than check_interval alone would give.
constexpr auto tick = std::chrono::seconds(60);
constexpr auto check_interval = std::chrono::seconds(21600);
constexpr std::string_view menu_id = "update";

std::string const off_text = "Updates Are Off in This Build";
std::string const downloading_text = "Downloading Update\u2026";

std::string reinstall_text()
{
    return fmt::format("Check for updates again, or reinstall from {}.", app_config::download_page);
}

// Shows a dialog over the main window when it is visible; the button chosen, none when it was
// closed or could not be shown. Runs on the update threads only.
std::optional<std::size_t> ask(framework::App const& app, framework::alerts::Alert alert)
{
    // Copied first because the alert is moved into the call, and the diagnostic below still needs
    // its title.
    auto const title = alert.title;
    try {
        return consent::dialog(app, main_window(app), std::move(alert));
    } catch (...) {
        diag::print("could not show the update dialog \"{}\": {}", title, error_of(std::current_exception()).detail);
        return std::nullopt;
    }
}

void say(framework::App const& app, std::string title, std::string message)
{
    (void)ask(app, { std::move(title), std::move(message), { "OK" } });
}

std::string trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    // The end is inclusive, hence the + 1: for "  ab " first is 2 and the last kept character is
    // at 3, giving a length of 2.
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

// The channel folder of the one endpoint, when the settings make updates possible at all.
std::optional<url::URL> channel_of(framework::context::UpdaterConfig const& settings)
{
    if (settings.endpoints.size() != 1 || trimmed(settings.pubkey).empty() || !settings.require_signed_version
        || settings.allow_downgrades)
        return std::nullopt;
    auto const endpoint = url::parse(settings.endpoints.front());
    if (!endpoint)
        return std::nullopt;
    // From ".../stable/<platform>/<version>" this drops the last segment and the platform folder,
    // leaving ".../stable/".
    auto channel = url::parse("../", &*endpoint);
    if (!channel)
        return std::nullopt;
    auto const text = channel->serialize();
    auto const root = fmt::format("https://{}/desktop/", app_config::download_host);
    // The whole serialized URL is compared, so another scheme, host, port or deeper folder turns
    // updates off.
    if (text != root + "stable/" && text != root + "staging/")
        return std::nullopt;
    // Both sides as the parser writes them: it percent-encodes the braces of the placeholder.
    auto const expected = url::parse(fmt::format("{}/{{{{current_version}}}}", app_config::update_platform), &*channel);
    // Doubled braces are fmt's escape, so four of them yield the two of the placeholder. Comparing
    // the rebuilt URL whole also rejects an endpoint with a query or anything else after the
    // placeholder.
    if (!expected || expected->serialize() != endpoint->serialize())
        return std::nullopt;
    return std::move(*channel);
}

// The nearest folder named "<something>.app" from the executable upward.
std::optional<fs::path> bundle_of(std::optional<fs::path> const& executable)
{
    std::error_code error;
    auto const path = executable ? *executable : fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty() || !path.is_absolute())
        return std::nullopt;
    for (auto at = path; !at.empty(); at = at.parent_path()) {
        if (at.extension() == ".app")
            return at;
        // The root is its own parent, so without this test a path with no ".app" folder would loop
        // forever.
        if (at == at.parent_path())
            break;
    }
    return std::nullopt;
}

std::optional<fs::path> home_folder()
{
    // An empty HOME counts as unset and falls through to the user database.
    if (auto const* home = std::getenv("HOME"); home && *home)
        return fs::path(home);
    // The path made from the entry is a copy, which matters because a later getpwuid call may
    // overwrite the entry.
    if (auto const* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return fs::path(entry->pw_dir);
    return std::nullopt;
}

bool same_components(fs::path const& a, fs::path const& b)
{
    // "/Applications/" iterates with an empty last component that "/Applications" lacks; dropping
    // it makes the two equal.
    auto const strip = [](fs::path const& p) { return p.has_filename() ? p : p.parent_path(); };
    return std::ranges::equal(strip(a), strip(b));
}

bool writable(fs::path const& path)
{
    // AT_EACCESS tests the effective user, the one whose rights apply when files are written,
    // where plain access() would test the real user.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// Updates go only into an app the user keeps, and can change, in an Applications folder.
bool location_allows(fs::path const& bundle)
{
    auto const home = home_folder();
    if (!home)
        return false;
    auto const parent = bundle.parent_path();
    if (!same_components(parent, "/Applications") && !same_components(parent, *home / "Applications"))
        return false;
    // The parent must be writable as well as the bundle, since replacing an entry in a folder
    // needs write permission on that folder.
    return writable(bundle) && writable(parent);
}

std::pair<std::string, bool> menu_state(PhaseKind kind)
{
    // The item is enabled only in Idle and Ready, the same two phases from which check() goes on.
    // There is no default case, so a compiler can warn when a new phase is not handled.
    switch (kind) {
    case PhaseKind::Idle:
        return { "Check for Updates\u2026", true };
    case PhaseKind::Checking:
        return { "Checking for Updates\u2026", false };
    case PhaseKind::Ready:
        return { "Restart to Update\u2026", true };
    case PhaseKind::Asking:
        return { "Restart to Update\u2026", false };
    case PhaseKind::Installing:
        return { "Installing Update\u2026", false };
    }
    return { off_text, false };
}

bool main_window_focused(framework::App const& app)
{
    auto const window = main_window(app);
    if (!window)
        return false;
    // A failed query counts as not focused, so an automatic check then shows no dialog.
    auto const focused = window->is_focused();
    return focused && *focused;
}

bool stoppable_sleep(std::stop_token const& stop, std::chrono::seconds duration)
{
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, duration, [] { return false; });
}

// One check on an update thread. The check's own steps end their failures in its failure
// paths; whatever else it throws ends here, with a diagnostic, and never ends the program.
void check_on_thread(framework::App const& app, bool manual)
{
    try {
        check(app, manual);
    } catch (...) {
        diag::print("update check failed: {}", error_of(std::current_exception()).detail);
    }
}

void run_schedule(framework::App const& app, Updates& updates, std::stop_token const& stop)
{
    if (!updates.environment.sleep(stop, first_delay))
        return;
    // Each check runs to its end, dialogs included, before the next sleep begins, so automatic
    // checks never overlap one another.
    do
        check_on_thread(app, false);
    while (!stop.stop_requested() && updates.environment.sleep(stop, tick));
}

} // namespace

// The facility is made from the members, because the parameters have been moved from by then. It
// also receives m_cancel, which is how stop() reaches its requests.
Updates::Updates(framework::App const& app, Feed feed_, fs::path bundle_, Environment environment_)
    : feed(std::move(feed_))
    , bundle(std::move(bundle_))
    , environment(std::move(environment_))
    , facility(environment.facility(app, feed, bundle, m_cancel))
{
}

void Updates::spawn(std::function<void(std::stop_token)> body)
{
    // Shared by the thread and its entry in m_threads, so the flag stays valid whichever of them
    // goes first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_threads_mutex);
    // Manual checks come and go; forget the threads that have ended.
    std::erase_if(m_threads, [](Owned& owned) { return owned.done->load(); });
    try {
        m_threads.push_back({ std::jthread([body = std::move(body), done](std::stop_token stop) {
                                 body(stop);
                                 // Set as the last step: erasing an entry joins its thread, and
                                 // with the flag set that join waits only for the thread to
                                 // return, not for a check.
                                 done->store(true);
                             }),
            done });
    } catch (std::system_error const& error) {
        diag::print("could not start an update thread: {}", error.what());
        std::abort();
    }
}

void Updates::stop()
{
    // The threads are moved out under the lock and joined without it, so a slow join holds up
    // nobody who needs the list. A second call finds the list empty.
    std::vector<Owned> threads;
    {
        std::lock_guard lock(m_threads_mutex);
        threads.swap(m_threads);
    }
    // Every thread is asked to stop before the first join, so they wind down together instead of
    // one after another.
    for (auto& owned : threads)
        owned.thread.request_stop();
    // Must come before the joins, which would otherwise wait for a running download to finish by
    // itself.
    m_cancel.cancel();
    threads.clear();  // joins
}

void start(framework::App const& app)
{
    start(app, default_environment());
}

void start(framework::App const& app, Environment environment)
{
    auto const settings = framework::updater::settings(app);
    auto channel = settings ? channel_of(*settings) : std::optional<url::URL>();
    auto bundle = channel ? bundle_of(environment.executable) : std::nullopt;
    // No state is registered on this path, which is what makes menu_chosen(), check() and stop()
    // do nothing later.
    if (!bundle) {
        set_menu(app, off_text, false);
        return;
    }
    if (!environment.sleep)
        environment.sleep = stoppable_sleep;
    app.manage<Updates>(app, Feed { std::move(*channel), std::string(app_config::architecture) }, std::move(*bundle),
        std::move(environment));
    auto& updates = app.state<Updates>();
    // The thread holds a reference to the managed state, so the state must outlive it; stop()
    // joins the thread. The app is captured by copy, as this call returns first.
    updates.spawn([app, &updates](std::stop_token stop) { run_schedule(app, updates, stop); });
}

void menu_chosen(framework::App const& app)
{
    auto* updates = app.try_state<Updates>();
    if (!updates)
        return;
    updates->spawn([app](std::stop_token) { check_on_thread(app, true); });
}

void stop(framework::App const& app)
{
    if (auto* updates = app.try_state<Updates>())
        updates->stop();
}

void check(framework::App const& app, bool manual)
{
    auto* found = app.try_state<Updates>();
    if (!found)
        return;
    auto& updates = *found;
    // Asked at every check, since permissions can change while the program runs. An automatic
    // check gives up silently; only a manual one explains.
    if (!location_allows(updates.bundle)) {
        if (manual)
            say(app, "Quenderly Can't Update Here",
                fmt::format("Move Quenderly to Applications. If this Mac manages the app for you, ask your "
                            "administrator to update it or reinstall from {}.",
                    app_config::download_page));
        return;
    }

    Phase before = Phase::idle();
    {
        std::unique_lock lock(updates.mutex);
        auto const kind = updates.state.phase.kind();
        // The update is already downloaded, so a click goes straight to the question without
        // asking the feed again.
        if (manual && kind == PhaseKind::Ready) {
            // offer_restart() locks the same mutex, so it has to be free before the call.
            lock.unlock();
            offer_restart(app, updates);
            return;
        }
        // In any other phase another thread is at work and will set the next phase itself.
        if (kind != PhaseKind::Idle && kind != PhaseKind::Ready)
            return;
        // The elapsed time is cut to whole seconds: after 21599.9 seconds it counts as 21599 and
        // the check is skipped, at 21600 it goes ahead.
        auto const now = updates.environment.now();
        auto const& last = updates.state.last_check;
        // A clock set back to before the last check lets the check go ahead.
        if (!manual && last && now >= *last
            && std::chrono::floor<std::chrono::seconds>(now - *last) < check_interval)
            return;
        // Stamped before the outcome is known, so a failed check also waits out the interval, and
        // a manual check postpones the next automatic one.
        updates.state.last_check = now;
        // The old phase may hold a downloaded update; it is kept here for the recheck while others
        // see Checking.
        before = std::exchange(updates.state.phase, Phase::checking());
    }
    refresh_menu(app, updates);

    auto const result
        = guarded([&] { return updates.facility->recheck(before, [&] { set_menu(app, downloading_text, false); }); });
    // Put back before the result is examined, so a failure cannot leave the phase at Checking, and
    // offer_restart() below can find Ready.
    set_phase(app, updates, std::move(before));

    if (!result) {
        diag::print("update check failed: {}", result.error().detail);
        if (manual)
            say(app, "Couldn't Get the Update", reinstall_text());
    } else if (*result) {
        // Without focus an automatic check stays quiet, and the menu item is left to offer the
        // restart.
        if (manual || main_window_focused(app))
            offer_restart(app, updates);
    } else if (manual) {
        tell(app);
    }
}

void offer_restart(framework::App const& app, Updates& updates)
{
    std::optional<Ready> ready;
    {
        std::lock_guard lock(updates.mutex);
        if (updates.state.phase.kind() != PhaseKind::Ready)
            return;
        // Taking the update and moving to Asking under one lock means a second caller finds no
        // Ready phase and returns, so the question is not shown twice at once.
        ready = updates.state.phase.take_ready();
        updates.state.phase = Phase::asking();
    }
    refresh_menu(app, updates);

    auto const answer = ask(app,
        { "Restart to Update?",
            fmt::format("Quenderly {} is ready. Restarting ends any local runs on this Mac.", ready->record.version),
            { "Restart to Update", "Later" } });
    // The answer is a button index: 0 restarts, 1 is "Later". No answer also differs from 0, so a
    // closed or failed dialog keeps the update for later.
    if (answer != 0) {
        set_phase(app, updates, Phase::ready(std::move(*ready)));
        return;
    }
    set_phase(app, updates, Phase::installing());
    if (auto installed = guarded([&] { return updates.facility->install(*ready); }); !installed) {
        // The downloaded update is not put back; it is dropped on return, and the next check
        // starts from Idle.
        set_phase(app, updates, Phase::idle());
        diag::print("update install failed: {}", installed.error().detail);
        say(app, "Couldn't Install the Update", reinstall_text());
        return;
    }
    // Must precede the restart, since the new process picks the page up at set-up. The phase stays
    // Installing, so no other check starts meanwhile.
    remember_page(app);
    app.restart(updates.bundle / app_config::package_name);
}

void tell(framework::App const& app)
{
    say(app, "Quenderly Is Up to Date", "You have the newest version on this update channel.");
}

std::optional<framework::Window> main_window(framework::App const& app)
{
    auto window = app.window("main");
    if (!window)
        return std::nullopt;
    auto const visible = window->is_visible();
    if (!visible || !*visible)
        return std::nullopt;
    return window;
}

void set_phase(framework::App const& app, Updates& updates, Phase phase)
{
    {
        // The inner scope frees the mutex before refresh_menu(), which locks it again.
        std::lock_guard lock(updates.mutex);
        updates.state.phase = std::move(phase);
    }
    refresh_menu(app, updates);
}

void refresh_menu(framework::App const& app, Updates& updates)
{
    PhaseKind kind;
    {
        std::lock_guard lock(updates.mutex);
        // Read afresh rather than passed in, so the menu shows the phase current at this moment
        // even if another thread has just changed it.
        kind = updates.state.phase.kind();
    }
    auto const [text, enabled] = menu_state(kind);
    set_menu(app, text, enabled);
}

void set_menu(framework::App const& app, std::string const& text, bool enabled)
{
    // A menu without the item changes nothing; errors of the menu are not the update's concern.
    try {
        (void)framework::set_menu_item_text(app, menu_id, text);
        (void)framework::set_menu_item_enabled(app, menu_id, enabled);
    } catch (...) {
        diag::print("could not change the update menu item: {}", error_of(std::current_exception()).detail);
    }
}

} // namespace quenderly::update
