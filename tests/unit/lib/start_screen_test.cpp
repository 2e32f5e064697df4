#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/window.h"
#include "lib/start_screen.h"
#include "start_support.h"
#include "url/url.h"
#include "support/files.h"

namespace quenderly::testing {
namespace {

using quenderly::testing::read_file;
using quenderly::testing::write_file;

// The one message for a bad status, a timeout and a refused connection alike; a malformed address
// has texts of its own.
constexpr char unreachable[] = "Couldn't open that Vantrel. Check the address and your connection, then try again.";

// Turns an optional URL into an optional string, so that "no origin" and a wrong origin can both
// be compared with the expected text in one check.
std::optional<std::string> text_of(std::optional<url::URL> const& url)
{
    if (!url)
        return std::nullopt;
    return url->serialize();
}

TEST(AskedFor, BackReturnsTheReturnPageOnlyForItsOwnVantrel)
{
    struct Case {
        char const* name;
        std::optional<std::string> return_page;
        std::string target;
    };
    Case const cases[] = {
        { "same Vantrel, whole page", "https://web.acme.quenderly.space/chats/7?tab=files#top",
            "https://web.acme.quenderly.space/chats/7?tab=files#top" },
        { "another Vantrel", "https://web.globex.quenderly.space/chats/7", acme },
        { "same host on another port", "https://web.acme.quenderly.space:8443/chats", acme },
        { "no return page", std::nullopt, acme },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        lib::AskedFor asked_for;
        if (c.return_page)
            asked_for.set_return_page(parsed(*c.return_page));
        EXPECT_EQ(asked_for.back_to(parsed(acme)).serialize(), c.target);
        // Back may be pressed again: the return page stays.
        EXPECT_EQ(asked_for.back_to(parsed(acme)).serialize(), c.target);
    }
}

// Reading the selection leaves it in place, while take() hands it over and empties it, so a second
// take finds nothing.
TEST(AskedFor, TakingTheSelectionLeavesNone)
{
    lib::AskedFor asked_for;
    asked_for.set(lib::Selection { lib::Selection::Kind::Opening, parsed(acme) });
    auto taken = asked_for.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->kind, lib::Selection::Kind::Opening);
    EXPECT_EQ(taken->origin_root.serialize(), acme);
    EXPECT_FALSE(asked_for.selection().has_value());
    EXPECT_FALSE(asked_for.take().has_value());
}

class StartScreen : public StartTest {
protected:
    std::filesystem::path last_origin_file() const { return root() / "config" / "last-origin"; }
};

// Space and line ends around the address are dropped, and the rest must parse as an https address
// of a dashboard host. A path is not cut off on reading: a stored "/chats" page comes back as that
// page. Whatever fails these rules gives the same result as a missing file.
TEST_F(StartScreen, LastOriginFileRules)
{
    struct Case {
        char const* name;
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> last;
    };
    Case const cases[] = {
        { "a dashboard origin", std::string(acme), acme },
        { "followed by a line end", std::string(acme) + "\n", acme },
        { "with space around a page, kept as parsed", "  https://web.acme.quenderly.space/chats\r\n",
            "https://web.acme.quenderly.space/chats" },
        { "another site", std::string("https://example.com/"), std::nullopt },
        { "a dashboard host over http", std::string("http://web.acme.quenderly.space/"), std::nullopt },
        { "not a URL", std::string("web.acme.quenderly.space"), std::nullopt },
        { "not UTF-8", std::string("https://web.acme.quenderly.space/\xff"), std::nullopt },
        { "empty", std::string(), std::nullopt },
        { "no file", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote, so that the case without a file really has none.
        // Removing a file that does not exist is not an error.
        std::filesystem::remove(last_origin_file());
        if (c.content)
            write_file(last_origin_file(), *c.content);
        EXPECT_EQ(text_of(lib::last_origin(app())), c.last);
    }
}

TEST_F(StartScreen, RemembersTheOriginRootWithoutALineEnd)
{
    ASSERT_FALSE(std::filesystem::exists(root() / "config" / "last-origin"));
    // A whole page goes in, but only its origin root is stored: the path, query and fragment are
    // dropped.
    lib::remember_origin(app(), parsed("https://web.acme.quenderly.space/chats/7?tab=files#top"));
    EXPECT_EQ(read_file(last_origin_file()), acme);
    EXPECT_EQ(text_of(lib::last_origin(app())), acme);
}

TEST_F(StartScreen, WritesTheFileOnlyWhenTheOriginChanges)
{
    // The same Vantrel as the stored one: the line end shows that nothing was written.
    write_file(last_origin_file(), std::string(acme) + "\n");
    // Another page of the stored Vantrel has the same origin root, so there is nothing new to
    // remember.
    lib::remember_origin(app(), parsed("https://web.acme.quenderly.space/agents"));
    EXPECT_EQ(read_file(last_origin_file()), std::string(acme) + "\n");

    // The word struct is needed because stat is also the name of a function. The inode number
    // taken here tells the two ways of writing apart: writing into the file keeps it, while
    // renaming a new file over the old one would change it.
    struct stat before {};
    ASSERT_EQ(::stat(last_origin_file().c_str(), &before), 0);
    // Another host and an explicit port make a new origin; the port stays in the stored root,
    // while the path and query go.
    lib::remember_origin(app(), parsed("https://web.globex.quenderly.dev:8443/home?x=1"));
    EXPECT_EQ(read_file(last_origin_file()), "https://web.globex.quenderly.dev:8443/");
    struct stat after {};
    ASSERT_EQ(::stat(last_origin_file().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "written in place, not replaced";

    // A file that names no dashboard counts as no origin and is replaced.
    write_file(last_origin_file(), "https://example.com/");
    lib::remember_origin(app(), parsed(acme));
    EXPECT_EQ(read_file(last_origin_file()), acme);
}

TEST_F(StartScreen, AFileThatCannotBeWrittenIsReportedOnStandardError)
{
    // A directory in the file's place makes the write fail for any user, whereas taking away
    // permissions would not stop a test that runs as root.
    std::filesystem::create_directories(last_origin_file());
    StandardError standard_error;
    lib::remember_origin(app(), parsed("https://web.acme.quenderly.space/agents"));
    // The message names the origin root that was to be stored, not the page that was passed in.
    EXPECT_EQ(standard_error.written_so_far(), "quenderly-shell: could not remember https://web.acme.quenderly.space/: Is a directory\n");
}

TEST_F(StartScreen, StartStateNamesTheLastOriginTheWebAppAndTheSwitchShortcut)
{
    // No file has been written yet, so "last" must be present with the value null and not be left
    // out.
    auto without = driver().invoke("main", "start_state");
    ASSERT_TRUE(without.has_value()) << without.error();
    EXPECT_EQ(*without, (nlohmann::json { { "last", nullptr }, { "findVantrel", "https://app.quenderly.com/" }, { "phone", false },
                            { "switchShortcut", "Shift+Ctrl+O" } }));

    write_file(last_origin_file(), std::string(acme) + "\n");
    auto with = driver().invoke("main", "start_state");
    ASSERT_TRUE(with.has_value()) << with.error();
    // The line end in the file must not reach the page: the answer holds the bare origin.
    EXPECT_EQ((*with)["last"], acme);
    EXPECT_EQ((*with)["phone"], false);
    // The page reads it as an object, but the answer keeps the documented key order.
    EXPECT_EQ(lib::start_state(app()).dump(),
        R"({"last":"https://web.acme.quenderly.space/","findVantrel":"https://app.quenderly.com/","phone":false,)"
        R"("switchShortcut":"Shift+Ctrl+O"})");
}

// A Vantrel counts as there if it answers with success, a redirect, 401 or 403, since a dashboard
// may well ask for a sign-in first. The statuses 404, 410 and those from 500 up are treated like
// no answer at all.
TEST_F(StartScreen, OpenAddressOpensAVantrelThatAnswers)
{
    struct Case {
        char const* status_line;
        bool opens;
    };
    Case const cases[] = {
        { "401 Unauthorized", true },
        { "403 Forbidden", true },
        { "301 Moved Permanently\r\nLocation: https://elsewhere.example/", true },
        { "200 OK", true },
        { "404 Not Found", false },
        { "410 Gone", false },
        { "500 Internal Server Error", false },
        { "503 Service Unavailable", false },
        { "599 Network Connect Timeout", false },
    };
    // Selected before each case, so that both outcomes can be seen: opening must replace it, and a
    // failure must leave both its kind and its origin as they were.
    auto const earlier = lib::Selection { lib::Selection::Kind::SigningIn, parsed("https://web.globex.quenderly.space/") };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status_line);
        Vantrel vantrel(head_answer(c.status_line));
        asked_for().set(earlier);
        // Navigations add up over the whole loop, so each case compares with its own starting
        // count.
        auto navigations_before = navigations().size();

        auto opened = lib::open_address(app(), main_webview(), vantrel.address(), lib::Back::No, to_loopback());

        auto requests = vantrel.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].head.starts_with("HEAD / HTTP/1.1\r\n")) << requests[0].head;
        EXPECT_EQ(requests[0].head.find("Cookie"), std::string::npos);
        auto selection = asked_for().selection();
        ASSERT_TRUE(selection.has_value());
        if (c.opens) {
            ASSERT_TRUE(opened.has_value()) << opened.error().detail;
            ASSERT_EQ(navigations().size(), navigations_before + 1);
            // For the redirect case too, the window goes to the address that was asked for and not
            // to the Location in the answer.
            EXPECT_EQ(navigations().back(), vantrel.origin_root());
            EXPECT_EQ(selection->kind, lib::Selection::Kind::Opening);
            EXPECT_EQ(selection->origin_root.serialize(), vantrel.origin_root());
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().detail, unreachable);
            EXPECT_EQ(navigations().size(), navigations_before);
            EXPECT_EQ(selection->kind, lib::Selection::Kind::SigningIn);
            EXPECT_EQ(selection->origin_root.serialize(), earlier.origin_root.serialize());
        }
    }
}

