// Linking a computer: the device authorisation, its polls with their refusals, and the
// dashboard user's approval.
#include "device_key/device_key.h"
#include "platform/key_store.h"
#include "vantrel_fixture.h"

namespace quenderly::server::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The link request as the shell builds it, for a Mac with Claude Code and Codex installed.
json link_request(std::string const& public_key)
{
    // Every harness is sent as not connected, even the installed ones, so a true in a later answer
    // can only come from the server.
    auto harnesses = json::array();
    for (auto id : { "claude-code", "codex", "gemini-cli", "opencode", "pi", "hermes", "openclaw" }) {
        bool installed = std::string_view(id) == "claude-code" || std::string_view(id) == "codex";
        // Both branches of the version are wrapped in json because the conditional needs one
        // common type for a string and a null.
        harnesses.push_back({ { "connected", false }, { "harness", id }, { "installed", installed },
            { "version", installed ? json("1.0.0") : json(nullptr) } });
    }
    // In a nested initialiser list the JSON library makes an object when each element is a pair
    // starting with a string, and an array otherwise, so the braces decide the shape of the
    // request.
    return {
        { "client_name", "Quenderly for Mac" },
        { "computer_request",
            { { "app_version", "0.2.0" }, { "harnesses", harnesses }, { "name", "Studio Mac" }, { "os", "macOS 14.5" },
                { "public_key", public_key } } },
    };
}

// Gives each test its own server and its own freshly made device key. The tests walk through ask,
// decide and poll: ask yields a device code for polling and a user code for deciding, both from
// the same answer. The public key stays the same within a test, so repeated asks come from the
// same computer.
class VantrelDeviceLink : public ::testing::Test {
protected:
    VantrelDeviceLink()
        : m_keys(fresh_folder())
    {
        // The key folder is new, so this creates a key. A failure throws, because no test here can
        // go on without a public key.
        auto key = device_key::DeviceKey::load_or_create(platform::KeyStore(m_keys));
        if (!key)
            throw std::runtime_error(key.error().detail);
        public_key = (*key)->public_key();
    }
    ~VantrelDeviceLink() override { std::filesystem::remove_all(m_keys); }

    // Asks for a link and gives the answer's JSON.
    json ask()
    {
        // EXPECT and not ASSERT, since ASSERT returns without a value and so works only in
        // functions returning void.
        auto answer = vantrel.post_json("/api/v1/auth/device", link_request(public_key));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json_of(answer);
    }

    // Sends the device code without a session cookie. Each call counts for the server's polling
    // interval, so a test that polls the same pending request twice has to advance the time in
    // between.
    net::Response poll(json const& asked) { return vantrel.post_json("/api/v1/auth/device/token", { { "device_code", asked["device_code"] } }); }

    // The fallback text makes a poll that unexpectedly succeeds show up readably in the failed
    // comparison, where indexing a missing key would not.
    std::string poll_error(json const& asked) { return json_of(poll(asked)).value("error", "(no error)"); }

    // The user code names the request and the cookie names the user who decides on it.
    net::Response decide(std::string const& cookie, json const& asked, std::string decision)
    {
        return vantrel.post_json("/api/v1/auth/device/decision", { { "user_code", asked["user_code"] }, { "decision", decision } }, cookie);
    }

    Vantrel vantrel;
    std::string public_key;

private:
    std::filesystem::path m_keys;
};

TEST_F(VantrelDeviceLink, AnswersWithCodesIntervalAndExpiry)
{
    auto asked = ask();
    ASSERT_TRUE(asked["device_code"].is_string());
    ASSERT_TRUE(asked["user_code"].is_string());
    EXPECT_GE(asked["device_code"].get<std::string>().size(), 32u);
    EXPECT_EQ(asked["interval"], 5);
    EXPECT_EQ(asked["expires_in"], 600);
    // A second ask with the same key gets a new user code, so requests of one computer can be told
    // apart.
    EXPECT_NE(ask()["user_code"], asked["user_code"]);
}

