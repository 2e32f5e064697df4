// The application handle: typed state, posting to the main thread, run events and exit.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace quenderly::framework {
namespace {

using testing::HeadlessApp;
using testing::TemporaryFolder;
using testing::pump;

struct Counter {
    explicit Counter(int start)
        : value(start)
    {
    }
    int value;
};

struct NeverRegistered { };

TEST(State, ManagedOnceAndFoundByType)
{
    HeadlessApp fixture([](Builder& builder) { builder.manage<Counter>(7); });
    auto const& app = fixture.app();
    EXPECT_EQ(app.state<Counter>().value, 7);
    // A second registration of the same type keeps the first object.
    EXPECT_FALSE(app.manage<Counter>(9));
    EXPECT_EQ(app.state<Counter>().value, 7);
    app.state<Counter>().value = 8;
    EXPECT_EQ(app.try_state<Counter>()->value, 8);
    EXPECT_EQ(app.try_state<NeverRegistered>(), nullptr);
    EXPECT_TRUE(app.manage<NeverRegistered>());
    EXPECT_NE(app.try_state<NeverRegistered>(), nullptr);
}

mode_t mode_of(std::filesystem::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(Folders, DataConfigAndCacheArePrivateOnceBuilt)
{
    // The webviews keep the session cookie in the data folder: a folder others may enter lets
    // them sign in as this user.
    TemporaryFolder folder;
    auto const root = folder.path() / "home";
    auto const paths = testing::paths_in(root);
    // Loose, as WebKit and older versions left them, with a cookie store inside; and missing.
    std::filesystem::create_directories(paths.data / "webkit");
    std::ofstream(paths.data / "webkit" / "cookies.sqlite") << "session";
    ::chmod(root.c_str(), 0755);
    ::chmod(paths.data.c_str(), 0755);
    std::filesystem::create_directories(paths.config);
    ::chmod(paths.config.c_str(), 0777);
    HeadlessApp fixture({}, &root);
    for (auto const& made : { paths.config, paths.data, paths.cache }) {
        SCOPED_TRACE(made);
        EXPECT_EQ(mode_of(made), 0700u);
    }
    // The folders above are the user's own business; what is inside is behind a closed door now.
    EXPECT_EQ(mode_of(root), 0755u);
}

TEST(Folders, AFolderThatCannotBePrivateStopsTheBuild)
{
    struct Case {
        std::string name;
        std::function<void(Paths const&)> arrange;
        std::string error;
    };
    Case const cases[] = {
        { "a link to another folder", [](Paths const& paths) {
             std::filesystem::create_directories(paths.data.parent_path() / "elsewhere");
             std::filesystem::create_directory_symlink(paths.data.parent_path() / "elsewhere", paths.data);
         }, "is a symbolic link, not a folder" },
        { "a file", [](Paths const& paths) {
             std::filesystem::create_directories(paths.cache.parent_path());
             std::ofstream(paths.cache) << "x";
         }, "is not a folder" },
        { "another user's", [](Paths const& paths) {
             std::filesystem::create_directories(paths.config);
             ASSERT_EQ(::chown(paths.config.c_str(), 65534, 65534), 0);
         }, "belongs to another user" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Handing a folder to another account takes root, as the tests have.
        if (c.name == "another user's" && ::geteuid() != 0)
            continue;
        TemporaryFolder folder;
        auto const paths = testing::paths_in(folder.path());
        c.arrange(paths);
        Builder builder;
        builder.paths(paths);
        auto built = builder.build(context::build(), headless::backend());
        ASSERT_FALSE(built.has_value());
        EXPECT_NE(built.error().detail.find(c.error), std::string::npos) << built.error().detail;
    }
}

TEST(StateDeathTest, LookingUpAnUnregisteredStateStops)
{
    HeadlessApp fixture;
    EXPECT_DEATH(fixture.app().state<NeverRegistered>(), "found != nullptr");
}

TEST(Post, AlwaysDeferredAndInOrderOfPosting)
{
    HeadlessApp fixture;
    std::vector<int> order;
    ASSERT_TRUE(fixture.app().post([&] {
        order.push_back(1);
        // Posted from a task: runs after everything posted before it.
        (void)fixture.app().post([&] { order.push_back(3); });
    }));
    ASSERT_TRUE(fixture.app().post([&] { order.push_back(2); }));
    EXPECT_TRUE(order.empty());
    pump();
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));
}

TEST(Post, EachThreadsTasksKeepTheirOrder)
{
    HeadlessApp fixture;
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    std::vector<std::vector<int>> seen(threads);
    std::atomic<int> ran { 0 };
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                (void)fixture.app().post([&, t, i] {
                    seen[t].push_back(i);
                    ++ran;
                });
            }
        });
    }
    while (ran < threads * per_thread)
        g_main_context_iteration(nullptr, TRUE);
    for (auto& poster : posters)
        poster.join();
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(seen[t].size(), std::size_t(per_thread));
        EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end()));
    }
    EXPECT_TRUE(fixture.app().is_main_thread());
}

