// The chat page's requests through the bridge to the real Vantrel server with the dashboard's
// session in the store: its first question, "/api/chat/page", and the agent's screen socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_fixture.h"
#include "common/base64.h"
#include "policy/policy.h"
#include "server/session.h"
#include "vantrel_fixture.h"

namespace quenderly::testing {
namespace {

using server::testing::alice_password;
using server::testing::Vantrel;
using server::testing::VantrelOptions;

// Runs a real server::testing::Vantrel behind the bridge. A test calls open() first, since the
// other helpers need its server and the running shell; sign_in() then puts a session in the main
// webview's store. Page requests go through forward(), and the tests check the answer or what the
// store holds afterwards.
class ChatPageThroughTheBridge : public BridgeTest {
protected:
    void open(server::AppChat app_chat)
    {
        VantrelOptions options;
        options.app_chat = app_chat;
        // The server starts before the shell, because the dashboard's address needs the port it
        // listens on.
        m_vantrel.emplace(options);
        start_bridge();
        show_dashboard(m_vantrel->port());
    }

    // The session the dashboard's sign-in left in the store.
    void sign_in()
    {
        auto pair = m_vantrel->sign_in("alice", alice_password);
        // The pair is "name=value". Splitting at the first '=' keeps a value that has one itself
        // whole: "a=b=" gives "a" and "b=".
        auto const equals = pair.find('=');
        auto cookie = host_cookie(pair.substr(0, equals), pair.substr(equals + 1), "/");
        cookie.secure = true;
        cookie.http_only = true;
        cookie.same_site = framework::SameSite::Lax;
        store_cookie(cookie);
    }

    // Returns the first cookie with the session's name, or nothing when there is none. A second
    // one would go unnoticed here, which is why the renewal test also counts them.
    std::optional<framework::Cookie> stored_session()
    {
        for (auto const& cookie : driver().cookies()) {
            if (cookie.name == server::session_cookie_name)
                return cookie;
        }
        return std::nullopt;
    }

