// The update state on the headless backend: a scripted facility stands for the network, a clock
// and a sleep the test moves by hand; checks run on the update module's own threads and the
// test answers the dialogs as the user.
#include "update/update.h"
#include "update/updates.h"

#include <condition_variable>
#include <deque>
#include <set>
#include <future>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/headless/headless.h"
#include "framework/menu.h"
#include "support/files.h"
#include "support/pump.h"
#include "unit/framework/fixture.h"

namespace quenderly::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenderly::testing::pump_until;

// A page remember_page() accepts and take_page() gives back. Tests open the main window on it when
// they need a window for dialogs or a page to remember.
constexpr char const* dashboard = "https://web.acme.quenderly.com/projects/7?tab=runs";
// The braces are literal text that the configuration must contain: the same address ending in
// "latest" is refused in the configuration cases below.
constexpr char const* endpoint = "https://download.quenderly.com/desktop/stable/linux-x86_64/{{current_version}}";
// Both failure dialogs, for a check and for an install, carry this one message and differ in their
// titles.
constexpr char const* reinstall = "Check for updates again, or reinstall from quenderly.com/download.";

// A downloaded update as the facility would hand it over. The tests look at the version alone, so
// the other values only have to be there.
Ready ready_for(std::string const& version, std::string const& signature = "sig")
{
    return Ready { UpdateRecord { .version = version, .archive_url = "https://download.quenderly.com/x", .signature = signature,
                       .notes = {}, .pub_date = {} },
        "archive" };
}

// A step of the scripted facility: what one check or install does.
using CheckStep = std::function<Result<bool>(Phase&, std::function<void()> const&)>;
using InstallStep = std::function<Result<void>(Ready const&)>;

// Does what a successful download does, in that order: reports the download, which changes the
// menu text, then replaces the phase through the reference and returns true for a new update. The
// captures are copies because the step runs later on another thread, when the arguments are gone.
CheckStep offers(std::string version, std::string signature = "sig")
{
    return [=](Phase& before, std::function<void()> const& on_downloading) -> Result<bool> {
        on_downloading();
        before = Phase::ready(ready_for(version, signature));
        return true;
    };
}
// Resets the phase to idle as well as returning false, so an update that was ready is discarded.
CheckStep offers_nothing()
{
    return [](Phase& before, auto const&) -> Result<bool> {
        before = Phase::idle();
        return false;
    };
}
// Also returns false but leaves the phase as it was, so a ready update stays ready. That untouched
// phase is the whole difference from offers_nothing().
CheckStep offers_the_same()
{
    return [](Phase&, auto const&) -> Result<bool> { return false; };
}
// Leaves the phase alone like offers_the_same(), so a test can see that an update found earlier
// outlives the failure.
CheckStep fails(std::string message)
{
    return [=](Phase&, auto const&) -> Result<bool> { return fail(ErrorCode::Network, message); };
}

// Shared between the test, which queues steps and reads the counts, and the update threads, which
// take them; the mutex guards the queues and both counts. A step is used once, first in, first
// out.
struct Script {
    std::mutex mutex;
    std::deque<CheckStep> checks;
    std::deque<InstallStep> installs;
    int checked { 0 };
    int installed { 0 };
    // The cancellation the update module passed when it asked for a facility. A scripted step can
    // watch it to end early, as a real request would.
    net::Cancellation stop;
};

// Holds no script of its own: each instance works on the Script it is given, so however often the
// module asks for a facility, the queues and counts carry on.
class ScriptedFacility final : public Facility {
public:
    explicit ScriptedFacility(std::shared_ptr<Script> script)
        : m_script(std::move(script))
    {
    }
    Result<bool> recheck(Phase& before, std::function<void()> const& on_downloading) override
    {
        // next() has released the script's lock by the time the step runs. A step may therefore
        // block for long while the test still calls checked() or queues more steps.
        auto step = next(m_script->checks, m_script->checked);
        return step ? (*step)(before, on_downloading) : fail(ErrorCode::Internal, "no check scripted");
    }
    Result<void> install(Ready const& ready) override
    {
        auto step = next(m_script->installs, m_script->installed);
        return step ? (*step)(ready) : fail(ErrorCode::Internal, "no install scripted");
    }

private:
    // Counts the call and takes the next scripted step, if any.
    template<typename Step>
    std::optional<Step> next(std::deque<Step>& steps, int& calls)
    {
        // The count goes up before the queue is looked at, so a call with nothing scripted is
        // counted too and then fails with an Internal error.
        std::lock_guard lock(m_script->mutex);
        ++calls;
        if (steps.empty())
            return std::nullopt;
        // Moved out before pop_front(), which destroys the element in the queue.
        auto step = std::move(steps.front());
        steps.pop_front();
        return step;
    }

