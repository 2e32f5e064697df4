/*
 * Checks what the application does when it starts and when run events reach it, all on the
 * headless backend. The start-up tests put files under the config folder or save state first, then
 * call start(), whose set-up chooses the page that main opens. Later events such as close, reopen,
 * resize and notification taps go in through driver(), and the results are read from the window
 * and webview state it records. A test that needs the app before set-up calls build() itself, and
 * start() then uses that app. The last tests call build_context directly and need no app.
 */
#include "lib/run.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include "framework/context/context.h"
#include "framework/headless/headless.h"
#include "lib/shell_window.h"
#include "lib/start_screen.h"
#include "lib/titlebar.h"
#include "shell_fixture.h"
#include "sign_in/state.h"
#include "url/url.h"

namespace quenderly::lib {
namespace {

using testing::ShellTest;

class StartUp : public ShellTest { };

TEST_F(StartUp, FirstLaunchOpensTheStartScreen)
{
    start();
    EXPECT_EQ(driver().webview(main_label).navigations, std::vector<std::string> { "quenderly://localhost/index.html" });
    EXPECT_EQ(zoom_level(app()), 1.0);
}

TEST_F(StartUp, LaterLaunchOpensTheLastVantrel)
{
    build();
    // The address has a path and a query, yet the launch below opens only the root of its origin,
    // so neither part survives being remembered.
    remember_origin(app(), *url::parse("https://web.acme.quenderly.space/agents/4?tab=runs"));
    start();
    EXPECT_EQ(driver().webview(main_label).navigations, std::vector<std::string> { "https://web.acme.quenderly.space/" });
}

TEST_F(StartUp, LastOriginThatIsNoDashboardOpensTheStartScreen)
{
    build();
    std::filesystem::create_directories(root() / "config");
    // The file is written by hand because the saved value must be one that names no dashboard. Its
    // content is checked on reading and then passed over.
    std::ofstream(root() / "config" / "last-origin") << "https://example.com/";
    start();
    EXPECT_EQ(driver().webview(main_label).navigations, std::vector<std::string> { "quenderly://localhost/index.html" });
}

TEST_F(StartUp, ThePageRememberedBeforeAnUpdateOpensFirstOnce)
{
    build();
    std::filesystem::create_directories(root() / "config");
    std::ofstream(root() / "config" / "last-origin") << "https://web.acme.quenderly.space/";
    // The two files name different hosts, so the page that opens shows which file won. Unlike
    // last-origin, this one keeps its path and query.
    std::ofstream(root() / "config" / "update-page") << "https://web.other.quenderly.space/runs/4?tab=log";
    start();
    EXPECT_EQ(driver().webview(main_label).navigations,
        std::vector<std::string> { "https://web.other.quenderly.space/runs/4?tab=log" });
    // Removing the file is what makes the page open only once. last-origin stays for later
    // launches.
    EXPECT_FALSE(std::filesystem::exists(root() / "config" / "update-page"));
    EXPECT_TRUE(std::filesystem::exists(root() / "config" / "last-origin"));
}

TEST_F(StartUp, UpdatesAreOffOutsideAnAppBundle)
{
    start();
    driver().pump();
    for (auto const& submenu : driver().menu())
        for (auto const& item : submenu.items)
            if (item.id == "update") {
                EXPECT_EQ(item.text, "Updates Are Off in This Build");
                EXPECT_FALSE(item.enabled);
            }
    // Choosing the item through the driver goes past its disabled state, so the handler itself
    // must also stay quiet.
    driver().choose_menu_item("update");
    driver().pump();
    EXPECT_TRUE(driver().alerts().empty());
}

TEST_F(StartUp, OnlyTheMainWindowGeometryIsKept)
{
    start();
    auto extra = driver().request_new_window(main_label, "about:blank");
    ASSERT_TRUE(extra.has_value());
    driver().resize(main_label, { 1000, 700 });
    // Both windows are resized, so both have a geometry that could be saved. Only the label main
    // may reach the file.
    driver().resize(extra->label(), { 900, 600 });
    driver().close_window(extra->label());
    driver().pump();
    std::ifstream file(root() / "config" / "window-state.json");
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    auto saved = nlohmann::json::parse(text.str());
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved.contains("main"));
}

TEST_F(StartUp, ClosingMainOnlyHidesIt)
{
    start();
    // The list is copied before the close and compared afterwards. An added entry would mean that
    // hiding had reloaded the page.
    auto navigations = driver().webview(main_label).navigations;
    driver().close_window(main_label);
    ASSERT_TRUE(app().window(main_label).has_value());
    EXPECT_FALSE(driver().window(main_label).visible);
    EXPECT_EQ(driver().webview(main_label).navigations, navigations) << "the page stays as it was";

    auto extra = driver().request_new_window(main_label, "about:blank");
    ASSERT_TRUE(extra.has_value());
    // Any hiding on close is for main alone: this window must be gone from the app, not just
    // invisible.
    driver().close_window(extra->label());
    EXPECT_FALSE(app().window(extra->label()).has_value());
}

TEST_F(StartUp, ReopenShowsMainOnlyWhenNoWindowIsVisible)
{
    start();
    driver().close_window(main_label);
    driver().reopen();
    auto state = driver().window(main_label);
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.focused);

