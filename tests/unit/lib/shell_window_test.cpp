/*
 * Checks how the shell's windows treat navigation, new windows, page loads, titles, permissions
 * and downloads, and how main is brought back. Most tests start the app through the fixture, send
 * one request through driver(), and compare the answer with what the driver recorded: opened
 * browser addresses, navigations, scripts and window state. Some effects arrive from other
 * threads, so those tests wait with pump_until before reading them. The Zoom and AskedFor states
 * are read or set directly through app(). The UnusedPath tests need no app and call unused_path on
 * a temporary folder.
 */
#include "lib/shell_window.h"

#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "framework/headless/headless.h"
#include "lib/start_screen.h"
#include "lib/titlebar.h"
#include "policy/policy.h"
#include "shell_fixture.h"
#include "url/url.h"

namespace quenderly::lib {
namespace {

using framework::NavigationDecision;
using framework::PermissionDecision;
using framework::PermissionKind;
using testing::ShellTest;

constexpr char dashboard[] = "https://web.acme.quenderly.space/";
constexpr char start_screen[] = "quenderly://localhost/index.html";

url::URL parsed(std::string_view text)
{
    auto url = url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

// Where the start screen's chooser shows this origin.
std::string chooser_for(std::string_view origin_root)
{
    // The origin travels in the query as a form field named open. Building it with the form
    // encoder spares the tests from spelling out the escaped address.
    std::vector<std::pair<std::string, std::string>> pair { { "open", std::string(origin_root) } };
    return policy::start_screen_url(url::serialize_form(pair)).serialize();
}

bool contains(std::vector<std::string> const& list, std::string_view item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

void touch(std::filesystem::path const& path)
{
    std::ofstream(path) << "taken";
}

class ShellWindow : public ShellTest {
protected:
    // An extra window made the way a built-in page's link makes one.
    std::string open_extra_window()
    {
        auto window = driver().request_new_window(main_label, std::string(start_screen) + "?choose");
        EXPECT_TRUE(window.has_value());
        // On failure the caller gets an empty label, and the expectation above has already marked
        // the test as failed.
        return window ? window->label() : std::string();
    }
};

TEST_F(ShellWindow, MainWindowHasTheShellSettings)
{
    start();
    auto window = driver().window(main_label);
    EXPECT_EQ(window.title, "Quenderly");
    EXPECT_EQ(window.size.width, 1280);
    EXPECT_EQ(window.size.height, 820);
    ASSERT_TRUE(window.min_size.has_value());
    EXPECT_EQ(window.min_size->width, 768);
    EXPECT_EQ(window.min_size->height, 560);
    EXPECT_EQ(window.title_bar, framework::TitleBar::Overlay);
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.buttons.has_value());

    auto webview = driver().webview(main_label);
    ASSERT_TRUE(webview.background.has_value());
    // The webview must be fully transparent, with alpha 0 and no colour left in the other
    // channels.
    EXPECT_EQ(webview.background->alpha, 0);
    EXPECT_EQ(webview.background->red + webview.background->green + webview.background->blue, 0);
    // The order counts as well as the number, since the two scripts are compared by index below.
    ASSERT_EQ(webview.init_scripts.size(), 2u);
    EXPECT_EQ(webview.init_scripts[0], R"js((() => {
  if (window.top !== window) return;
  document.documentElement?.setAttribute("data-desktop-app", "");
  document.documentElement?.setAttribute("data-desktop-titlebar", "");
})();)js");
    // The listener runs in the capture phase and stops the event, so the page's own handlers
    // further along cannot take the click. location.assign then makes it a real navigation, which
    // the shell can decide on. The pattern matches /login and /login/sso but not /loginx, and
    // clicks with a modifier key, another target or a download attribute are left to the page. The
    // first line keeps the script out of frames.
    EXPECT_EQ(webview.init_scripts[1], R"js((() => {
  if (window.top !== window) return;
  document.addEventListener("click", (event) => {
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link || (link.target && link.target !== "_self") || link.hasAttribute("download")) return;
    const url = new URL(link.href, location.href);
    if (url.origin !== location.origin || !/^\/login(\/|$)/.test(url.pathname)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    location.assign(url.href);
  }, true);
})();)js");
}