    std::shared_ptr<Script> m_script;
};

// The sleep between automatic checks: each one lasts until the test lets a tick pass.
struct Sleeper {
    std::mutex mutex;
    std::condition_variable_any changed;
    // The durations asked for, in order, including sleeps that have ended; sleeps() is its size.
    std::vector<std::chrono::seconds> asked;
    // Ids of the threads inside sleep(). An id stays here after wake() until its thread has really
    // run again.
    std::set<int> sleeping;
    // Ids told to wake. They are never removed, which is harmless to later sleeps because each
    // sleep takes a new id.
    std::set<int> woken;
    int next { 0 };

    // Returns true when the test woke the sleep and false when a stop was requested first.
    bool sleep(std::stop_token const& stop, std::chrono::seconds duration)
    {
        std::unique_lock lock(mutex);
        auto const id = next++;
        asked.push_back(duration);
        sleeping.insert(id);
        changed.notify_all();
        // This wait registers with the stop token, so a stop request ends it without a notify;
        // that overload is why the condition variable is the _any kind. It returns the predicate's
        // last value, hence false on a stop with no wake.
        auto const ended = changed.wait(lock, stop, [&] { return woken.contains(id); });
        sleeping.erase(id);
        changed.notify_all();
        return ended;
    }
    // Whether a thread sleeps and was not told to wake yet.
    bool asleep()
    {
        std::lock_guard lock(mutex);
        // A thread that was woken but has not run yet is still in sleeping, so it must not count.
        // After wake() with id 0 asleep, this is false until a sleep with id 1 begins, which is
        // what lets tick() tell the next sleep from the old one.
        return std::ranges::any_of(sleeping, [&](int id) { return !woken.contains(id); });
    }
    // Ends the sleeps under way.
    void wake()
    {
        std::lock_guard lock(mutex);
        // Marks just the ids asleep at this moment. A sleep that begins later has a new id and
        // waits for the next wake().
        woken.insert(sleeping.begin(), sleeping.end());
        changed.notify_all();
    }
    std::size_t sleeps()
    {
        std::lock_guard lock(mutex);
        return asked.size();
    }
};

// The update item as the user sees it, compared as a whole so that text and enabled state are
// checked at one moment.
struct Menu {
    std::string text;
    bool enabled;
    bool operator==(Menu const&) const = default;
};

// Lets a failed expectation print the item's text and state instead of raw bytes.
std::ostream& operator<<(std::ostream& out, Menu const& menu)
{
    return out << '"' << menu.text << "\" " << (menu.enabled ? "enabled" : "disabled");
}

// A menu with the one item these tests need. Its id "update" is what menu() searches for.
Result<framework::Menu> test_menu(framework::App const&)
{
    return framework::Menu { framework::MenuItem::submenu("quenderly", "Quenderly",
        { framework::MenuItem::custom("update", "Check for Updates\u2026") }) };
}

