// The chat scheme over a fixture table of files.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace quenderly::testing {
namespace {

using framework::SchemeResponse;
using policy::ChatSurface;

// Compared as one string with the header sent, so a changed order or space fails the test. Scripts
// may come only from the page's own origin, with no inline ones, while inline styles are allowed.
constexpr char page_policy[] = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
                               "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                               "media-src 'self' blob:; connect-src 'self' ipc: ipc://localhost; object-src 'none'; "
                               "base-uri 'none'; frame-ancestors 'none'";

// Looks keys up as the built-in content does, without the start screen's fallback.
here::Lookup table_lookup(std::map<std::string, std::string> files)
{
    // The lambda owns the table, so it can still answer after the caller's map is gone.
    return [files = std::move(files)](std::string_view key) -> std::optional<framework::context::Served> {
        // The order matters: an exact key wins, then the ".html" file, then the folder's index. So
        // "agents/chatty" is found on the second try as "agents/chatty.html".
        for (auto const& candidate : { std::string(key), std::string(key) + ".html", std::string(key) + "/index.html" }) {
            auto found = files.find(candidate);
            if (found != files.end())
                return framework::context::Served { .key = "/" + candidate, .content_type = "text/test",
                    .body = found->second, .csp = std::nullopt };
        }
        return std::nullopt;
    };
}

// Starts the chat but leaves its surface undecided, so the tests can tell which answers decide it.
class ChatScheme : public ChatTest {
protected:
    void SetUp() override
    {
        ChatTest::SetUp();
        start_chat();
    }

    // Sends one request through the scheme handler and pumps until the responder has been called.
    // The label names the webview that asks, by default the chat's own.
    SchemeResponse request(here::Lookup lookup, std::string const& path, std::string const& label = std::string(here::label))
    {
        // Shared with the responder's callback, so an answer that comes after the wait has ended
        // still has somewhere to go.
        auto answer = std::make_shared<std::optional<SchemeResponse>>();
        framework::SchemeResponder responder(app(), [answer](SchemeResponse response) { *answer = std::move(response); });
        here::serve(std::move(lookup))(app(),
            { .method = "GET", .url = "quenderly-chat://localhost" + path, .headers = {}, .body = {}, .webview_label = label },
            responder);
        EXPECT_TRUE(pump_until([&] { return answer->has_value(); }));
        // Status 0 stands for no answer in time, so the caller's checks fail instead of reading an
        // empty value.
        return answer->value_or(SchemeResponse { .status = 0, .reason = {}, .headers = {}, .body = {} });
    }