// One request and its expected outcome. The decision and to_browser are separate because a
// cancelled navigation does not always reach the browser. Cases that leave out started_by stand
// for something the user did.
struct NavigationCase {
    std::string_view name;
    bool in_main;
    std::string url;
    NavigationDecision decision;
    bool to_browser;
    framework::StartedBy started_by { framework::StartedBy::User };
};

TEST_F(ShellWindow, NavigationFollowsThePolicy)
{
    start();
    std::string extra = open_extra_window();
    std::string const login = std::string(dashboard) + "login";
    NavigationCase const cases[] = {
        { "dashboard page", true, std::string(dashboard) + "agents?x=1", NavigationDecision::Allow, false },
        { "dashboard in an extra window", false, std::string(dashboard) + "agents", NavigationDecision::Allow, false },
        { "built-in page", true, std::string(start_screen) + "?choose", NavigationDecision::Allow, false },
        { "blank page", false, "about:blank", NavigationDecision::Allow, false },
        { "login in an extra window", false, login, NavigationDecision::Cancel, true },
        { "login asked again", true, login + "?again=1", NavigationDecision::Cancel, true },
        { "below login", true, login + "/sso", NavigationDecision::Cancel, true },
        { "other site", true, "https://example.com/docs", NavigationDecision::Cancel, true },
        { "plain http dashboard host", false, "http://web.acme.quenderly.space/", NavigationDecision::Cancel, true },
        // A page, or a frame in it, may move within the window by itself, but never launch the
        // browser or another program without the user.
        { "dashboard page by the page", true, std::string(dashboard) + "agents", NavigationDecision::Allow, false,
            framework::StartedBy::Page },
        { "other site by the page", true, "https://example.com/docs", NavigationDecision::Cancel, false,
            framework::StartedBy::Page },
        { "another program's scheme by the page", true, "someapp://launch?x=1", NavigationDecision::Cancel, false,
            framework::StartedBy::Page },
        { "another program's scheme clicked", true, "someapp://launch?x=1", NavigationDecision::Cancel, true },
        { "login in an extra window by the page", false, login, NavigationDecision::Cancel, false, framework::StartedBy::Page },
        { "loopback alias of the built-in pages", true, "http://quenderly.localhost:8089/", NavigationDecision::Cancel, false,
            framework::StartedBy::Page },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The opened addresses pile up over the whole loop, so each case compares against the
        // count from just before its own request.
        auto opened_before = driver().opened_urls().size();
        EXPECT_EQ(driver().navigate_from_page(c.in_main ? main_label : extra, c.url, c.started_by), c.decision);
        auto opened = driver().opened_urls();
        if (c.to_browser) {
            ASSERT_EQ(opened.size(), opened_before + 1);
            EXPECT_EQ(opened.back(), c.url);
        } else {
            EXPECT_EQ(opened.size(), opened_before);
        }
    }
}

TEST_F(ShellWindow, LoginInMainShowsTheStartScreenInstead)
{
    start();
    std::string const login = std::string(dashboard) + "login";
    // Each case brings main into a state with arrange and then asks for the same sign-in page, so
    // only the state and the starter differ.
    struct Case {
        std::string name;
        std::function<void()> arrange;  // what the main window shows or loads
        framework::StartedBy started_by;
    };
    Case const cases[] = {
        // The dashboard sends itself there: a link the user clicked, or its own script.
        { "from the dashboard", [&] { driver().finish_load(main_label, std::string(dashboard) + "agents"); }, framework::StartedBy::User },
        { "by the dashboard's script", [&] { driver().finish_load(main_label, dashboard); }, framework::StartedBy::Page },
        // The start screen opened the dashboard, whose server answers with its sign-in page.
        { "redirect of the dashboard being opened", [&] {
             driver().finish_load(main_label, std::string(start_screen) + "?choose");
             // This load is started but not finished, so the sign-in request arrives while the
             // dashboard is still being opened and main still shows the start screen.
             ASSERT_TRUE(app().webview(main_label)->navigate(dashboard).has_value());
         }, framework::StartedBy::Page },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Counted after arrange(), because the last case adds a navigation of its own there.
        auto navigations = driver().webview(main_label).navigations.size();
        EXPECT_EQ(driver().navigate_from_page(main_label, login, c.started_by), NavigationDecision::Cancel);
        // The start screen arrives from the sign-in thread; the hook did not wait for it.
        auto chooser = chooser_for(dashboard);
        // Both conditions are needed. The chooser address is the same in each case, so the entry
        // from the case before could satisfy the comparison by itself; the larger count shows that
        // a new one arrived.
        EXPECT_TRUE(testing::pump_until([&] {
            auto const& now = driver().webview(main_label).navigations;
            return now.size() > navigations && now.back() == chooser;
        }));
    }
    // Even the sign-in link the user clicked must not reach the browser when main can show the
    // start screen for it.
    EXPECT_TRUE(driver().opened_urls().empty());
}