// Runs an app on the headless backend with HOME inside a temporary folder. The environment's
// functions use this object from the update threads, so the threads must be stopped, through
// finish(), before the members are destroyed. Tests may replace the app with made.emplace(), which
// destroys the old one first.
class Updating : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", home.c_str(), 1);
        // Only the folder is made; no executable is put in it, as the tests need just its path.
        fs::create_directories(bundle);
        made.emplace([](framework::Builder& b) { b.updater().menu(test_menu); }, &root.path(), adjust);
    }
    void TearDown() override
    {
        // Tests that stop the app themselves get here a second time, so quitting and stopping must
        // both bear being repeated, also when updates never started.
        finish();
        ::unsetenv("HOME");
    }

    // Ends the run as Quit does, then stops the update threads, as the program does.
    void finish()
    {
        // The loop has to handle the exit before the threads are stopped. The two tests that time
        // stop() repeat these steps by hand in the same order.
        app().exit(0);
        driver().pump();
        update::stop(app());
    }

    framework::App const& app() { return made->app(); }
    framework::headless::Driver& driver() { return made->driver(); }

    // The module's outside world, replaced by the test's clock, sleep and script. Without an
    // argument the executable lies in the bundle under the home Applications folder, where updates
    // are allowed.
    Environment environment(std::optional<fs::path> executable = std::nullopt)
    {
        Environment env;
        env.now = [this] {
            // Update threads read the clock while the test may be moving it with set_now().
            std::lock_guard lock(clock_mutex);
            return now;
        };
        env.sleep = [this](std::stop_token const& stop, std::chrono::seconds d) { return sleeper.sleep(stop, d); };
        env.facility = [script = script](framework::App const&, Feed const&, fs::path const&, net::Cancellation const& stop) {
            // Kept where a scripted step can reach it; the stopping test waits on it.
            script->stop = stop;
            return std::make_unique<ScriptedFacility>(script);
        };
        env.executable = executable ? *executable : bundle / "quenderly-shell";
        return env;
    }

    void start() { update::start(app(), environment()); }

    // Lets the update thread's sleep end; unless told not to, waits until it sleeps again, its
    // check done. The loop runs meanwhile, as checks ask the main thread about windows.
    enum class Then { Wait, Go };
    void tick(Then then = Then::Wait)
    {
        // wake() marks only sleeps under way, so waking before the thread sleeps would lose the
        // tick. A failed ASSERT here leaves tick() but not the test that called it.
        ASSERT_TRUE(pump_until([&] { return sleeper.asleep(); }));
        sleeper.wake();
        if (then == Then::Wait) {
            // True only once a new sleep has begun, since asleep() skips the one just woken. By
            // then the check has ended and what it logged or changed can be examined.
            ASSERT_TRUE(pump_until([&] { return sleeper.asleep(); }));
        }
    }
    void set_now(Clock::time_point at)
    {
        std::lock_guard lock(clock_mutex);
        now = at;
    }
    // Queue the step before whatever triggers the check; a check that finds the queue empty fails
    // with "no check scripted".
    void script_check(CheckStep step)
    {
        std::lock_guard lock(script->mutex);
        script->checks.push_back(std::move(step));
    }
    void script_install(InstallStep step)
    {
        std::lock_guard lock(script->mutex);
        script->installs.push_back(std::move(step));
    }
    int checked()
    {
        std::lock_guard lock(script->mutex);
        return script->checked;
    }

    // Pumps the loop before reading, so it must be called on the test's thread. If no item has the
    // id, it returns a value that no expectation matches, and the failure shows "(none)".
    Menu menu()
    {
        driver().pump();
        for (auto const& submenu : driver().menu())
            for (auto const& item : submenu.items)
                if (item.id == "update")
                    return { item.text, item.enabled };
        return { "(none)", false };
    }
    // Needs the Updates state, which exists only after a start() that turned updates on; tests of
    // the off case use try_state() instead. One install step calls this too, which works only if
    // the module does not hold this mutex while it installs.
    PhaseKind phase()
    {
        auto& updates = app().state<Updates>();
        std::lock_guard lock(updates.mutex);
        return updates.state.phase.kind();
    }

    // Waits for the next dialog and returns it; answer() then ends it as the user.
    framework::headless::ShownAlert next_alert()
    {
        // Alerts stay in the driver's list after they are answered, so with one answered the next
        // has come when the size reaches 2. Calling this again without answer() gives the same
        // dialog.
        EXPECT_TRUE(pump_until([&] { return driver().alerts().size() > answered; })) << "no dialog came";
        // EXPECT does not end the function, so without this the index below would run past the end
        // of the list.
        if (driver().alerts().size() <= answered)
            return {};
        return driver().alerts()[answered];
    }
    // Takes the position of the button, or no value for a dialog closed without one, and moves on
    // to the next alert.
    void answer(std::optional<std::size_t> button) { driver().answer_alert(answered++, button); }

    // A manual check from the menu item, until its thread has nothing left to do.
    void choose_item() { update::menu_chosen(app()); }
    // The condition is never true, so the loop runs for the full 100 ms. It gives something
    // unwanted, such as a second dialog, time to show up.
    void settle() { pump_until([] { return false; }, 100ms); }

    // Changes the configuration of the next app that is made. It is empty in SetUp(), so the first
    // app has the settings as they are.
    std::function<void(framework::context::Context&)> adjust;
    testing::TemporaryFolder root;
    // Built from root, and bundle from home, so these three must stay declared in this order.
    fs::path home = root.path() / "home";
    fs::path bundle = home / "Applications" / "Quenderly.app";
    std::optional<framework::testing::HeadlessApp> made;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    Sleeper sleeper;
    std::mutex clock_mutex;
    // Far enough from the epoch that a test can also move it back. Only set_now() writes it, on
    // the test's thread, which is why tests may read it without the lock.
    Clock::time_point now = Clock::time_point(std::chrono::hours(500000));
    // Index of the first alert not answered yet. Set it back to 0 when a new app is made, as the
    // new driver's list starts empty.
    std::size_t answered { 0 };
};