TEST_F(VantrelDeviceLink, ApprovedOnTheDashboardThenLinked)
{
    auto asked = ask();
    EXPECT_EQ(poll_error(asked), "authorization_pending");

    auto cookie = vantrel.sign_in("alice", alice_password);
    auto approved = decide(cookie, asked, "approve");
    ASSERT_EQ(approved.status, 200) << approved.body;

    // The pending poll above started the five-second interval. Polling again sooner would give
    // slow_down in place of the link.
    vantrel.advance(5s);
    auto linked = poll(asked);
    ASSERT_EQ(linked.status, 200) << linked.body;
    auto answer = json_of(linked);
    ASSERT_TRUE(answer["computer_id"].is_string());
    EXPECT_EQ(answer["access"], "local");
    EXPECT_EQ(answer["terminal_sessions"], true);
    EXPECT_FALSE(answer.contains("error"));
    // Approval turns connected on for exactly the installed harnesses. The comparison is exact, so
    // the order must match the request and the entries may hold no further fields such as version.
    json expected_harnesses = json::array();
    for (auto id : { "claude-code", "codex", "gemini-cli", "opencode", "pi", "hermes", "openclaw" }) {
        bool installed = std::string_view(id) == "claude-code" || std::string_view(id) == "codex";
        expected_harnesses.push_back({ { "connected", installed }, { "harness", id } });
    }
    EXPECT_EQ(answer["harnesses"], expected_harnesses);

    // The device code is spent; the link is stored and listed.
    EXPECT_EQ(poll_error(asked), "invalid_grant");
    auto computers = json_of(vantrel.get("/api/v1/computers", cookie))["computers"];
    ASSERT_EQ(computers.size(), 1u);
    EXPECT_EQ(computers[0]["id"], answer["computer_id"]);
    EXPECT_EQ(computers[0]["name"], "Studio Mac");
    EXPECT_EQ(computers[0]["os"], "macOS 14.5");
    EXPECT_EQ(computers[0]["linked_by"], "alice");

    // The same Mac linking again keeps its computer id.
    auto again = ask();
    ASSERT_EQ(decide(cookie, again, "approve").status, 200);
    // No advance is needed here, because this is the first poll of a new device code.
    auto relinked = json_of(poll(again));
    EXPECT_EQ(relinked["computer_id"], answer["computer_id"]);
    EXPECT_EQ(json_of(vantrel.get("/api/v1/computers", cookie))["computers"].size(), 1u);
}

TEST_F(VantrelDeviceLink, AComputerStaysWithTheUserWhoLinkedIt)
{
    auto alice = vantrel.sign_in("alice", alice_password);
    auto bob = vantrel.sign_in("bob", bob_password);
    auto asked = ask();
    ASSERT_EQ(decide(alice, asked, "approve").status, 200);
    // The link comes into being at this poll, not at the approval. Without it Bob's approval below
    // would be accepted, as it is in the next test.
    auto linked = json_of(poll(asked));
    ASSERT_TRUE(linked["computer_id"].is_string()) << linked;

    // A request naming the linked key, renamed, that another user is asked to approve.
    auto renamed = link_request(public_key);
    renamed["computer_request"]["name"] = "Taken Over";
    // Anyone holding the public key can ask, so the request itself is accepted. The ownership
    // check comes when a user decides.
    auto stolen = json_of(vantrel.post_json("/api/v1/auth/device", renamed));
    auto refused = decide(bob, stolen, "approve");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json_of(refused)["error"], "linked_to_another_user");
    EXPECT_EQ(poll_error(stolen), "authorization_pending") << "nothing was approved";

    auto computers = json_of(vantrel.get("/api/v1/computers", alice))["computers"];
    ASSERT_EQ(computers.size(), 1u);
    EXPECT_EQ(computers[0]["id"], linked["computer_id"]);
    // The new name in the refused request must not reach the stored computer.
    EXPECT_EQ(computers[0]["name"], "Studio Mac");
    EXPECT_EQ(computers[0]["linked_by"], "alice");
}