TEST_F(ShellWindow, OnlyTheTopFrameSendsTheMainWindowToItsSignIn)
{
    start();
    std::string const login = std::string(dashboard) + "login";
    driver().finish_load(main_label, std::string(dashboard) + "agents");
    auto const navigations = driver().webview(main_label).navigations.size();
    // Pumps before comparing, so that a navigation already queued for main is counted and not
    // missed.
    auto navigated = [&] {
        driver().pump();
        return driver().webview(main_label).navigations.size() != navigations;
    };

    // Before the page answers, the webview cannot say which frame asks: the hook waits to know.
    EXPECT_EQ(driver().navigate_from_page(main_label, login, framework::StartedBy::Page, framework::Frame::Unknown),
        NavigationDecision::AskWhenFrameKnown);
    // A frame of the dashboard, sandboxed or of its own origin, loading the dashboard's sign-in
    // page: cancelled like any sign-in page in another window, the user's click to the browser.
    EXPECT_EQ(driver().navigate_from_page(main_label, login, framework::StartedBy::Page, framework::Frame::Child),
        NavigationDecision::Cancel);
    EXPECT_TRUE(driver().opened_urls().empty());
    EXPECT_EQ(driver().navigate_from_page(main_label, login, framework::StartedBy::User, framework::Frame::Child),
        NavigationDecision::Cancel);
    // The exact list shows that only the user's click opened the browser and that the two requests
    // made by the page added nothing.
    EXPECT_EQ(driver().opened_urls(), std::vector<std::string> { login });
    // Checked before the top frame asks, so the chooser awaited below can only come from that last
    // request.
    EXPECT_FALSE(navigated());
    EXPECT_EQ(driver().webview(main_label).url, std::string(dashboard) + "agents");

    // The page's own navigation does.
    EXPECT_EQ(driver().navigate_from_page(main_label, login, framework::StartedBy::Page, framework::Frame::Top),
        NavigationDecision::Cancel);
    auto chooser = chooser_for(dashboard);
    EXPECT_TRUE(testing::pump_until([&] { return driver().webview(main_label).navigations.back() == chooser; }));
}

TEST_F(ShellWindow, AFrameCannotSendTheMainWindowToASignIn)
{
    start();
    // A hidden frame of the dashboard, or of a built-in page, loads another Vantrel's sign-in.
    std::string const other_login = "https://web.other.quenderly.space/login";
    // None of these pages belongs to the Vantrel whose sign-in is requested. That is the
    // difference from the tests above, where the sign-in page is on the dashboard that main shows
    // or is opening.
    for (auto const& shown : { std::string(dashboard), std::string(start_screen) + "?choose", std::string("about:blank") }) {
        SCOPED_TRACE(shown);
        driver().finish_load(main_label, shown);
        auto navigations = driver().webview(main_label).navigations.size();
        EXPECT_EQ(driver().navigate_from_page(main_label, other_login, framework::StartedBy::Page), NavigationDecision::Cancel);
        // Here even a request started by the user ends with the cancellation: the check after the
        // loop finds no opened address.
        EXPECT_EQ(driver().navigate_from_page(main_label, other_login, framework::StartedBy::User), NavigationDecision::Cancel);
        // Nor does its request leave while the frame is unknown: no page of that sign-in to wait for.
        EXPECT_EQ(driver().navigate_from_page(main_label, other_login, framework::StartedBy::Page, framework::Frame::Unknown),
            NavigationDecision::Cancel);
        // Gives a queued navigation the chance to run, so that the unchanged count below means
        // something.
        driver().pump();
        EXPECT_EQ(driver().webview(main_label).navigations.size(), navigations);
        EXPECT_EQ(driver().webview(main_label).url, shown);
    }
    // A refused sign-in must leave no selection behind either, or main would seem to have been
    // asked for that address.
    EXPECT_FALSE(app().state<AskedFor>().selection().has_value());
    EXPECT_TRUE(driver().opened_urls().empty());
}

