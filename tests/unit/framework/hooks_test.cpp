// The six hooks of a webview: what they get, and what their answers do.

#include "fixture.h"

namespace quenderly::framework {
namespace {

using testing::HeadlessApp;

using testing::start_screen;

// The hooks append to one list in the order they are called, so a test can compare that order
// across different hooks as well as the texts.
struct Seen {
    std::vector<std::string> events;
};

// Returns the builder unbuilt, so a caller may still add settings. The hooks hold seen by
// reference, so it has to stay alive for as long as the test drives the webview.
WindowBuilder recording(std::string label, Seen& seen)
{
    return WindowBuilder(std::move(label), Page::app("index.html"))
        .on_navigation([&seen](App const&, Webview const& webview, NavigationRequest const& request) {
            // Recorded before the decision is made, so a cancelled navigation shows up in events
            // too.
            seen.events.push_back("navigation " + webview.label() + " " + request.url);
            return request.url.find("blocked") == std::string::npos ? NavigationDecision::Allow : NavigationDecision::Cancel;
        })
        .on_page_load([&seen](App const&, Webview const& webview, std::string const& url, PageLoad event) {
            seen.events.push_back(std::string(event == PageLoad::Started ? "started " : "finished ") + webview.label() + " " + url);
        })
        .on_title([&seen](App const&, Webview const& webview, std::string const& title) {
            // The brackets make spaces around the title visible: "  Start " is recorded as "title
            // main [  Start ]", which proves that the title reaches the hook untrimmed.
            seen.events.push_back("title " + webview.label() + " [" + title + "]");
        })
        .on_permission([&seen](App const&, Webview const&, PermissionKind kind) {
            seen.events.push_back("permission " + std::to_string(static_cast<int>(kind)));
            // This compares for the exact kind. MicrophoneAndCamera is a value of its own, so it
            // gets Default although it includes the microphone.
            return kind == PermissionKind::Microphone ? PermissionDecision::Allow : PermissionDecision::Default;
        })
        .on_download([&seen](App const&, Webview const&, DownloadEvent& event) {
            // One hook hears of both ends of a download. On Finished there is nothing left to
            // decide, so the event is just recorded; before that, the return value says whether
            // the download may go on.
            if (event.kind == DownloadEvent::Kind::Finished) {
                seen.events.push_back("downloaded " + event.destination + (event.success ? " ok" : " failed"));
                return true;
            }
            // Refused before destination is touched; the driver reports the refusal as nullopt.
            if (event.url.ends_with(".exe"))
                return false;
            // The event comes by reference, so writing destination here is what redirects the
            // file.
            event.destination = "/downloads/a (1).pdf";
            return true;
        });
}

TEST(Hooks, NavigationAndPageLoadsGetTheWebviewAndTheURL)
{
    HeadlessApp fixture;
    Seen seen;
    ASSERT_TRUE(recording("main", seen).build(fixture.app()));
    auto& driver = fixture.driver();
    // The driver plays the web engine here. The build has already asked for the first page, but
    // the started, finished and title events come from these three calls.
    driver.start_load("main", start_screen);
    driver.finish_load("main", start_screen);
    driver.set_title("main", "  Start ");
    EXPECT_EQ(driver.navigate_from_page("main", "https://blocked.example/"), NavigationDecision::Cancel);
    // A navigation by the program asks the hook just as one by the page does. No load is driven
    // for it, so events ends with the navigation and has no started or finished entry after it.
    ASSERT_TRUE(fixture.app().webview("main")->navigate("https://web.team.quenderly.com/"));

    EXPECT_EQ(seen.events, (std::vector<std::string> {
                               // The program's own first page goes through the hook too.
                               "navigation main quenderly://localhost/index.html",
                               "started main quenderly://localhost/index.html",
                               "finished main quenderly://localhost/index.html",
                               "title main [  Start ]",
                               "navigation main https://blocked.example/",
                               "navigation main https://web.team.quenderly.com/",
                           }));
    // Only allowed navigations happen.
    EXPECT_EQ(driver.webview("main").navigations,
        (std::vector<std::string> { "quenderly://localhost/index.html", "https://web.team.quenderly.com/" }));
}

TEST(Hooks, PermissionAnswersAreTheHooks)
{
    HeadlessApp fixture;
    Seen seen;
    ASSERT_TRUE(recording("main", seen).build(fixture.app()));
    auto& driver = fixture.driver();
    EXPECT_EQ(driver.request_permission("main", PermissionKind::Microphone), PermissionDecision::Allow);
    EXPECT_EQ(driver.request_permission("main", PermissionKind::Camera), PermissionDecision::Default);
    EXPECT_EQ(driver.request_permission("main", PermissionKind::MicrophoneAndCamera), PermissionDecision::Default);
}

TEST(Hooks, DownloadsMayBeRedirectedOrRefused)
{
    HeadlessApp fixture;
    Seen seen;
    ASSERT_TRUE(recording("main", seen).build(fixture.app()));
    auto& driver = fixture.driver();
    // The last argument is the path first suggested, /tmp/a.pdf; the answer is the path the hook
    // wrote over it.
    EXPECT_EQ(driver.request_download("main", "https://x.example/a.pdf", "/tmp/a.pdf"), "/downloads/a (1).pdf");
    EXPECT_EQ(driver.request_download("main", "https://x.example/setup.exe", "/tmp/setup.exe"), std::nullopt);
    // The two requests record nothing, but the build has recorded its first navigation, so the
    // test looks at the last event alone.
    driver.finish_download("main", "https://x.example/a.pdf", "/downloads/a (1).pdf", true);
    EXPECT_EQ(seen.events.back(), "downloaded /downloads/a (1).pdf ok");
}

// With no hook set, a navigation is allowed, a permission is left at Default, a download keeps its
// suggested path and a new window is refused with nullopt.
TEST(Hooks, UnsetHooksTakeTheirDefaults)
{
    HeadlessApp fixture;
    ASSERT_TRUE(WindowBuilder("main", Page::app("index.html")).build(fixture.app()));
    auto& driver = fixture.driver();
    EXPECT_EQ(driver.navigate_from_page("main", "https://anywhere.example/"), NavigationDecision::Allow);
    EXPECT_EQ(driver.request_permission("main", PermissionKind::Microphone), PermissionDecision::Default);
    EXPECT_EQ(driver.request_download("main", "https://x.example/a.pdf", "/tmp/a.pdf"), "/tmp/a.pdf");
    EXPECT_EQ(driver.request_new_window("main", "https://x.example/"), std::nullopt);
}

TEST(Hooks, ANewWindowBuiltWithTheRequestsFeaturesGetsThePage)
{
    HeadlessApp fixture;
    auto& driver = fixture.driver();
    std::vector<std::string> asked;
    auto built = WindowBuilder("main", Page::app("index.html"))
                     .on_new_window([&](App const& app, Webview const& webview, NewWindowRequest const& request) -> std::optional<Window> {
                         // Noted before the answer, so the refused request appears in asked as
                         // well.
                         asked.push_back(webview.label() + " " + request.url);
                         if (request.url.starts_with("https://"))
                             return std::nullopt;
                         // The request's features tie the new window to the opener that asked for
                         // it. The constructor has to be given a page, but about:blank is not
                         // loaded, as the checks below show.
                         auto window = WindowBuilder("window-1", Page::url("about:blank"))
                                           .features(request.features)
                                           .build(app);
                         // A build gives a result with an error, the hook an optional, so a failed
                         // build becomes nullopt and looks like a refusal. The test would then
                         // stop at ASSERT_TRUE(window).
                         return window ? std::optional<Window>(*window) : std::nullopt;
                     })
                     .build(fixture.app());
    ASSERT_TRUE(built);
    EXPECT_EQ(driver.request_new_window("main", "https://x.example/"), std::nullopt);
    auto window = driver.request_new_window("main", "quenderly://localhost/other.html");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->label(), "window-1");
    EXPECT_EQ(asked, (std::vector<std::string> { "main https://x.example/", "main quenderly://localhost/other.html" }));
    // The opener loads the page into the new window; its own first page is not loaded.
    EXPECT_TRUE(driver.webview("window-1").navigations.empty());
    // Together with the empty navigations, this shows that the URL came from the opener's request
    // and not from a navigation by the program.
    EXPECT_EQ(*window->webview()->url(), "quenderly://localhost/other.html");
}

TEST(Hooks, OnlyANavigationOfAnUnknownFrameIsAskedAgain)
{
    HeadlessApp fixture;
    std::vector<Frame> asked;
    ASSERT_TRUE(WindowBuilder("main", Page::app("index.html"))
                    .on_navigation([&](App const&, Webview const&, NavigationRequest const& request) {
                        asked.push_back(request.frame);
                        // The answer is the same whatever the frame, so differences in what the
                        // driver returns come from the frame alone.
                        return NavigationDecision::AskWhenFrameKnown;
                    })
                    .build(fixture.app()));
    auto& driver = fixture.driver();
    // Counted after the build, so the first page, which was put to the same hook, does not matter:
    // the three navigations below must leave the number as it is.
    auto const navigations = driver.webview("main").navigations.size();
    // While the frame is unknown, the hook's answer is passed on unchanged.
    EXPECT_EQ(driver.navigate_from_page("main", "https://web.team.quenderly.com/", StartedBy::Page, Frame::Unknown),
        NavigationDecision::AskWhenFrameKnown);
    // Once the frame is known there is nothing left to wait for: a hook that still asks is refused.
    EXPECT_EQ(driver.navigate_from_page("main", "https://web.team.quenderly.com/", StartedBy::Page, Frame::Top),
        NavigationDecision::Cancel);
    EXPECT_EQ(driver.navigate_from_page("main", "https://web.team.quenderly.com/", StartedBy::Page, Frame::Child),
        NavigationDecision::Cancel);
    EXPECT_EQ(driver.webview("main").navigations.size(), navigations);
    // The program's own first page, then the three.
    EXPECT_EQ(asked, (std::vector<Frame> { Frame::Top, Frame::Unknown, Frame::Top, Frame::Child }));
}

TEST(Hooks, InitScriptsAndSettingsReachTheWebview)
{
    HeadlessApp fixture;
    ASSERT_TRUE(WindowBuilder("main", Page::app("/index.html"))
                    .init_script("first()")
                    .init_script("second()")
                    .title("Quenderly")
                    .inner_size({ 1280, 820 })
                    .min_inner_size({ 768, 560 })
                    .title_bar(TitleBar::Overlay)
                    .build(fixture.app()));
    auto& driver = fixture.driver();
    // The order of the init_script calls is kept, which matters as soon as one script builds on
    // another.
    EXPECT_EQ(driver.webview("main").init_scripts, (std::vector<std::string> { "first()", "second()" }));
    EXPECT_EQ(driver.webview("main").navigations, (std::vector<std::string> { "quenderly://localhost/index.html" }));
    auto window = driver.window("main");
    EXPECT_EQ(window.title, "Quenderly");
    EXPECT_EQ(window.size.width, 1280);
    EXPECT_EQ(window.min_size->height, 560);
    // None of the settings above mentions visibility, so this is the default.
    EXPECT_TRUE(window.visible);
    ASSERT_TRUE(fixture.app().window("main")->place_window_buttons({ { 20, 23 }, { 40, 23 }, { 60, 23 }, { 80, 23 } }));
    // The maximize button takes the third of the four points, { 60, 23 }, so a change in the order
    // of the buttons fails here.
    EXPECT_EQ(driver.window("main").buttons->maximize.x, 60);
}

} // namespace
} // namespace quenderly::framework
