// The window-geometry plugin keeps the windows its filter admits, and only those.

#include <fstream>
#include <sstream>

#include "fixture.h"

namespace quenderly::framework {
namespace {

using testing::HeadlessApp;
using testing::pump;
using testing::TemporaryFolder;

// Passed to HeadlessApp as its configure step. The filter sees a window's label, so "window-1"
// serves below as the window that must be neither saved nor restored.
void only_main(Builder& builder)
{
    builder.window_geometry([](std::string_view label) { return label == "main"; });
}

// Parsing runs with exceptions off: a missing, empty or broken file gives a discarded value, for
// which is_object() is false, instead of ending the test with a throw.
nlohmann::json saved(std::filesystem::path const& root)
{
    std::ifstream in(root / "config" / "window-state.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

TEST(Geometry, SavedOnChangeForMainOnly)
{
    // Declared before the application, so the folder is still there when the application is torn
    // down.
    TemporaryFolder folder;
    HeadlessApp fixture(only_main, &folder.path());
    auto& driver = fixture.driver();
    fixture.open("main", "quenderly://localhost/index.html");
    fixture.open("window-1", "quenderly://localhost/index.html");
    driver.resize("main", { 1000, 700 });
    driver.resize("window-1", { 900, 600 });
    // Lets the main loop finish its pending work before the file is read.
    pump();
    auto file = saved(folder.path());
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["main"]["width"], 1000);
    EXPECT_EQ(file["main"]["height"], 700);
    EXPECT_EQ(file["main"]["maximized"], false);
    EXPECT_FALSE(file.contains("window-1"));

    // Maximised, the size to come back to stays.
    driver.set_maximized("main", true);
    // This is the size of the maximised window. The saved width must stay 1000, or leaving the
    // maximised state after a restart would give a window of 1920.
    driver.resize("main", { 1920, 1080 });
    pump();
    file = saved(folder.path());
    EXPECT_EQ(file["main"]["maximized"], true);
    EXPECT_EQ(file["main"]["width"], 1000);
}

TEST(Geometry, RestoredWhenMainIsMadeAgain)
{
    TemporaryFolder folder;
    {
        // The block ends the first application before the second reads the same folder, as a
        // restart would.
        HeadlessApp first(only_main, &folder.path());
        first.open("main", "quenderly://localhost/index.html");
        first.open("window-1", "quenderly://localhost/index.html");
        first.driver().resize("main", { 1100, 760 });
        first.driver().resize("window-1", { 500, 500 });
        // Set after the resize, so the file has to hold both the flag and the ordinary size of
        // 1100 by 760.
        first.driver().set_fullscreen("main", true);
        first.driver().close_window("main");
        first.driver().close_window("window-1");
    }
    HeadlessApp second(only_main, &folder.path());
    second.open("main", "quenderly://localhost/index.html");
    second.open("window-1", "quenderly://localhost/index.html");
    auto main = second.driver().window("main");
    EXPECT_EQ(main.size.width, 1100);
    EXPECT_EQ(main.size.height, 760);
    EXPECT_TRUE(main.fullscreen);
    EXPECT_FALSE(main.maximized);
    // Extra windows open at their default size every time.
    EXPECT_EQ(second.driver().window("window-1").size.width, 800);
}

TEST(Geometry, PositionIsRestoredWhereThePlatformKnowsIt)
{
    TemporaryFolder folder;
    std::filesystem::create_directories(folder.path() / "config");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the application starts.
    std::ofstream(folder.path() / "config" / "window-state.json")
        << R"({"main":{"width":900,"height":650,"x":40,"y":30,"maximized":false,"fullscreen":false}})";
    HeadlessApp fixture(only_main, &folder.path());
    fixture.open("main", "quenderly://localhost/index.html");
    auto main = fixture.driver().window("main");
    // The position is optional and is read through just below, so the test stops here if none was
    // restored.
    ASSERT_TRUE(main.position);
    EXPECT_EQ(main.position->x, 40);
    EXPECT_EQ(main.position->y, 30);
    EXPECT_EQ(main.size.width, 900);
}

TEST(Geometry, AFileThatCannotBeParsedCountsAsEmpty)
{
    TemporaryFolder folder;
    std::filesystem::create_directories(folder.path() / "config");
    std::ofstream(folder.path() / "config" / "window-state.json") << "{not json";
    HeadlessApp fixture(only_main, &folder.path());
    fixture.open("main", "quenderly://localhost/index.html");
    EXPECT_EQ(fixture.driver().window("main").size.width, 800);
    // The broken file must not stop later saves: the next change replaces it with one that parses.
    fixture.driver().resize("main", { 1000, 700 });
    pump();
    EXPECT_EQ(saved(folder.path())["main"]["width"], 1000);
}

TEST(Geometry, SavedOnExit)
{
    TemporaryFolder folder;
    HeadlessApp fixture(only_main, &folder.path());
    ASSERT_TRUE(fixture.driver().start());
    auto main = fixture.open("main", "quenderly://localhost/index.html");
    (void)main.toggle_maximize();
    // Nothing is pumped between the toggle and the exit, so the new state has to reach the file
    // even when the program ends right after the change.
    fixture.app().exit(0);
    pump();
    EXPECT_EQ(saved(folder.path())["main"]["maximized"], true);
}

} // namespace
} // namespace quenderly::framework