TEST(PostAndWait, RunsInlineOnTheMainThreadAndWaitsElsewhere)
{
    HeadlessApp fixture;
    auto const& app = fixture.app();
    auto inline_value = post_and_wait(app, [] { return 5; });
    ASSERT_TRUE(inline_value);
    EXPECT_EQ(*inline_value, 5);

    std::atomic<bool> done { false };
    Result<std::thread::id> where;
    std::thread worker([&] {
        where = post_and_wait(app, [] { return std::this_thread::get_id(); });
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    worker.join();
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, std::this_thread::get_id());
}

TEST(Exit, DeliversExitOnceThenRefusesPosts)
{
    HeadlessApp fixture;
    auto& driver = fixture.driver();
    int exits = 0;
    ASSERT_TRUE(driver.start([&](App const&, RunEvent& event) { exits += std::holds_alternative<ExitEvent>(event); }));
    fixture.app().exit(3);
    fixture.app().exit(4);
    pump();
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(fixture.app().post([] { }));
    // A thread that asks the main thread after the loop ended gets an error instead of waiting forever.
    Result<int> waited;
    std::thread worker([&] { waited = post_and_wait(fixture.app(), [] { return 1; }); });
    worker.join();
    EXPECT_FALSE(waited);
}

TEST(Run, ReturnsTheExitCodeAfterTheExitEvent)
{
    std::vector<std::string> events;
    HeadlessApp fixture([&](Builder& builder) {
        builder.setup([&](App const& app) -> Result<void> {
            events.push_back("setup");
            app.exit(7);
            return {};
        });
    });
    int code = fixture.app().run([&](App const&, RunEvent& event) {
        if (std::holds_alternative<ExitEvent>(event))
            events.push_back("exit");
    });
    EXPECT_EQ(code, 7);
    EXPECT_EQ(events, (std::vector<std::string> { "setup", "exit" }));
}

TEST(Run, AFailedSetupStopsWithItsTextAndNoExitEvent)
{
    bool exit_seen = false;
    HeadlessApp fixture([](Builder& builder) {
        builder.setup([](App const&) -> Result<void> { return fail(ErrorCode::Internal, "no main window"); });
    });
    ::testing::internal::CaptureStderr();
    int code = fixture.app().run([&](App const&, RunEvent& event) { exit_seen = std::holds_alternative<ExitEvent>(event); });
    auto output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_FALSE(exit_seen);
    EXPECT_EQ(output, "quenderly-shell: Failed to setup app: no main window\n");
}

TEST(RunEvents, CloseOfMainCanBePreventedOtherWindowsClose)
{
    HeadlessApp fixture;
    auto& driver = fixture.driver();
    std::vector<std::string> asked;
    ASSERT_TRUE(driver.start([&](App const& app, RunEvent& event) {
        if (auto* close = std::get_if<CloseRequested>(&event)) {
            asked.push_back(close->label());
            if (close->label() == "main") {
                close->prevent_close();
                (void)app.window("main")->hide();
            }
        }
    }));
    fixture.open("main", "quenderly://localhost/index.html");
    fixture.open("window-1", "quenderly://localhost/index.html");

    driver.close_window("main");
    driver.close_window("window-1");
    EXPECT_EQ(asked, (std::vector<std::string> { "main", "window-1" }));
    ASSERT_TRUE(fixture.app().window("main"));
    EXPECT_FALSE(driver.window("main").visible);
    EXPECT_FALSE(fixture.app().window("window-1"));
    EXPECT_FALSE(fixture.app().webview("window-1"));
}

TEST(RunEvents, ReopenSaysWhetherAWindowIsVisible)
{
    HeadlessApp fixture;
    auto& driver = fixture.driver();
    std::vector<bool> reopened;
    ASSERT_TRUE(driver.start([&](App const&, RunEvent& event) {
        if (auto* reopen = std::get_if<Reopen>(&event))
            reopened.push_back(reopen->has_visible_windows);
    }));
    auto main = fixture.open("main", "quenderly://localhost/index.html");
    driver.reopen();
    ASSERT_TRUE(main.hide());
    driver.reopen();
    EXPECT_EQ(reopened, (std::vector<bool> { true, false }));
}

TEST(RunEvents, ResizeNamesTheWindow)
{
    HeadlessApp fixture;
    auto& driver = fixture.driver();
    std::vector<std::string> resized;
    ASSERT_TRUE(driver.start([&](App const&, RunEvent& event) {
        if (auto* resize = std::get_if<WindowResized>(&event))
            resized.push_back(resize->label + ":" + std::to_string(resize->size.width));
    }));
    fixture.open("main", "quenderly://localhost/index.html");
    driver.resize("main", { 900, 700 });
    EXPECT_EQ(resized, (std::vector<std::string> { "main:900" }));
}

TEST(Windows, LabelsAreUniqueAndHandlesWorkFromOtherThreads)
{
    HeadlessApp fixture;
    auto& driver = fixture.driver();
    auto main = fixture.open("main", "quenderly://localhost/index.html");
    auto again = WindowBuilder("main", Page::app("index.html")).build(fixture.app());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail, "a window labelled main exists already");

    std::atomic<bool> done { false };
    Result<std::string> url;
    std::thread worker([&] {
        // A change from another thread is posted; a question waits for the main thread.
        (void)main.set_title("From a worker");
        url = main.webview()->url();
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    worker.join();
    EXPECT_EQ(driver.window("main").title, "From a worker");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "quenderly://localhost/index.html");
}

TEST(Windows, OperationsOnAClosedWindowFail)
{
    HeadlessApp fixture;
    auto extra = fixture.open("window-1", "quenderly://localhost/index.html");
    auto webview = *extra.webview();
    fixture.driver().close_window("window-1");
    EXPECT_EQ(extra.show().error().code, ErrorCode::NotFound);
    EXPECT_EQ(webview.url().error().code, ErrorCode::NotFound);
}

TEST(Windows, ChildWebviewsStartBehindAndClose)
{
    HeadlessApp fixture;
    auto& driver = fixture.driver();
    auto main = fixture.open("main", "https://web.team.quenderly.com/");
    auto child = main.add_child(WebviewBuilder("local-chat", Page::url("quenderly-chat://localhost/agents/chat")).auto_resize(true),
        { 0, 0 }, { 1280, 820 });
    ASSERT_TRUE(child);
    EXPECT_EQ(child->window_label(), "main");
    EXPECT_EQ(driver.webview("local-chat").order, Order::Behind);
    EXPECT_EQ(driver.webview("local-chat").navigations, (std::vector<std::string> { "quenderly-chat://localhost/agents/chat" }));
    EXPECT_FALSE(main.webview()->close());
    ASSERT_TRUE(child->close());
    EXPECT_FALSE(fixture.app().webview("local-chat"));
    EXPECT_TRUE(fixture.app().webview("main"));
}

TEST(Windows, FadeCompletesLaterNeverInsideTheCall)
{
    HeadlessApp fixture;
    auto& driver = fixture.driver();
    auto main = fixture.open("main", "https://web.team.quenderly.com/");
    auto child = *main.add_child(WebviewBuilder("local-chat", Page::url("quenderly-chat://localhost/agents/chat")), { 0, 0 }, { 10, 10 });
    int done = 0;
    ASSERT_TRUE(child.fade({ .opacity = 0, .duration = std::chrono::milliseconds(0), .easing = {} }, [&] { ++done; }));
    EXPECT_EQ(done, 0);
    pump();
    EXPECT_EQ(done, 1);
    ASSERT_TRUE(child.fade({ .opacity = 1, .duration = std::chrono::milliseconds(260), .easing = {} }, [&] { ++done; }));
    pump();
    EXPECT_EQ(done, 1);
    driver.complete_fades();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(*child.opacity(), 1);
}

TEST(Easing, RunsFromZeroToOneWithoutGoingBack)
{
    Easing curve { 0.32, 0.72, 0.0, 1.0 };
    EXPECT_EQ(curve.at(0), 0);
    EXPECT_EQ(curve.at(1), 1);
    double previous = 0;
    for (int i = 1; i < 100; ++i) {
        double now = curve.at(i / 100.0);
        EXPECT_GE(now, previous);
        previous = now;
    }
    // This curve starts fast: halfway through the time it is well past halfway.
    EXPECT_GT(curve.at(0.5), 0.8);
}

} // namespace
} // namespace quenderly::framework