TEST_F(VantrelDeviceLink, OfTwoApprovalsForOneComputerOnlyTheFirstLinkHolds)
{
    auto alice = vantrel.sign_in("alice", alice_password);
    auto bob = vantrel.sign_in("bob", bob_password);
    auto by_alice = ask();
    auto by_bob = ask();
    // Neither request finds the computer linked when it is approved.
    ASSERT_EQ(decide(alice, by_alice, "approve").status, 200);
    ASSERT_EQ(decide(bob, by_bob, "approve").status, 200);

    vantrel.advance(5s);
    auto linked = json_of(poll(by_alice));
    ASSERT_TRUE(linked["computer_id"].is_string()) << linked;
    // Bob's approval was accepted, but Alice's poll has linked the key by now, so his poll is
    // refused and makes no second link.
    EXPECT_EQ(poll_error(by_bob), "access_denied");
    auto computers = json_of(vantrel.get("/api/v1/computers", alice))["computers"];
    ASSERT_EQ(computers.size(), 1u);
    EXPECT_EQ(computers[0]["linked_by"], "alice");
}

// The interval runs from the last poll, refused or not. The polls fall at 0, 4, 13, 28 and 43
// seconds: 4 is under 5, so the interval becomes 10; 9 is under 10, so it becomes 15; then two
// gaps of exactly 15 are long enough. Counted from the poll at 0, the one at 13 would have passed.
TEST_F(VantrelDeviceLink, SlowDownWhenPolledTooFast)
{
    auto asked = ask();
    EXPECT_EQ(poll_error(asked), "authorization_pending");
    vantrel.advance(4s);
    EXPECT_EQ(poll_error(asked), "slow_down");
    // Each slow_down adds five seconds, as the shell does on its side.
    vantrel.advance(9s);
    EXPECT_EQ(poll_error(asked), "slow_down");
    vantrel.advance(15s);
    EXPECT_EQ(poll_error(asked), "authorization_pending");
    vantrel.advance(15s);
    EXPECT_EQ(poll_error(asked), "authorization_pending");
}

TEST_F(VantrelDeviceLink, DeniedOnTheDashboard)
{
    auto asked = ask();
    auto cookie = vantrel.sign_in("bob", bob_password);
    auto denied = decide(cookie, asked, "deny");
    ASSERT_EQ(denied.status, 200);
    EXPECT_EQ(json_of(denied)["status"], "denied");
    EXPECT_EQ(poll_error(asked), "access_denied");
    // A decision is final: even the user who denied the request can't approve it afterwards.
    auto second = decide(cookie, asked, "approve");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(json_of(second)["error"], "already_decided");
    EXPECT_TRUE(json_of(vantrel.get("/api/v1/computers", cookie))["computers"].empty());
}

TEST_F(VantrelDeviceLink, DeviceCodesExpire)
{
    auto asked = ask();
    auto cookie = vantrel.sign_in("alice", alice_password);
    // Exactly the lifetime given in expires_in, so a code is already expired at 600 seconds and
    // not only after them. The session was opened before and must outlive the code, or the
    // decision below would get 401.
    vantrel.advance(600s);
    EXPECT_EQ(poll_error(asked), "expired_token");
    auto late = decide(cookie, asked, "approve");
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(json_of(late)["error"], "expired_token");
    // This follows the previous poll at once and still gets expired_token, so expiry takes
    // precedence over slow_down.
    EXPECT_EQ(poll_error(asked), "expired_token");
}