TEST_F(Updating, AreOnOnlyForASoundConfiguration)
{
    struct Case {
        char const* name;
        std::function<void(framework::context::UpdaterConfig&)> change;
        bool on;
    };
    auto const endpoints = [](std::vector<std::string> list) {
        return [list](framework::context::UpdaterConfig& c) { c.endpoints = list; };
    };
    // Each case that turns updates off departs from the sound settings in one respect, so a
    // failure points at one rule. "two endpoints" repeats a good address, which shows that the
    // count itself is refused.
    std::vector<Case> const cases {
        { "the build's own settings", [](auto&) {}, true },
        { "the staging channel", endpoints({ "https://download.quenderly.com/desktop/staging/linux-x86_64/{{current_version}}" }), true },
        { "two endpoints", endpoints({ endpoint, endpoint }), false },
        { "no endpoint", endpoints({}), false },
        { "a blank key", [](auto& c) { c.pubkey = " \t\n"; }, false },
        { "versions not signed", [](auto& c) { c.require_signed_version = false; }, false },
        { "downgrades allowed", [](auto& c) { c.allow_downgrades = true; }, false },
        { "another folder", endpoints({ "https://download.quenderly.com/desktop/beta/linux-x86_64/{{current_version}}" }), false },
        { "a port", endpoints({ "https://download.quenderly.com:8443/desktop/stable/linux-x86_64/{{current_version}}" }), false },
        { "a query", endpoints({ "https://download.quenderly.com/desktop/stable/linux-x86_64/{{current_version}}?x" }), false },
        { "another host", endpoints({ "https://example.com/desktop/stable/linux-x86_64/{{current_version}}" }), false },
        { "plain http", endpoints({ "http://download.quenderly.com/desktop/stable/linux-x86_64/{{current_version}}" }), false },
        { "the macOS platform", endpoints({ "https://download.quenderly.com/desktop/stable/darwin-aarch64/{{current_version}}" }), false },
        { "no version placeholder", endpoints({ "https://download.quenderly.com/desktop/stable/linux-x86_64/latest" }), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answered = 0;
        adjust = [&](framework::context::Context& context) { c.change(context.updater); };
        made.emplace([](framework::Builder& b) { b.updater().menu(test_menu); }, &root.path(), adjust);
        start();
        // The state's presence is the sign that start() turned updates on; there is no separate
        // flag to ask.
        EXPECT_EQ(app().try_state<Updates>() != nullptr, c.on);
        EXPECT_EQ(menu(), (c.on ? Menu { "Check for Updates\u2026", true } : Menu { "Updates Are Off in This Build", false }));
        update::menu_chosen(app());
        // On, the check answers with a dialog; off, there is nothing to wait for.
        if (c.on)
            next_alert();
        else
            settle();
        // No check is scripted, so with updates on the one dialog reports a failure. Only that a
        // dialog came matters here.
        EXPECT_EQ(driver().alerts().size(), c.on ? 1U : 0U);
        finish();
    }
}

TEST_F(Updating, AreOffOutsideAnAppBundleOrWithoutThePlugin)
{
    // The second path has a folder named just ".app", which does not count as a bundle.
    for (auto const& executable : { fs::path("/usr/bin/quenderly-shell"), fs::path("/opt/.app/quenderly-shell") }) {
        SCOPED_TRACE(executable);
        made.emplace([](framework::Builder& b) { b.updater().menu(test_menu); }, &root.path());
        update::start(app(), environment(executable));
        EXPECT_EQ(app().try_state<Updates>(), nullptr);
        EXPECT_EQ(menu(), (Menu { "Updates Are Off in This Build", false }));
        // No sleep was ever asked for, so no thread for automatic checks was started.
        EXPECT_EQ(sleeper.sleeps(), 0U);
    }
    // The executable is in the bundle again, but the builder never adds the updater, and that
    // alone turns updates off.
    made.emplace([](framework::Builder& b) { b.menu(test_menu); }, &root.path());
    start();
    EXPECT_EQ(app().try_state<Updates>(), nullptr);
    EXPECT_EQ(menu(), (Menu { "Updates Are Off in This Build", false }));
}

TEST_F(Updating, TheGateKeepsUpdatesToTheApplicationsFolders)
{
    struct Case {
        fs::path bundle;
        bool allowed;
    };
    // The bundle must lie directly in the home Applications folder. A subfolder, another letter
    // case and an Applications folder outside the home are refused. Updates are still on in those
    // cases: the item works, and the gate answers when a check is asked for.
    std::vector<Case> const cases {
        { home / "Applications" / "Quenderly.app", true },
        { home / "Applications" / "Tools" / "Quenderly.app", false },
        { home / "applications" / "Quenderly.app", false },
        { home / "Desktop" / "Quenderly.app", false },
        { root.path() / "Applications" / "Quenderly.app", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bundle);
        fs::create_directories(c.bundle);
        made.emplace([](framework::Builder& b) { b.updater().menu(test_menu); }, &root.path());
        answered = 0;
        update::start(app(), environment(c.bundle / "quenderly-shell"));
        script_check(offers_nothing());
        choose_item();
        auto const shown = next_alert();
        if (c.allowed) {
            EXPECT_EQ(shown.alert.title, "Quenderly Is Up to Date");
        } else {
            EXPECT_EQ(shown.alert.title, "Quenderly Can't Update Here");
            EXPECT_EQ(shown.alert.message,
                "Move Quenderly to Applications. If this Mac manages the app for you, ask your administrator to "
                "update it or reinstall from quenderly.com/download.");
            EXPECT_EQ(shown.alert.buttons, std::vector<std::string> { "OK" });
            // An automatic check says nothing and leaves the state alone.
            tick();
            settle();
            EXPECT_EQ(driver().alerts().size(), 1U);
            auto& updates = app().state<Updates>();
            std::lock_guard lock(updates.mutex);
            // The time of a refused check is not recorded, so it does not put off the next one by
            // six hours.
            EXPECT_FALSE(updates.state.last_check.has_value());
        }
        answer(0);
        finish();
        std::lock_guard lock(script->mutex);
        // A refused check never takes its scripted step, which would otherwise be left for the
        // next case.
        script->checks.clear();
    }
}

TEST_F(Updating, AutomaticChecksKeepSixHoursApartOnTheWallClock)
{
    start();
    auto const t0 = now;
    struct Step {
        char const* name;
        std::chrono::seconds at;  // from t0
        bool manual;
        bool checks;
    };
    // Six hours are 21600 s, counted from the last check of either kind. At 43200 the manual check
    // at 21700 is 21500 s old, so nothing is due; at 43300 it is exactly 21600 s old. The last
    // step lies before the previous check, and a clock set back counts as due instead of blocking
    // checks until it catches up.
    std::vector<Step> const steps {
        { "the first tick", 0s, false, true },
        { "a minute later", 60s, false, false },
        { "one second short of six hours", 21599s, false, false },
        { "six hours on", 21600s, false, true },
        { "a manual check soon after", 21700s, true, true },
        { "six hours after the first but not the manual one", 43200s, false, false },
        { "six hours after the manual one", 43300s, false, true },
        { "the clock set back", -100s, false, true },
    };
    int expected = 0;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        set_now(t0 + step.at);
        script_check(offers_the_same());
        if (step.manual) {
            choose_item();
            next_alert();
            answer(0);
            settle();
        } else {
            tick();
        }
        // Adds 1 for a step that should check, so the total after the last step is 5.
        expected += step.checks;
        EXPECT_EQ(checked(), expected);
        std::lock_guard lock(script->mutex);
        // A tick that was not due leaves its step in the queue; clearing it keeps one step for
        // each round.
        script->checks.clear();
    }
    std::lock_guard lock(sleeper.mutex);
    ASSERT_GE(sleeper.asked.size(), 3U);
    // The thread sleeps 30 s at first and then a minute, comparing the clock each time, instead of
    // sleeping six hours in one go. That is how it notices a clock that was moved.
    EXPECT_EQ(sleeper.asked[0], 30s);
    EXPECT_EQ(sleeper.asked[1], 60s);
}

