// "/api/chat/page": what the desktop app's own chat asks first, and where a session is renewed.
#include "vantrel_fixture.h"

namespace quenderly::server::testing {
namespace {

// Checks which answer the page endpoint gives when several things could be wrong with a request,
// and when its session cookie is replaced. Each ChatPageCase starts its own Vantrel, signs in if
// asked to, sends one request and compares the answer with either an error code or the full page
// data. The session test keeps one Vantrel and moves its clock forward, so each of its steps
// depends on the days already passed.
enum class Session { SignedIn, SignedOut };

struct ChatPageCase {
    char const* name;
    AppChat app_chat;
    char const* method;
    Origin origin;
    Session session;
    std::uint16_t status;
    char const* error;  // nullptr: the page data
};

class ChatPage : public ::testing::TestWithParam<ChatPageCase> {};

TEST_P(ChatPage, AnswersByOrderOfChecks)
{
    auto const& c = GetParam();
    VantrelOptions options;
    options.app_chat = c.app_chat;
    Vantrel vantrel(options);
    auto headers = with_origin(vantrel, c.origin, {});
    if (c.session == Session::SignedIn)
        headers.emplace_back("Cookie", vantrel.sign_in("alice", alice_password));
    auto answer = vantrel.send(c.method, "/api/chat/page?thread=7", headers);
    EXPECT_EQ(answer.status, c.status);
    // value() gives a std::string, so the codes are compared by content, and a JSON object without
    // an error yields an empty string instead of throwing.
    if (c.error) {
        EXPECT_EQ(json_of(answer).value("error", ""), c.error);
        return;
    }
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    // A HEAD answer has no body to parse, but its status and content type must still be those of
    // the GET.
    if (std::string_view(c.method) == "HEAD")
        return;
    // fmt reads doubled braces as literal ones, so the single {} is where host goes in. Both sides
    // are parsed JSON, which keeps key order and spacing out of the comparison.
    EXPECT_EQ(json_of(answer),
        nlohmann::json::parse(fmt::format(R"({{"chat":{{"shell":{{"theme":"luma"}}}},"user":{{"name":"alice"}},)"
                                          R"("agents":[{{"id":"scribe","name":"Scribe","default_model":"scribe"}}],)"
                                          R"("workspace":{{"label":"acme","host":"{}"}}}})",
            host)));
    // A fresh session is not renewed.
    EXPECT_EQ(answer.header("Set-Cookie"), std::nullopt);
}

// OffFirst combines the wrong method, no origin and no session, and still expects 404, so the
// chat's switch decides before the rest. A missing Origin is accepted where a foreign one gives
// 403.
INSTANTIATE_TEST_SUITE_P(Server, ChatPage,
    ::testing::Values(
        ChatPageCase { "SignedIn", AppChat::On, "GET", Origin::Own, Session::SignedIn, 200, nullptr },
        ChatPageCase { "Head", AppChat::On, "HEAD", Origin::Own, Session::SignedIn, 200, nullptr },
        ChatPageCase { "SignedOut", AppChat::On, "GET", Origin::Own, Session::SignedOut, 401, "unauthorized" },
        ChatPageCase { "NoOrigin", AppChat::On, "GET", Origin::None, Session::SignedIn, 200, nullptr },
        ChatPageCase { "HeadNoOrigin", AppChat::On, "HEAD", Origin::None, Session::SignedIn, 200, nullptr },
        ChatPageCase { "NoOriginSignedOut", AppChat::On, "GET", Origin::None, Session::SignedOut, 401, "unauthorized" },
        ChatPageCase { "ForeignOrigin", AppChat::On, "GET", Origin::Foreign, Session::SignedIn, 403, "cross_origin" },
        ChatPageCase { "Post", AppChat::On, "POST", Origin::Own, Session::SignedIn, 405, "method_not_allowed" },
        ChatPageCase { "OffFirst", AppChat::Off, "POST", Origin::None, Session::SignedOut, 404, "not_found" },
        ChatPageCase { "OffSignedIn", AppChat::Off, "GET", Origin::Own, Session::SignedIn, 404, "not_found" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ChatPageSession, IsRenewedPastHalfItsLifetimeWithTheSameClaims)
{
    Vantrel vantrel;
    auto cookie = vantrel.sign_in("alice", alice_password);
    auto ask = [&](std::string const& with) {
        return vantrel.send("GET", "/api/chat/page", { { "Origin", vantrel.origin() }, { "Cookie", with } });
    };
    using days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
    // Max-Age below is 2592000 seconds, or 30 days, so half the lifetime is day 15 and day 14 is
    // still too early.
    vantrel.advance(days(14));
    EXPECT_EQ(ask(cookie).header("Set-Cookie"), std::nullopt);

    // Day 16, one day past the half.
    vantrel.advance(days(2));
    auto renewed = ask(cookie);
    ASSERT_EQ(renewed.status, 200);
    auto set_cookie = renewed.header("Set-Cookie").value_or("");
    EXPECT_TRUE(set_cookie.ends_with("; Path=/; Max-Age=2592000; Secure; HttpOnly; SameSite=Lax")) << set_cookie;
    EXPECT_EQ(set_cookie.find("Domain"), std::string::npos);
    auto before = session_payload(cookie);
    auto after = session_payload(cookie_pair(set_cookie));
    // The same sid shows that the session was extended and not replaced by a second one.
    EXPECT_EQ(after["sid"], before["sid"]);
    EXPECT_EQ(after["uid"], before["uid"]);
    // The test's time moves on by 16 days, and the wall clock by a moment.
    EXPECT_NEAR(after["exp"].get<std::int64_t>() - before["exp"].get<std::int64_t>(), 16 * 86400, 5);

    // Past the first cookie's end the renewed one still signs in, and the first does not.
    vantrel.advance(days(15));
    // Day 31: the first cookie ended on day 30, while the renewed one dates from day 16 and lasts
    // until day 46.
    EXPECT_EQ(ask(cookie).status, 401);
    EXPECT_EQ(ask(cookie_pair(set_cookie)).status, 200);
}

} // namespace
} // namespace quenderly::server::testing