TEST_F(ShellWindow, BrowserFailureIsReportedAndTheNavigationStaysCancelled)
{
    start();
    // Makes each attempt to open an address fail with this text, which must turn up at the end of
    // the message on stderr.
    driver().set_opener_failure("no handler for https");
    ::testing::internal::CaptureStderr();
    auto decision = driver().navigate_from_page(main_label, "https://example.com/a");
    std::string error = ::testing::internal::GetCapturedStderr();
    // A failing browser must not turn into loading the site in the window.
    EXPECT_EQ(decision, NavigationDecision::Cancel);
    EXPECT_EQ(error, "quenderly-shell: could not open https://example.com/a in the browser: no handler for https\n");
}

TEST_F(ShellWindow, NewWindowsAreNumberedInOrder)
{
    start();
    // The fixture sets the counter back to 1 before each test, which is why exact labels can be
    // expected.
    EXPECT_EQ(open_extra_window(), "window-1");
    EXPECT_EQ(open_extra_window(), "window-2");

    // A dashboard page gets its window from a thread of its own, with the next number.
    std::string const page = std::string(dashboard) + "chats/7";
    // No window is returned to the request itself, although one is made soon after. Its page is
    // then loaded by a navigation of its own.
    EXPECT_FALSE(driver().request_new_window(main_label, page).has_value());
    // Waiting here also fixes the order: number 3 is taken before the next window asks for one.
    // The assertion protects the lines below, which look the window up by label.
    ASSERT_TRUE(testing::pump_until([&] { return app().window("window-3").has_value(); }));
    EXPECT_TRUE(contains(driver().webview("window-3").navigations, page));
    EXPECT_TRUE(driver().window("window-3").buttons.has_value());
    EXPECT_TRUE(driver().webview("window-3").background.has_value());

    EXPECT_EQ(open_extra_window(), "window-4");
}

TEST_F(ShellWindow, NewWindowOnABuiltInPageIsAShellWindow)
{
    start();
    auto window = driver().request_new_window(main_label, "blob:quenderly://localhost/1f2e");
    ASSERT_TRUE(window.has_value());
    auto state = driver().window(window->label());
    EXPECT_EQ(state.title_bar, framework::TitleBar::Overlay);
    EXPECT_TRUE(state.buttons.has_value());
    EXPECT_EQ(driver().webview(window->label()).init_scripts.size(), 2u);
    ASSERT_TRUE(driver().webview(window->label()).background.has_value());
    EXPECT_EQ(driver().webview(window->label()).background->alpha, 0);
}

TEST_F(ShellWindow, NewWindowOnAnotherSiteOpensTheBrowserInstead)
{
    start();
    auto windows_before = app().windows().size();
    EXPECT_FALSE(driver().request_new_window(main_label, "https://example.com/").has_value());
    // The sign-in page is on the dashboard's host but is treated like another site: no window, and
    // the browser opens it.
    EXPECT_FALSE(driver().request_new_window(main_label, std::string(dashboard) + "login?again=1").has_value());
    EXPECT_FALSE(driver().request_new_window(main_label, "").has_value()) << "no address, no browser";
    driver().pump();
    EXPECT_EQ(app().windows().size(), windows_before);
    EXPECT_EQ(driver().opened_urls(),
        (std::vector<std::string> { "https://example.com/", std::string(dashboard) + "login?again=1" }));
    // Refused requests must not use up a number, or the labels of later windows would have gaps.
    EXPECT_EQ(NEXT_WINDOW.load(), 1u) << "no number taken";
}

TEST_F(ShellWindow, APageOpensNoWindowAndNoBrowserByItself)
{
    start();
    auto windows_before = app().windows().size();
    // When the user asks, the first three addresses get a window and example.com goes to the
    // browser, as other tests here show. Started by the page, none of them has any effect.
    for (auto const& url : { std::string("about:blank"), std::string(start_screen) + "?choose", std::string(dashboard) + "chats/7",
             std::string("https://example.com/"), std::string("someapp:launch") }) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(driver().request_new_window(main_label, url, framework::StartedBy::Page).has_value());
    }
    driver().pump();
    EXPECT_EQ(app().windows().size(), windows_before);
    EXPECT_TRUE(driver().opened_urls().empty());
    EXPECT_EQ(NEXT_WINDOW.load(), 1u) << "no number taken";
}