TEST_F(Updating, AManualCheckOffersTheRestartAndLaterKeepsTheUpdate)
{
    made->open("main", dashboard);
    start();
    std::promise<void> release;
    // Shared because the step is stored in a std::function, which needs a copyable callable, and a
    // plain future cannot be copied.
    auto released = release.get_future().share();
    std::promise<void> entered;
    script_check([&, released](Phase& before, std::function<void()> const& on_downloading) -> Result<bool> {
        on_downloading();
        entered.set_value();
        released.wait();
        before = Phase::ready(ready_for("1.4.0"));
        return true;
    });
    choose_item();
    auto arrived = entered.get_future();
    // Polls with a zero wait so that the loop keeps running; blocking on the future would stop the
    // main thread, which checks may need.
    ASSERT_TRUE(pump_until([&] { return arrived.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(phase(), PhaseKind::Checking);
    EXPECT_EQ(menu(), (Menu { "Downloading Update\u2026", false }));
    // A second choice while checking does nothing.
    update::menu_chosen(app());
    settle();
    EXPECT_EQ(driver().alerts().size(), 0U);
    release.set_value();

    auto const shown = next_alert();
    EXPECT_EQ(shown.alert.title, "Restart to Update?");
    EXPECT_EQ(shown.alert.message, "Quenderly 1.4.0 is ready. Restarting ends any local runs on this Mac.");
    EXPECT_EQ(shown.alert.buttons, (std::vector<std::string> { "Restart to Update", "Later" }));
    EXPECT_EQ(shown.parent, std::optional<std::string>("main"));
    EXPECT_EQ(phase(), PhaseKind::Asking);
    EXPECT_EQ(menu(), (Menu { "Restart to Update\u2026", false }));
    answer(1);
    EXPECT_TRUE(pump_until([&] { return menu() == Menu { "Restart to Update\u2026", true }; }));
    EXPECT_EQ(phase(), PhaseKind::Ready);

    // Choosing the item again asks at once, without the network; closing the dialog is "Later".
    choose_item();
    EXPECT_EQ(next_alert().alert.title, "Restart to Update?");
    answer(std::nullopt);
    ASSERT_TRUE(pump_until([&] { return phase() == PhaseKind::Ready; }));
    // One check in all: neither the choice made during the download nor asking again for a ready
    // update reached the facility.
    EXPECT_EQ(checked(), 1);
    EXPECT_FALSE(app().restart_program().has_value());
}

TEST_F(Updating, ARestartInstallsRemembersThePageAndRestartsFromTheBundle)
{
    made->open("main", dashboard);
    start();
    script_check(offers("1.4.0"));
    // Carries the phase seen inside the install step out to the test, since that moment has passed
    // when the test can look.
    std::promise<PhaseKind> during;
    script_install([&](Ready const& ready) -> Result<void> {
        EXPECT_EQ(ready.record.version, "1.4.0");
        during.set_value(phase());
        return {};
    });
    choose_item();
    next_alert();
    answer(0);
    auto installing = during.get_future();
    // The restart is set after the install step has run, so the get() below finds its value and
    // does not block.
    ASSERT_TRUE(pump_until([&] { return app().restart_program().has_value(); }));
    EXPECT_EQ(installing.get(), PhaseKind::Installing);
    EXPECT_EQ(*app().restart_program(), bundle / "quenderly-shell");
    // The phase does not go back once the install succeeded, so nothing else can begin before the
    // restart.
    EXPECT_EQ(phase(), PhaseKind::Installing);
    EXPECT_EQ(testing::read_file(root.path() / "config" / "update-page"), dashboard);
}

TEST_F(Updating, FailuresAreToldAndKeepWhatWasReady)
{
    made->open("main", dashboard);
    start();
    script_check(offers("1.4.0"));
    choose_item();
    next_alert();
    answer(1);
    ASSERT_TRUE(pump_until([&] { return phase() == PhaseKind::Ready; }));

    // A failed automatic check keeps the ready update and shows nothing.
    ::testing::internal::CaptureStderr();
    // Seven hours pass the six-hour limit, so the next tick really checks.
    set_now(now + 7h);
    script_check(fails("the feed\nwas down"));
    tick();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "quenderly-shell: update check failed: the feed\nwas down\n");
    EXPECT_EQ(phase(), PhaseKind::Ready);
    EXPECT_EQ(driver().alerts().size(), 1U);  // automatic: no dialog

    // An install that fails discards the update and says so.
    ::testing::internal::CaptureStderr();
    script_install([](Ready const&) -> Result<void> { return fail(ErrorCode::Io, "disk full"); });
    choose_item();
    EXPECT_EQ(next_alert().alert.title, "Restart to Update?");
    answer(0);
    // The log line must be written before the dialog opens, because the captured output is read as
    // soon as the dialog is seen.
    auto const failed = next_alert();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.alert.title, "Couldn't Install the Update");
    EXPECT_EQ(failed.alert.message, reinstall);
    EXPECT_EQ(failed.alert.buttons, std::vector<std::string> { "OK" });
    EXPECT_EQ(err, "quenderly-shell: update install failed: disk full\n");
    answer(0);
    ASSERT_TRUE(pump_until([&] { return menu() == Menu { "Check for Updates\u2026", true }; }));
    EXPECT_EQ(phase(), PhaseKind::Idle);

    // A manual check that fails says so in a dialog too.
    ::testing::internal::CaptureStderr();
    script_check(fails("no route"));
    choose_item();
    auto const got = next_alert();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.alert.title, "Couldn't Get the Update");
    EXPECT_EQ(got.alert.message, reinstall);
    EXPECT_EQ(err, "quenderly-shell: update check failed: no route\n");
    answer(0);
}