    // With a window on screen, reopening leaves the windows as they are.
    (void)app().window(main_label)->minimize();
    // A minimized window still counts as being on screen here, so main must stay minimized.
    driver().reopen();
    EXPECT_TRUE(driver().window(main_label).minimized);
}

TEST_F(StartUp, NotificationTapShowsMain)
{
    start();
    driver().close_window(main_label);
    // The action must match exactly: other case, a trailing space, another word and an empty
    // string all leave main hidden.
    for (auto const* action : { "TAP", "tap ", "open", "" }) {
        SCOPED_TRACE(action);
        driver().notification_action(action);
        EXPECT_FALSE(driver().window(main_label).visible);
    }
    driver().notification_action("tap");
    EXPECT_TRUE(driver().window(main_label).visible);
    EXPECT_TRUE(driver().window(main_label).focused);
}

TEST_F(StartUp, ResizeLaysOutButtonsAndMarksAgain)
{
    start();
    auto extra = driver().request_new_window(main_label, "about:blank");
    ASSERT_TRUE(extra.has_value());
    // The zoom is changed in the state only, with no page load, so the script expected below must
    // take 1.15 from the state when the resize is handled.
    app().state<Zoom>().update([](double) { return 1.15; });
    for (auto const& label : { std::string(main_label), extra->label() }) {
        SCOPED_TRACE(label);
        (void)app().window(label)->place_window_buttons({ { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 } });
        // The buttons were just put at 1 to 4, so a close button at x = 20 proves that this resize
        // laid them out again.
        driver().resize(label, { 1000, 700 });
        EXPECT_EQ(driver().window(label).buttons->close.x, 20);
        EXPECT_EQ(driver().webview(label).scripts.back(), titlebar_script(FullScreen::No, 1.15));
    }
}

TEST_F(StartUp, SetUpFailsWithoutTheNotificationPlugin)
{
    framework::Builder builder;
    // Everything but the notification plugin is registered here, so set_up gets as far as looking
    // for it and fails there.
    builder.opener().manage<sign_in::SignIn>().manage<AskedFor>().setup(set_up).paths(testing::paths_under(root()));
    auto app = builder.build(framework::context::build(), framework::headless::backend());
    ASSERT_TRUE(app.has_value());
    framework::headless::Driver driver(*app);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(driver.start(on_run_event).has_value());
    std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "quenderly-shell: Failed to setup app: the notification plugin is not registered\n");
}

TEST(BuildContext, RunsOnAThreadWithAnEightMebibyteStack)
{
    std::size_t stack_size = 0;
    bool on_other_thread = false;
    pthread_t caller = pthread_self();
    // The callback measures the thread it runs on and writes to the locals above. If the
    // attributes cannot be read, stack_size stays 0 and the last check fails.
    auto context = build_context([&] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &stack_size);
            pthread_attr_destroy(&attributes);
        }
        on_other_thread = !pthread_equal(caller, pthread_self());
        return framework::context::build();
    });
    ASSERT_TRUE(context.has_value()) << context.error().detail;
    EXPECT_EQ(context->package.name, "Quenderly");
    EXPECT_TRUE(on_other_thread);
    EXPECT_GE(stack_size, 8u * 1024 * 1024);
}

TEST(BuildContext, AnAbnormalEndIsOneSentence)
{
    // The return type is spelled out because a body that only throws would be deduced as void. The
    // exception must come back as an error value, with its text after the colon.
    auto context = build_context([]() -> framework::context::Context { throw std::runtime_error("no memory left"); });
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().detail, "the generated context failed while it was being created: no memory left");
}

} // namespace
} // namespace quenderly::lib