TEST_F(VantrelDeviceLink, ApprovalNeedsASessionOnTheVantrelsOwnPage)
{
    auto asked = ask();
    auto cookie = vantrel.sign_in("alice", alice_password);
    // Kept as text because send takes a raw body, while post_json takes a JSON value and needs it
    // parsed again.
    auto body = json { { "user_code", asked["user_code"] }, { "decision", "approve" } }.dump();

    auto anonymous = vantrel.post_json("/api/v1/auth/device/decision", json::parse(body));
    EXPECT_EQ(anonymous.status, 401);
    // The cookie and the user code are both valid here, so the foreign Origin alone must cause the
    // refusal.
    auto forged = vantrel.send("POST", "/api/v1/auth/device/decision",
        { { "Content-Type", "application/json" }, { "Cookie", cookie }, { "Origin", "https://evil.example" } }, body);
    EXPECT_EQ(forged.status, 403);
    auto unknown = vantrel.post_json("/api/v1/auth/device/decision", { { "user_code", "BCDF-GHJK" }, { "decision", "approve" } }, cookie);
    EXPECT_EQ(unknown.status, 404);
    // The code is real and the session valid, so only the decision word is wrong. It must be
    // rejected, not taken as a denial.
    auto undecided = vantrel.post_json("/api/v1/auth/device/decision", { { "user_code", asked["user_code"] }, { "decision", "maybe" } }, cookie);
    EXPECT_EQ(undecided.status, 400);
    EXPECT_EQ(poll_error(asked), "authorization_pending") << "nothing above decided";
    EXPECT_EQ(vantrel.get("/api/v1/computers").status, 401);
}

TEST_F(VantrelDeviceLink, MalformedRequestsAreClientErrors)
{
    // Builds a fresh valid request for each call and applies one change, so a case fails for that
    // change alone.
    auto with = [&](auto change) {
        auto request = link_request(public_key);
        change(request);
        return request.dump();
    };
    // The body is an owned string because some bodies are built at run time; the other fields
    // point to literals.
    struct Case {
        char const* name;
        char const* path;
        std::string body;
        char const* error;
    };
    // The last case is the only well-formed one: its code was never issued, so it gets
    // invalid_grant, the same error as a spent code.
    Case const cases[] = {
        { "not JSON", "/api/v1/auth/device", "{\"client_name\":", "invalid_request" },
        { "an array", "/api/v1/auth/device", "[]", "invalid_request" },
        { "no computer_request", "/api/v1/auth/device", R"({"client_name":"Quenderly for Mac"})", "invalid_request" },
        { "key not Base64", "/api/v1/auth/device", with([](json& r) { r["computer_request"]["public_key"] = "***"; }), "invalid_request" },
        { "key of another kind", "/api/v1/auth/device",
            with([](json& r) { r["computer_request"]["public_key"] = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="; }), "invalid_request" },
        { "name a number", "/api/v1/auth/device", with([](json& r) { r["computer_request"]["name"] = 7; }), "invalid_request" },
        { "harnesses an object", "/api/v1/auth/device", with([](json& r) { r["computer_request"]["harnesses"] = json::object(); }), "invalid_request" },
        { "harness without installed", "/api/v1/auth/device",
            with([](json& r) { r["computer_request"]["harnesses"][0].erase("installed"); }), "invalid_request" },
        { "poll without code", "/api/v1/auth/device/token", "{}", "invalid_request" },
        { "poll with a number", "/api/v1/auth/device/token", R"({"device_code":42})", "invalid_request" },
        { "poll not JSON", "/api/v1/auth/device/token", "device_code=x", "invalid_request" },
        { "unknown device code", "/api/v1/auth/device/token", R"({"device_code":"never-issued"})", "invalid_grant" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses send because post_json could not carry a body that isn't JSON, so the content type
        // is set by hand.
        auto answer = vantrel.send("POST", c.path, { { "Content-Type", "application/json" } }, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
        // Clients read the error from the body, so even a request that could not be parsed must be
        // answered in JSON.
        EXPECT_EQ(json_of(answer).value("error", ""), c.error);
    }
}

} // namespace
} // namespace quenderly::server::testing