TEST_F(Updating, AnExceptionEndsItsStepInTheFailurePathAndTheProgramGoesOn)
{
    made->open("main", dashboard);
    start();
    // Reports the download before throwing, so the exception arrives with the menu already changed
    // and the test can see that it is put back.
    auto const throws = [](Phase&, std::function<void()> const& on_downloading) -> Result<bool> {
        on_downloading();
        throw std::runtime_error("the temporary folder is gone");
    };

    // A manual check: told in the dialog, nothing ready.
    ::testing::internal::CaptureStderr();
    script_check(throws);
    choose_item();
    auto const got = next_alert();
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.alert.title, "Couldn't Get the Update");
    EXPECT_EQ(err, "quenderly-shell: update check failed: the temporary folder is gone\n");
    answer(0);
    ASSERT_TRUE(pump_until([&] { return menu() == Menu { "Check for Updates\u2026", true }; }));
    EXPECT_EQ(phase(), PhaseKind::Idle);

    // An automatic one keeps the update that was ready, and the schedule goes on.
    script_check(offers("1.4.0"));
    choose_item();
    next_alert();
    answer(1);
    ASSERT_TRUE(pump_until([&] { return phase() == PhaseKind::Ready; }));
    ::testing::internal::CaptureStderr();
    set_now(now + 7h);
    script_check(throws);
    tick();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "quenderly-shell: update check failed: the temporary folder is gone\n");
    EXPECT_EQ(phase(), PhaseKind::Ready);
    EXPECT_EQ(menu(), (Menu { "Restart to Update\u2026", true }));

    // An install: the update is dropped and the failure told.
    ::testing::internal::CaptureStderr();
    script_install([](Ready const&) -> Result<void> { throw std::bad_alloc(); });
    choose_item();
    EXPECT_EQ(next_alert().alert.title, "Restart to Update?");
    answer(0);
    auto const failed = next_alert();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.alert.title, "Couldn't Install the Update");
    // The text after the colon is the exception's what(), which for bad_alloc is this name in the
    // usual Linux standard library.
    EXPECT_EQ(err, "quenderly-shell: update install failed: std::bad_alloc\n");
    answer(0);
    ASSERT_TRUE(pump_until([&] { return menu() == Menu { "Check for Updates\u2026", true }; }));
    EXPECT_EQ(phase(), PhaseKind::Idle);
    EXPECT_FALSE(app().restart_program().has_value());
}