TEST_F(ShellWindow, NewWindowThatCannotBeMadeIsDenied)
{
    start();
    // A window that already holds the next label makes the new one fail.
    ASSERT_TRUE(shell_window("window-1", framework::Page::url("about:blank")).build(app()).has_value());
    ::testing::internal::CaptureStderr();
    // Calling shell_window with a label of its own did not move the counter, so this request takes
    // number 1 and meets the window made above.
    auto window = driver().request_new_window(main_label, "about:blank");
    std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(window.has_value());
    EXPECT_TRUE(error.starts_with("quenderly-shell: could not open a window for about:blank: ")) << error;
    EXPECT_TRUE(error.ends_with("\n"));

    ::testing::internal::CaptureStderr();
    // The failed request has used up number 1 and does not give it back, so the next free label is
    // window-2.
    open_app_window(app(), "https://web.acme.quenderly.space/x");  // takes window-2, which is free
    ASSERT_TRUE(shell_window("window-3", framework::Page::url("about:blank")).build(app()).has_value());
    open_app_window(app(), "https://web.acme.quenderly.space/y");  // window-3 is taken
    // One capture covers both calls. As the first succeeds, the output must begin with the message
    // of the second, which is how open_app_window reports a failure.
    error = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(app().window("window-2").has_value());
    EXPECT_TRUE(error.starts_with("quenderly-shell: could not open a window: ")) << error;
}

TEST_F(ShellWindow, EveryPageLoadAppliesZoomMinimumWidthButtonsAndMarks)
{
    start();
    std::string extra = open_extra_window();
    struct ZoomCase {
        double zoom;
        double min_width;
    };
    // The minimum width follows the zoom: 768 * 2.0 = 1536 and 768 * 0.75 = 576. At 0.5 the
    // product would be 384, yet 432 is expected, so the width stops shrinking before that. The
    // minimum height stays at 560 throughout. Neighbouring cases use different zooms, so a value
    // left from the case before cannot pass.
    ZoomCase const cases[] = { { 0.5, 432 }, { 2.0, 1536 }, { 0.75, 576 }, { 1.0, 768 } };
    for (auto const& c : cases) {
        for (auto const& label : { std::string(main_label), extra }) {
            // Started and finished loads must both apply everything. The buttons are moved to
            // wrong places before each load, so x = 20 can only come from the load being tested.
            for (bool finished : { false, true }) {
                SCOPED_TRACE(label + (finished ? " finished at " : " started at ") + std::to_string(c.zoom));
                // Only the state changes here. The webview's own zoom, checked below, must be
                // brought in line by the load.
                app().state<Zoom>().update([&](double) { return c.zoom; });
                (void)app().window(label)->place_window_buttons({ { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 } });
                if (finished)
                    driver().finish_load(label, std::string(start_screen));
                else
                    driver().start_load(label, std::string(start_screen));
                EXPECT_EQ(driver().webview(label).zoom, c.zoom);
                auto window = driver().window(label);
                EXPECT_EQ(window.min_size->width, c.min_width);
                EXPECT_EQ(window.min_size->height, 560);
                EXPECT_EQ(window.buttons->close.x, 20);
                EXPECT_EQ(driver().webview(label).scripts.back(), titlebar_script(FullScreen::No, c.zoom));
            }
        }
    }
}

TEST_F(ShellWindow, FinishedDashboardInMainClearsTheSelectionAndRemembersIt)
{
    start();
    auto& asked_for = app().state<AskedFor>();
    asked_for.set(Selection { Selection::Kind::Opening, parsed(dashboard) });
    driver().start_load(main_label, std::string(dashboard) + "agents");
    EXPECT_TRUE(asked_for.selection().has_value()) << "a started load keeps the selection";

    // Set again so that this half does not depend on what the started load did.
    asked_for.set(Selection { Selection::Kind::Opening, parsed(dashboard) });
    driver().finish_load(main_label, std::string(dashboard) + "agents");
    EXPECT_FALSE(asked_for.selection().has_value());
    auto last = last_origin(app());
    ASSERT_TRUE(last.has_value());
    // The page that loaded was /agents, but only the root of its origin is remembered.
    EXPECT_EQ(last->serialize(), dashboard);
}