    Vantrel& vantrel() { return *m_vantrel; }

private:
    std::optional<Vantrel> m_vantrel;
};

TEST_F(ChatPageThroughTheBridge, SignedInDecidesTheLocalChat)
{
    open(server::AppChat::On);
    sign_in();
    auto answer = forward(page_request("GET", "/api/chat/page?thread=1"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(answer.body)["user"]["name"], "alice");
    // The policy judges the status and body exactly as the bridge handed them to the page.
    EXPECT_EQ(policy::chat_surface(static_cast<std::uint16_t>(answer.status), answer.body), policy::ChatSurface::Local);
}

TEST_F(ChatPageThroughTheBridge, WithoutTheAppChatDecidesTheDashboard)
{
    open(server::AppChat::Off);
    sign_in();
    auto answer = forward(page_request("GET", "/api/chat/page"));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(policy::chat_surface(static_cast<std::uint16_t>(answer.status), answer.body), policy::ChatSurface::Dashboard);
}

TEST_F(ChatPageThroughTheBridge, SignedOutIsToldSo)
{
    open(server::AppChat::On);
    // Without sign_in() the store holds no session, and the server's own 401 must reach the page
    // unchanged.
    EXPECT_EQ(forward(page_request("GET", "/api/chat/page")).status, 401);
}

TEST_F(ChatPageThroughTheBridge, RenewedSessionLandsInTheStoreHostOnly)
{
    open(server::AppChat::On);
    sign_in();
    auto const first = stored_session();
    ASSERT_TRUE(first);
    // Sixteen days on, the first session is still accepted but due for renewal: the next request
    // gets a 200 and leaves a new value in the store.
    vantrel().advance(std::chrono::hours(24 * 16));
    auto answer = forward(page_request("GET", "/api/chat/page"));
    ASSERT_EQ(answer.status, 200);
    // The new cookie goes to the store alone; the page's answer doesn't show it.
    EXPECT_EQ(answer.headers.get("set-cookie"), std::nullopt);

    auto renewed = stored_session();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->value, first->value);
    // No leading dot: the cookie belongs to this host and not to its subdomains.
    EXPECT_EQ(renewed->domain, vantrel_host);
    EXPECT_EQ(renewed->path, "/");
    EXPECT_TRUE(renewed->secure);
    EXPECT_TRUE(renewed->http_only);
    ASSERT_TRUE(renewed->expires);
    // The renewed cookie replaced the first one instead of standing beside it.
    EXPECT_EQ(std::ranges::count_if(driver().cookies(), [](auto const& c) { return c.name == server::session_cookie_name; }), 1);

    // Past the first session's end the renewed one carries on.
    vantrel().advance(std::chrono::hours(24 * 15));
    // This is day 31 after the sign-in (16 + 15), but just day 15 of the renewed session.
    EXPECT_EQ(forward(page_request("GET", "/api/chat/page")).status, 200);
}

// The page asks for a ticket through the pass-through, then opens the socket with it as the
// screen viewer does: the Vantrel must take the ticket the same user was just given.
TEST_F(ChatPageThroughTheBridge, TheScreenOpensWithTheTicketJustGranted)
{
    open(server::AppChat::On);
    sign_in();
    // The plain requests work without a loaded chat page; the socket's channel below needs one.
    show_chat();
    auto thread = forward(page_request("POST", "/api/chat/threads", { { "content-type", "application/json" } },
        R"({"agent_id":"scribe"})"));
    ASSERT_EQ(thread.status, 201) << thread.body;
    auto const thread_id = nlohmann::json::parse(thread.body)["thread"]["id"].get<std::string>();
    auto sent = forward(page_request("POST", "/api/chat/threads/" + thread_id + "/messages",
        { { "content-type", "application/json" } }, R"({"content":"Hello there"})"));
    ASSERT_EQ(sent.status, 202) << sent.body;

    auto granted = forward(page_request("POST", "/api/chat/agents/scribe/screen"));
    ASSERT_EQ(granted.status, 200) << granted.body;
    auto const grant = nlohmann::json::parse(granted.body);
    // The ticket travels as a second subprotocol next to the granted one. The open frame below
    // names just the granted one as chosen.
    std::vector<std::string> const protocols { grant["protocol"].get<std::string>(), "qv-ticket." + grant["ticket"].get<std::string>() };
    auto id = socket("/api/chat/agents/scribe/screen/live", protocols, "screen");
    ASSERT_TRUE(id) << id.error();

    // Stopping at a close frame as well lets a refused socket fail the size check with its frames
    // printed, instead of leaving the test to wait for a screen.
    auto frames = read_until("screen", [](nlohmann::json const& frame) { return frame.contains("bytes") || frame.value("kind", "") == "close"; });
    ASSERT_EQ(frames.size(), 2u) << nlohmann::json(frames);
    EXPECT_EQ(frames[0], (nlohmann::json { { "kind", "open" }, { "protocol", "quenderly.screen.v1" } }));
    auto screen = base64::decode(frames[1].value("bytes", ""));
    ASSERT_TRUE(screen) << frames[1];
    EXPECT_NE(screen->find(" Reading a message in \""), std::string::npos) << *screen;

    // The screen answers the page's ping through the bridge.
    auto ping = driver().invoke_bytes("local-chat", "vantrel_socket_send", R"({"kind":"ping","n":1})",
        framework::headless::InvokeOptions { std::nullopt, { { "socket", std::to_string(id->get<std::uint64_t>()) }, { "kind", "text" } } });
    ASSERT_TRUE(ping) << ping.error();
    // Frames without text, such as further screens, count as empty text and are skipped. The match
    // is the last element, as read_until stops right after adding it.
    auto pong = read_until("screen", [](nlohmann::json const& frame) { return frame.value("text", "").find("pong") != std::string::npos; });
    EXPECT_EQ(nlohmann::json::parse(pong.back()["text"].get<std::string>()), (nlohmann::json { { "kind", "pong" }, { "n", 1 } }));
}

} // namespace
} // namespace quenderly::testing