TEST_F(Updating, AutomaticChecksAskOnlyOverAFocusedMainWindow)
{
    made->open("main", dashboard);
    start();
    struct Case {
        char const* name;
        std::function<void()> arrange;
        bool asks;
    };
    // The cases run in order on one app and build on each other: the last needs the window that
    // the second made visible.
    std::vector<Case> const cases {
        { "hidden", [&] { (void)app().window("main")->hide(); }, false },
        { "visible, not focused", [&] {
             (void)app().window("main")->show();
             driver().set_focused("main", false);
         },
            false },
        { "visible and focused", [&] { driver().set_focused("main", true); }, true },
    };
    int version = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        driver().pump();
        set_now(now + 7h);
        // Gives 1.1.0, 1.2.0 and 1.3.0, so each case finds a version that was not offered before.
        script_check(offers(fmt::format("1.{}.0", version++)));
        auto const before = driver().alerts().size();
        // A check that asks holds its thread in the dialog; one that does not sleeps again first.
        tick(c.asks ? Then::Go : Then::Wait);
        if (c.asks)
            pump_until([&] { return driver().alerts().size() > before; });
        EXPECT_EQ(driver().alerts().size() > before, c.asks);
        if (c.asks) {
            answer(1);
            // The thread sleeps again only after it has dealt with the answer, so the phase read
            // next is settled.
            ASSERT_TRUE(pump_until([&] { return sleeper.asleep(); }));
        }
        EXPECT_EQ(phase(), PhaseKind::Ready);
        EXPECT_EQ(menu(), (Menu { "Restart to Update\u2026", true }));
    }
    // The same update found again is neither fetched nor offered again; none offered discards it.
    set_now(now + 7h);
    script_check(offers_the_same());
    tick();
    EXPECT_EQ(phase(), PhaseKind::Ready);
    set_now(now + 7h);
    script_check(offers_nothing());
    tick();
    EXPECT_EQ(phase(), PhaseKind::Idle);
    EXPECT_EQ(menu(), (Menu { "Check for Updates\u2026", true }));
}