TEST_F(ShellWindow, OtherFinishedLoadsLeaveSelectionAndLastOrigin)
{
    start();
    std::string extra = open_extra_window();
    auto& asked_for = app().state<AskedFor>();
    struct LoadCase {
        std::string label;
        std::string url;
    };
    // Clearing the selection and saving the origin need two things at once: the load is in main,
    // and the page is a dashboard page other than sign-in. The first four cases fail on the page,
    // the last on the window.
    LoadCase const cases[] = {
        { main_label, std::string(start_screen) + "?choose" },
        { main_label, "about:blank" },
        { main_label, std::string(dashboard) + "login?again=1" },
        { main_label, "https://example.com/" },
        { extra, std::string(dashboard) + "agents" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label + " " + c.url);
        // The selection is put back for each case, so one that wrongly clears it cannot affect the
        // next.
        asked_for.set(Selection { Selection::Kind::Opening, parsed(dashboard) });
        driver().finish_load(c.label, c.url);
        EXPECT_TRUE(asked_for.selection().has_value());
        EXPECT_FALSE(last_origin(app()).has_value());
    }
}

TEST_F(ShellWindow, TitleHookSetsTheWindowTitle)
{
    start();
    driver().set_title(main_label, "Agents · Acme");
    EXPECT_EQ(driver().window(main_label).title, "Agents · Acme");
    // A title of nothing but white space counts as no title, and the window falls back to the
    // application's name.
    driver().set_title(main_label, " \t ");
    EXPECT_EQ(driver().window(main_label).title, "Quenderly");
}

struct PermissionCase {
    std::string_view page;
    PermissionKind kind;
    PermissionDecision decision;
};

TEST_F(ShellWindow, OnlyTheDashboardGetsTheMicrophoneWithoutAPrompt)
{
    start();
    // Only the microphone alone, on a dashboard page, is allowed. The combined request stays at
    // Default because allowing it would hand over the camera too. Built-in pages, other sites and
    // an empty address get Default even for the microphone.
    PermissionCase const cases[] = {
        { "https://web.acme.quenderly.space/chats", PermissionKind::Microphone, PermissionDecision::Allow },
        { "https://web.acme.quenderly.space/chats", PermissionKind::Camera, PermissionDecision::Default },
        { "https://web.acme.quenderly.space/chats", PermissionKind::MicrophoneAndCamera, PermissionDecision::Default },
        { "https://web.acme.quenderly.space/chats", PermissionKind::Other, PermissionDecision::Default },
        { "quenderly://localhost/index.html", PermissionKind::Microphone, PermissionDecision::Default },
        { "https://example.com/", PermissionKind::Microphone, PermissionDecision::Default },
        { "", PermissionKind::Microphone, PermissionDecision::Default },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.page);
        // The permission request names only the window and the kind, so the decision depends on
        // the page loaded here.
        driver().finish_load(main_label, std::string(c.page));
        EXPECT_EQ(driver().request_permission(main_label, c.kind), c.decision);
    }
}

TEST_F(ShellWindow, DownloadsGoToUnusedNamesInTheDownloadFolder)
{
    start();
    auto downloads = root() / "Downloads";
    std::filesystem::create_directories(downloads);
    touch(downloads / "a.pdf");
    for (auto const* expected : { "a (1).pdf", "a (2).pdf" }) {
        // Only the file name of the suggested path is used; its folder gives way to the download
        // folder. With a.pdf taken, the first round gives a (1).pdf. The file created at the end
        // of the round makes the next one give a (2).pdf.
        auto destination = driver().request_download(main_label, "https://web.acme.quenderly.space/a.pdf",
            "/var/tmp/elsewhere/a.pdf");
        ASSERT_TRUE(destination.has_value());
        EXPECT_EQ(*destination, (downloads / expected).string());
        touch(*destination);  // the webview saves the file there
    }
    driver().finish_download(main_label, "https://web.acme.quenderly.space/a.pdf", (downloads / "a (2).pdf").string(), true);
}

TEST_F(ShellWindow, DownloadKeepsItsDestinationWithoutAFolder)
{
    auto blocked = root() / "file";
    // A regular file stands where a parent folder would be needed, so creating the download folder
    // must fail.
    touch(blocked);
    auto paths = testing::paths_under(root());
    paths.downloads = blocked / "Downloads";  // cannot be made under a file
    // Has to come before start(), which would otherwise build the app with the default paths.
    build(paths);
    start();
    EXPECT_FALSE(downloads_dir(app()).has_value());
    // With no folder to save in, the suggested destination is handed back unchanged and the
    // download is not refused.
    EXPECT_EQ(driver().request_download(main_label, "https://x/", "/var/tmp/a.pdf"), "/var/tmp/a.pdf");
}