    // The "api" entries lie close to the paths that go to the bridge, and "index.html" would show
    // up if a missing file fell back to the start screen.
    std::map<std::string, std::string> files { { "here/index.html", "chat page" }, { "here/app.js", "script" },
        { "api", "a file named api" }, { "api/x", "a file under api" }, { "agents/chatty.html", "not the chat" },
        { "index.html", "start screen" } };
};

TEST_F(ChatScheme, ServesTheChatViewOnly)
{
    struct Case {
        std::string path;
        int status;
        std::string body;
        bool policy;
    };
    // The chat route and everything below it get the chat page with its policy; other files get
    // only a content type. "/api" and "//api/x" are looked up as files, unlike "/api/other", which
    // goes to the bridge. Extra leading slashes are dropped, so "//api/x" finds "api/x".
    Case const cases[] = {
        { "/agents/chat", 200, "chat page", true },
        { "/agents/chat/", 200, "chat page", true },
        { "/agents/chat/runs/7?x=1", 200, "chat page", true },
        { "/agents/chatty", 200, "not the chat", false },
        { "/here/app.js", 200, "script", false },
        { "/api", 200, "a file named api", false },
        { "//api/x", 200, "a file under api", false },
        { "/here/missing.js", 404, "", false },
        { "/nowhere", 404, "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = request(table_lookup(files), c.path);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        if (c.status == 200) {
            EXPECT_EQ(answer.headers.get("Content-Type"), "text/test");
            // The count rules out further headers: content type and policy for the chat page,
            // content type alone for other files.
            EXPECT_EQ(answer.headers.fields().size(), c.policy ? 2u : 1u);
        } else {
            EXPECT_TRUE(answer.headers.empty());
        }
        EXPECT_EQ(answer.headers.get("Content-Security-Policy"), c.policy ? std::optional<std::string_view>(page_policy) : std::nullopt);
    }
    // The same path asked for by another webview is refused without headers or body.
    auto refused = request(table_lookup(files), "/agents/chat", "main");
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(refused.headers.empty());
    EXPECT_TRUE(refused.body.empty());
    // Serving the chat page did not decide the surface, and neither did the missing files or the
    // refusal.
    EXPECT_FALSE(chat().surface->value().has_value());
}

TEST_F(ChatScheme, AMissingChatPageDecidesTheDashboard)
{
    // The table holds only the start screen, which must not stand in for the chat page. Its
    // absence is final, so the surface goes to the dashboard.
    auto answer = request(table_lookup({ { "index.html", "start screen" } }), "/agents/chat");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(chat().surface->value(), ChatSurface::Dashboard);
}

// The built chat page: its entry document and every file under "/here/assets/" it names.
TEST_F(ChatScheme, TheProgramCarriesTheChatPage)
{
    auto page = here::builtin_file("here/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->content_type.substr(0, 9), "text/html");
    for (auto const* mark : { "<html lang=\"en\" class=\"theme-luma\" data-theme=\"system\" data-desktop-app>",
             "<title>Chat</title>", "<div id=\"chat\"></div>", "<script type=\"module\"", "rel=\"stylesheet\"" }) {
        EXPECT_NE(page->body.find(mark), std::string::npos) << mark;
    }
    std::string const prefix = "\"/here/assets/";
    int named = 0;
    for (auto at = page->body.find(prefix); at != std::string::npos; at = page->body.find(prefix, at + 1)) {
        // Searches from one past the match, because the match itself begins with the opening
        // quote.
        auto end = page->body.find('"', at + 1);
        // Skips the quote and the slash, as keys have no leading slash. With the match at 10 and
        // the closing quote at 30, the key is the 18 characters from 12 to 29.
        auto key = page->body.substr(at + 2, end - at - 2);
        SCOPED_TRACE(key);
        EXPECT_TRUE(here::builtin_file(key).has_value());
        ++named;
    }
    // Without this the loop would pass on a page that names no assets at all.
    EXPECT_GE(named, 2);
    EXPECT_TRUE(here::builtin_file("index.html").has_value());
}

TEST_F(ChatScheme, TheFirstChatPageAnswerDecides)
{
    struct Case {
        std::string path;
        bool decides;
    };
    // The bridge cannot reach the Vantrel here: its answer is 502, which leaves the chat local.
    Case const cases[] = {
        { "/api/other", false },
        { "/api/chat/pages", false },
        { "/api/chat/page?x=1", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = request(table_lookup(files), c.path);
        EXPECT_EQ(answer.status, 502);
        EXPECT_EQ(answer.headers.get("content-type"), "application/json");
        EXPECT_EQ(chat().surface->value().has_value(), c.decides);
    }
    EXPECT_EQ(chat().surface->value(), ChatSurface::Local);
}

TEST_F(ChatScheme, AnAnswerForAResetChatFillsOnlyItsOwnCell)
{
    // Holds on to the first chat's cell, since the load below resets the chat and gives it a new
    // one.
    auto old = chat().surface;
    driver().start_load("main", "quenderly://localhost/index.html");
    driver().pump();
    // While the window shows no Vantrel the bridge answers 503, and that still decides.
    auto answer = request(table_lookup(files), "/api/chat/page");
    EXPECT_EQ(answer.status, 503);
    // The answer must land in the new cell only; the old one ended undecided and stays empty.
    EXPECT_FALSE(old->value().has_value()) << "ended with the reset";
    EXPECT_EQ(chat().surface->value(), ChatSurface::Local);
}

} // namespace
} // namespace quenderly::testing