TEST_F(StartScreen, OpenAddressGivesUpOnASilentOrAbsentVantrel)
{
    auto const navigations_before = navigations().size();
    Vantrel silent("");
    auto timed_out = lib::open_address(app(), main_webview(), silent.address(), lib::Back::No, to_loopback(300ms));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().detail, unreachable);

    auto address = fmt::format("{}:{}", net::testing::dashboard_host, net::testing::unused_port());
    auto refused = lib::open_address(app(), main_webview(), address, lib::Back::No, to_loopback());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, unreachable);

    // Neither failure may move the window or leave a selection behind; none was set at the start
    // of this test.
    EXPECT_EQ(navigations().size(), navigations_before);
    EXPECT_FALSE(asked_for().selection().has_value());
}

TEST_F(StartScreen, OpenAddressPassesTheAddressRefusalOnUnchanged)
{
    Vantrel vantrel(head_answer("200 OK"));
    // An address of nothing but white space is refused before any request, and the user sees that
    // refusal and not the general message about the connection.
    auto opened = lib::open_address(app(), main_webview(), " \t", lib::Back::No, to_loopback());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().detail, "Enter your Vantrel's address.");
    EXPECT_EQ(vantrel.connections(), 0);
}

TEST_F(StartScreen, BackOpensTheReturnPageWithoutAnyRequest)
{
    Vantrel vantrel(head_answer("200 OK"));
    auto const page = vantrel.origin_root() + "chats/7?tab=files#top";
    struct Case {
        char const* name;
        std::optional<std::string> return_page;
        std::string target;
    };
    Case const cases[] = {
        { "return page of this Vantrel", page, page },
        { "return page of another Vantrel", "https://web.globex.quenderly.space/chats/7", vantrel.origin_root() },
        { "no return page", std::nullopt, vantrel.origin_root() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each case, to nothing where there is no page, so that the page of an earlier case
        // cannot carry over.
        asked_for().set_return_page(c.return_page ? std::optional(parsed(*c.return_page)) : std::nullopt);
        auto opened = lib::open_address(app(), main_webview(), vantrel.address(), lib::Back::Yes, to_loopback());
        ASSERT_TRUE(opened.has_value()) << opened.error().detail;
        EXPECT_EQ(navigations().back(), c.target);
        auto selection = asked_for().selection();
        ASSERT_TRUE(selection.has_value());
        EXPECT_EQ(selection->kind, lib::Selection::Kind::Opening);
        // Even when the window goes to a page deep inside the Vantrel, the selection holds only
        // its origin root.
        EXPECT_EQ(selection->origin_root.serialize(), vantrel.origin_root());
    }
    EXPECT_EQ(vantrel.connections(), 0);
}

} // namespace
} // namespace quenderly::testing