TEST_F(Updating, NothingNewIsToldOnAManualCheckOnly)
{
    start();
    script_check(offers_nothing());
    choose_item();
    auto const shown = next_alert();
    EXPECT_EQ(shown.alert.title, "Quenderly Is Up to Date");
    EXPECT_EQ(shown.alert.message, "You have the newest version on this update channel.");
    EXPECT_EQ(shown.parent, std::nullopt);  // no main window
    answer(0);
    script_check(offers_nothing());
    tick();
    settle();
    EXPECT_EQ(driver().alerts().size(), 1U);
}

TEST_F(Updating, StoppingEndsAChecksWaitAndAnOpenDialog)
{
    start();
    // Stands for a request that would last forever: it ends only when the module cancels it, so
    // stop() returns soon only if it cancels as well as waits.
    script_check([this](Phase&, auto const&) -> Result<bool> {
        while (!script->stop.is_cancelled())
            std::this_thread::sleep_for(5ms);
        return fail(ErrorCode::Network, "the request was cancelled");
    });
    choose_item();
    // Stopping before the check has begun would not test the wait, so the count is awaited first.
    ASSERT_TRUE(pump_until([&] { return checked() == 1; }));
    script_check(offers_nothing());
    update::menu_chosen(app());  // finds the check running and ends
    app().exit(0);
    driver().pump();
    auto const started = std::chrono::steady_clock::now();
    update::stop(app());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(Updating, ADialogOpenAtQuitAnswersNone)
{
    start();
    script_check(offers("1.4.0"));
    choose_item();
    next_alert();
    app().exit(0);
    driver().pump();
    auto const started = std::chrono::steady_clock::now();
    update::stop(app());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // A dialog that ends without an answer counts as "Later": the update is kept, and nothing is
    // installed during the quit.
    EXPECT_EQ(phase(), PhaseKind::Ready);
}

// Uses the fixture for its app and folders but never calls start(), so remembering and taking the
// page must work without the update state.
class RememberedPage : public Updating { };

TEST_F(RememberedPage, IsTakenOnceAndOnlyWhenADashboard)
{
    struct Case {
        char const* name;
        std::string content;
        std::optional<std::string> page;
        bool removed;
    };
    // White space around the address is trimmed, and a page that is refused is still removed, so
    // it is not tried again. The byte 0xff cannot occur in UTF-8; in that case no page is returned
    // and the file stays.
    std::vector<Case> const cases {
        { "a dashboard page", dashboard, dashboard, true },
        { "with white space around", std::string(" \n") + dashboard + "\n", dashboard, true },
        { "the start screen", "quenderly://localhost/index.html", std::nullopt, true },
        { "another site", "https://example.com/", std::nullopt, true },
        { "not a URL", "just words", std::nullopt, true },
        { "empty", "", std::nullopt, true },
        { "not UTF-8 text", "https://web.acme.quenderly.com/\xff", std::nullopt, false },
    };
    auto const file = root.path() / "config" / "update-page";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(file, c.content);
        auto const page = update::take_page(app());
        EXPECT_EQ(page ? std::optional(page->serialize()) : std::nullopt, c.page);
        EXPECT_EQ(!fs::exists(file), c.removed);
    }
    // The last case leaves its file in place, so it is removed here to test the call with no file
    // at all.
    fs::remove(file);
    EXPECT_FALSE(update::take_page(app()).has_value());
}

TEST_F(RememberedPage, IsWrittenForADashboardOnly)
{
    auto const file = root.path() / "config" / "update-page";
    made->open("main", "quenderly://localhost/index.html");
    remember_page(app());
    EXPECT_FALSE(fs::exists(file));

    // Changes the page the main window shows, without opening a new window.
    driver().finish_load("main", dashboard);
    remember_page(app());
    EXPECT_EQ(testing::read_file(file), dashboard);

    // A folder where the file should go: the page is not remembered, and nothing is left behind.
    fs::remove(file);
    fs::create_directories(file / "blocked");
    ::testing::internal::CaptureStderr();
    remember_page(app());
    auto const err = ::testing::internal::GetCapturedStderr();
    // Only the start is compared, because the reason that follows comes from the system.
    EXPECT_TRUE(err.starts_with("quenderly-shell: could not remember the page before updating: ")) << err;
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(root.path() / "config"))
        names.insert(entry.path().filename());
    // The folder in the way is still the only entry, so no partly written file was left next to
    // it.
    EXPECT_EQ(names, std::set<std::string> { "update-page" });
}

} // namespace
} // namespace quenderly::update