TEST_F(ShellWindow, DownloadWithoutAFileNameKeepsItsDestination)
{
    start();
    // A path that ends in a slash has no file name to place in the download folder, and neither
    // has an empty one. Both come back as they were given.
    EXPECT_EQ(driver().request_download(main_label, "https://x/", "/var/tmp/"), "/var/tmp/");
    EXPECT_EQ(driver().request_download(main_label, "https://x/", ""), "");
}

TEST_F(ShellWindow, DownloadNameThatIsNotUtf8IsMended)
{
    start();
    // The bytes FF and E9 do not form valid UTF-8 here. Each is replaced by U+FFFD, which is EF BF
    // BD in UTF-8, and the rest of the name is kept.
    auto destination = driver().request_download(main_label, "https://x/", "/var/tmp/r\xFFsum\xE9.txt");
    ASSERT_TRUE(destination.has_value());
    EXPECT_EQ(*destination, (root() / "Downloads" / "r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt").string());
}

TEST(UnusedPath, NumbersTheStemAndKeepsTheWholeExtension)
{
    testing::TemporaryFolder folder;
    struct Case {
        std::vector<std::string> taken;
        std::string name;
        std::string expected;
    };
    // The number goes before the first dot, not counting a dot that opens the name. So
    // report.tar.gz splits into report and .tar.gz, and .env has no extension and gets its number
    // at the end. In ..x the second dot starts the extension, which leaves a single dot as the
    // stem and gives ". (1).x".
    Case const cases[] = {
        { {}, "a.pdf", "a.pdf" },
        { { "a.pdf" }, "a.pdf", "a (1).pdf" },
        { { "a.pdf", "a (1).pdf" }, "a.pdf", "a (2).pdf" },
        { { "report.tar.gz" }, "report.tar.gz", "report (1).tar.gz" },
        { { ".env" }, ".env", ".env (1)" },
        { { "notes" }, "notes", "notes (1)" },
        { { "..x" }, "..x", ". (1).x" },
    };
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, so the files of an earlier case cannot take a name.
        auto dir = folder.path() / std::to_string(round++);
        std::filesystem::create_directory(dir);
        for (auto const& name : c.taken)
            touch(dir / name);
        EXPECT_EQ(unused_path(dir, c.name), dir / c.expected);
    }
}

TEST(UnusedPath, AnyEntryTakesTheName)
{
    testing::TemporaryFolder folder;
    // A folder takes the name just as a file does.
    std::filesystem::create_directory(folder.path() / "data.csv");
    EXPECT_EQ(unused_path(folder.path(), "data.csv"), folder.path() / "data (1).csv");
    // A link that points nowhere still takes its name: saving through it would write elsewhere.
    std::filesystem::create_symlink(folder.path() / "missing", folder.path() / "link.txt");
    // std::filesystem::exists follows links and would call this name free, so the test holds only
    // if the link itself is looked at.
    EXPECT_EQ(unused_path(folder.path(), "link.txt"), folder.path() / "link (1).txt");
}

TEST_F(ShellWindow, DownloadsDirIsMadeWithItsParents)
{
    auto paths = testing::paths_under(root());
    paths.downloads = root() / "home" / "me" / "Downloads";
    build(paths);
    // Only build() has run, so the folder must be made on demand and not by the set-up. Neither
    // home nor me exists yet.
    auto folder = downloads_dir(app());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, root() / "home" / "me" / "Downloads");
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
}

TEST_F(ShellWindow, ShowMainRestoresTheMainWindow)
{
    start();
    // The window is both minimized and hidden, so show_main must undo each of the two before it
    // gives it the focus.
    auto window = *app().window(main_label);
    (void)window.minimize();
    (void)window.hide();
    auto webview = show_main(app());
    ASSERT_TRUE(webview.has_value());
    EXPECT_EQ(webview->label(), main_label);
    auto state = driver().window(main_label);
    EXPECT_FALSE(state.minimized);
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.focused);
}

TEST_F(ShellWindow, ShowMainWithoutAMainWindowGivesNothing)
{
    // Without start() the set-up has not run and there is no main window, so show_main must return
    // nothing and not create one.
    build();
    EXPECT_FALSE(show_main(app()).has_value());
}

} // namespace
} // namespace quenderly::lib
