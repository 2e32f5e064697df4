// The computers' WebSocket: the proof of a computer, what it may send, and the dashboard's
// settings, removal and runs that reach it there.
#include <thread>

#include "computer_fixture.h"

namespace quenderly::server::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Plays the computer's side of the socket by hand through SocketPeer, so a test decides on each
// message and its order. The fixture signs in and links a computer; proven() then takes a new
// socket through challenge, proof and welcome, after which frames, settings and runs can pass. The
// proof tests stop before that step and send an answer of their own. Most messages from a computer
// get no reply, so their effect is polled through the dashboard's API, and a short wait on the
// socket shows that nothing was sent.
class ComputerSocket : public ::testing::Test {
public:
    // The default lets GoogleTest construct the fixture without arguments, while
    // QuickComputerSocket passes shorter limits.
    explicit ComputerSocket(VantrelOptions options = {})
        : vantrel(std::move(options))
        , alice(vantrel.sign_in("alice", alice_password))
        , computer_id(link_computer(vantrel, *key, alice))
    {
    }

    std::string api() const { return fmt::format("https://localhost:{}", vantrel.port()); }

    // A socket on which the computer proved itself.
    std::unique_ptr<SocketPeer> proven()
    {
        auto peer = std::make_unique<SocketPeer>(vantrel.port());
        // The challenge is read while the arguments are built, so it is taken off the socket
        // before the proof goes out. The welcome is then the next message.
        peer->send(proof(*key, computer_id, proof_text(api(), computer_id, challenge_of(*peer))));
        auto welcome = peer->receive();
        // Throws because a function that returns a value cannot use ASSERT. A closed socket is
        // caught before anything is parsed.
        if (!welcome || json::parse(*welcome) != json { { "t", "welcome" } })
            throw std::runtime_error("not welcomed: " + welcome.value_or("(closed)"));
        return peer;
    }

    // The computer as the dashboard lists it.
    json listed(std::string const& cookie = {}) const
    {
        // An empty cookie stands for alice, so only tests about another user have to pass one.
        auto answer = json_of(vantrel.get("/api/v1/computers", cookie.empty() ? alice : cookie));
        for (auto const& computer : answer["computers"]) {
            if (computer["id"] == computer_id)
                return computer;
        }
        // Null is also what a removed computer gives, and the removal test relies on that.
        return nullptr;
    }

    // A request of the dashboard's page: its session and its Origin.
    net::Response act(std::string method, std::string const& path, std::string body = {}, std::string const& cookie = {}) const
    {
        // The Origin is always the Vantrel's own here; a test of another origin has to build its
        // headers itself.
        net::Headers headers { { "Content-Type", "application/json" }, { "Origin", vantrel.origin() },
            { "Cookie", cookie.empty() ? alice : cookie } };
        return vantrel.send(std::move(method), path, std::move(headers), std::move(body));
    }

    std::string computer_path(std::string_view rest = {}) const { return "/api/v1/computers/" + computer_id + std::string(rest); }

    // The computer reports Claude Code installed and taking messages, Codex installed but not.
    void report_state(SocketPeer& peer, std::string const& access = "anywhere") const
    {
        // The path is sent so that a test can show it does not come back on the dashboard. The
        // wait below ends once some state is stored, after 2 seconds at most, so it would not wait
        // for a second report of the same computer.
        peer.send(json { { "t", "state" }, { "access", access }, { "terminal_sessions", false }, { "name", "Test computer" },
            { "os", "Debian GNU/Linux 12" }, { "app_version", "0.2.0" }, { "chosen", false },
            { "inventory",
                { { { "harness", "claude-code" }, { "installed", true }, { "connected", true }, { "version", "1.0" }, { "path", "/usr/bin/claude" } },
                    { { "harness", "codex" }, { "installed", true }, { "connected", false }, { "version", nullptr } } } } }
                      .dump());
        // The report is stored once the server has read it; a settings change round-trips after it.
        for (int tries = 0; tries < 100 && listed()["state"].is_null(); ++tries)
            std::this_thread::sleep_for(20ms);
    }

    // Members are built in this order: the sign-in needs vantrel, and the link needs vantrel, key
    // and alice.
    Vantrel vantrel;
    TestKey key;
    TestKey other; // a key of another computer
    std::string alice;
    std::string computer_id;
};

// Refused means a "refused" message followed by close code 1000. Closed means no message at all
// and code 1008. In the service tests the first ends the attempts and the second is retried, so
// the two must not be mixed up.
enum class Outcome { Welcomed, Refused, Closed };

struct ProofCase {
    char const* name;
    // The proof message for the socket's challenge.
    std::function<std::string(ComputerSocket& test, std::string const& nonce)> make;
    Outcome outcome;
    // Added to the Vantrel's clock between the challenge and the proof, without any real waiting.
    std::chrono::milliseconds wait_before_proof { 0 };
};

// The fixture itself is handed to each case's make function, which is why its members are public.
class ComputerProof : public ComputerSocket, public ::testing::WithParamInterface<ProofCase> {
};

TEST_P(ComputerProof, AnswersTheChallengeOrNot)
{
    auto const& c = GetParam();
    SocketPeer peer(vantrel.port());
    auto nonce = challenge_of(peer);
    // A nonce that does not decode becomes an empty string, so it fails here with size 0 instead
    // of throwing.
    EXPECT_EQ(base64::decode(nonce).value_or("").size(), 32u) << "32 random bytes";
    // The clock moves after the challenge was issued, so the wait counts against the challenge's
    // age.
    vantrel.advance(c.wait_before_proof);
    peer.send(c.make(*this, nonce));
    auto answer = peer.receive();
    switch (c.outcome) {
    case Outcome::Welcomed:
        ASSERT_TRUE(answer);
        EXPECT_EQ(json::parse(*answer), json({ { "t", "welcome" } }));
        // The welcome comes after the computer is marked online, so no polling is needed here.
        EXPECT_EQ(listed()["online"], true);
        break;
    case Outcome::Refused:
        ASSERT_TRUE(answer);
        EXPECT_EQ(json::parse(*answer), json({ { "t", "refused" } }));
        EXPECT_TRUE(peer.closes());
        EXPECT_EQ(peer.close_code(), 1000);
        break;
    case Outcome::Closed:
        // The text after << is evaluated only when the expectation fails, which is when answer
        // holds a message, so an empty one is not dereferenced.
        EXPECT_FALSE(answer) << "neither welcomed nor refused: " << *answer;
        EXPECT_EQ(peer.close_code(), 1008);
        break;
    }
}

// The signed text that the Vantrel expects. Each bad case below changes one part of it, or of the
// message around it.
std::string good_text(ComputerSocket& test, std::string const& nonce)
{
    return proof_text(test.api(), test.computer_id, nonce);
}

// A wrong link and a wrong proof end differently: an unknown computer or a key that is not the
// linked one is refused, while a signature or text that does not hold is closed. For the time
// limit, 60 seconds after the challenge still passes and 60001 ms does not.
INSTANTIATE_TEST_SUITE_P(Vantrel, ComputerProof,
    ::testing::Values(
        ProofCase { "Good", [](ComputerSocket& t, std::string const& nonce) { return proof(*t.key, t.computer_id, good_text(t, nonce)); },
            Outcome::Welcomed },
        ProofCase { "ForThePublicOrigin",
            [](ComputerSocket& t, std::string const& nonce) {
                // The public origin is accepted as well as the localhost address of good_text, so
                // a computer may be configured with either.
                return proof(*t.key, t.computer_id, proof_text(t.vantrel.origin(), t.computer_id, nonce));
            },
            Outcome::Welcomed },
        ProofCase { "ForTheLoopbackAddress",
            [](ComputerSocket& t, std::string const& nonce) {
                return proof(*t.key, t.computer_id, proof_text(fmt::format("https://127.0.0.1:{}", t.vantrel.port()), t.computer_id, nonce));
            },
            Outcome::Welcomed },
        ProofCase { "AlmostTooLate",
            [](ComputerSocket& t, std::string const& nonce) { return proof(*t.key, t.computer_id, good_text(t, nonce)); }, Outcome::Welcomed,
            60s },
        ProofCase { "ForAnUnknownComputer",
            [](ComputerSocket& t, std::string const& nonce) {
                // The unknown id stands in the message and in the signed text, so the two agree
                // and only the lookup can fail.
                return proof(*t.key, "no-such-computer", proof_text(t.api(), "no-such-computer", nonce));
            },
            Outcome::Refused },
        ProofCase { "WithAnotherKey",
            [](ComputerSocket& t, std::string const& nonce) { return proof(*t.other, t.computer_id, good_text(t, nonce)); },
            Outcome::Refused },
        ProofCase { "SignedByAnotherKeyClaimingThisOne",
            [](ComputerSocket& t, std::string const& nonce) {
                // The signature comes from the other key and the public key is then swapped for
                // the linked one. The key now matches the link but not the signature, so this
                // closes where WithAnotherKey is refused.
                auto message = json::parse(proof(*t.other, t.computer_id, good_text(t, nonce)));
                message["public_key"] = t.key->public_key();
                return message.dump();
            },
            Outcome::Closed },
        ProofCase { "ForAnotherVantrel",
            [](ComputerSocket& t, std::string const& nonce) {
                // The signature is valid, but the text names another Vantrel. This keeps a proof
                // made for one server from working on a second.
                return proof(*t.key, t.computer_id, proof_text("https://web.other.quenderly.space", t.computer_id, nonce));
            },
            Outcome::Closed },
        ProofCase { "ForAnotherPort",
            [](ComputerSocket& t, std::string const& nonce) { return proof(*t.key, t.computer_id, proof_text("https://localhost:1", t.computer_id, nonce)); },
            Outcome::Closed },
        ProofCase { "NamingAnotherComputer",
            [](ComputerSocket& t, std::string const& nonce) { return proof(*t.key, t.computer_id, proof_text(t.api(), "other-computer", nonce)); },
            Outcome::Closed },
        ProofCase { "WithAnotherTag",
            [](ComputerSocket& t, std::string const& nonce) {
                // Built by hand because proof_text always uses the current tag; only the tag's
                // last character differs.
                return proof(*t.key, t.computer_id, json::array({ "quenderly-computer-proof-v0", t.api(), t.computer_id, nonce }).dump());
            },
            Outcome::Closed },
        ProofCase { "ForAnotherChallenge",
            [](ComputerSocket& t, std::string const&) {
                // A proof that was good on its own socket, sent again on another.
                SocketPeer first(t.vantrel.port());
                // The nonce of the socket under test is left unused. The first socket must welcome
                // the proof, so that its failure on the second can only come from the challenge.
                auto captured = proof(*t.key, t.computer_id, good_text(t, challenge_of(first)));
                first.send(captured);
                if (json::parse(first.receive().value_or("null")) != json { { "t", "welcome" } })
                    throw std::runtime_error("the first proof was not welcomed");
                return captured;
            },
            Outcome::Closed },
        ProofCase { "Expired", [](ComputerSocket& t, std::string const& nonce) { return proof(*t.key, t.computer_id, good_text(t, nonce)); },
            Outcome::Closed, 60001ms },
        ProofCase { "SignedForTheSignIn",
            [](ComputerSocket& t, std::string const& nonce) {
                auto message = json::parse(proof(*t.key, t.computer_id, good_text(t, nonce)));
                // The same key signs the same text for another purpose. Closing it shows that a
                // signature made for signing in cannot serve as a computer's proof.
                message["signature"] = *t.key->sign(device_key::Purpose::DesktopExchange, message["text"].get<std::string>());
                return message.dump();
            },
            Outcome::Closed },
        ProofCase { "NotAList", [](ComputerSocket& t, std::string const&) { return proof(*t.key, t.computer_id, "\"hello\""); }, Outcome::Closed },
        ProofCase { "StateBeforeAProof", [](ComputerSocket&, std::string const&) { return std::string(R"({"t":"state","access":"anywhere"})"); },
            Outcome::Closed }),
    [](auto const& info) { return std::string(info.param.name); });

// Messages after the welcome: one JSON object with "t", text, 64 KiB at most.
struct FrameCase {
    char const* name;
    std::string message;
    bool binary;
    std::optional<std::uint16_t> closed_with; // none: the socket stays open
};

// A state message of exactly `size` bytes.
std::string state_of_size(std::size_t size)
{
    // Head and tail take 21 and 2 bytes, so 65536 leaves 65513 for the name. A size below 23 would
    // wrap around in the unsigned subtraction.
    std::string head = R"({"t":"state","name":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class ComputerFrames : public ComputerSocket, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(ComputerFrames, AreTakenOrClosed)
{
    auto const& c = GetParam();
    // The proof comes first, so a close is due to the frame itself and not to a missing proof.
    auto peer = proven();
    if (c.binary)
        peer->send_binary(c.message);
    else
        peer->send(c.message);
    if (c.closed_with) {
        EXPECT_TRUE(peer->closes());
        EXPECT_EQ(peer->close_code(), *c.closed_with);
    } else {
        // A close would come shortly after the frame, so staying open can only be shown by waiting
        // a while.
        EXPECT_FALSE(peer->closes(500ms));
        EXPECT_EQ(listed()["online"], true);
    }
}

// The limit is inclusive: 65536 bytes pass and 65537 close with 1009, the code for a message that
// is too big. Binary frames get 1003, and text that breaks the message format gets 1008. An
// unknown type is tolerated, so a newer computer can send messages this Vantrel does not know.
INSTANTIATE_TEST_SUITE_P(Vantrel, ComputerFrames,
    ::testing::Values(FrameCase { "AtTheLimit", state_of_size(64 * 1024), false, std::nullopt },
        FrameCase { "OverTheLimit", state_of_size(64 * 1024 + 1), false, 1009 },
        FrameCase { "Binary", R"({"t":"state"})", true, 1003 },
        FrameCase { "NotAnObject", "[1, 2]", false, 1008 },
        FrameCase { "NotJson", "state", false, 1008 },
        FrameCase { "WithoutType", R"({"access":"off"})", false, 1008 },
        FrameCase { "UnknownType", R"({"t":"later"})", false, std::nullopt }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ComputerSocket, ANewerProofReplacesTheOlderSocket)
{
    auto older = proven();
    // proven() returns only after the welcome, so the second proof has been accepted before the
    // first socket is looked at.
    auto newer = proven();
    EXPECT_TRUE(older->closes());
    // 4000 lies in the range WebSocket leaves to applications, so a replaced computer can tell
    // this from a network or protocol error.
    EXPECT_EQ(older->close_code(), 4000);
    EXPECT_EQ(listed()["online"], true) << "the older socket's end leaves the newer one online";
    EXPECT_FALSE(newer->closes(300ms));
}

TEST_F(ComputerSocket, TheDashboardShowsStateOnlineAndLastSeen)
{
    // A link alone gives neither a connection nor a state; both come with the socket.
    auto before = listed();
    EXPECT_EQ(before["online"], false);
    EXPECT_TRUE(before["state"].is_null());
    auto peer = proven();
    report_state(*peer, "local");
    auto shown = listed();
    EXPECT_EQ(shown["online"], true);
    EXPECT_EQ(shown["mine"], true);
    EXPECT_EQ(shown["state"]["access"], "local");
    EXPECT_EQ(shown["state"]["inventory"][0]["harness"], "claude-code");
    EXPECT_FALSE(shown["state"]["inventory"][0].contains("path")) << "no paths of the computer on the dashboard";
    // Bob's list has the computer too, but not as his own.
    EXPECT_FALSE(listed(vantrel.sign_in("bob", bob_password))["mine"]);

    // The clock moves while the socket is open, so a last_seen taken from the proof would be 90
    // seconds short of the one expected below.
    vantrel.advance(90s);
    peer.reset();
    json gone;
    // The server notices the closed socket in its own time, so the list is polled, for about 2
    // seconds at most.
    for (int tries = 0; tries < 100 && (gone = listed())["online"] != false; ++tries)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gone["online"], false);
    EXPECT_EQ(gone["last_seen"], shown["last_seen"].get<std::int64_t>() + 90) << "seen last when it went away";
}

TEST_F(ComputerSocket, SettingsArePushedOnceAndOnlyWhileOnline)
{
    // The same change is sent while offline and again while online, so the first must leave no
    // trace that the second could hide.
    auto offline = act("PATCH", computer_path(), R"({"access":"anywhere"})");
    EXPECT_EQ(offline.status, 409);
    EXPECT_EQ(json_of(offline)["error"], "computer_offline");
    EXPECT_EQ(listed()["access"], "local") << "nothing stored for an offline computer";

    auto peer = proven();
    auto changed = act("PATCH", computer_path(), R"({"access":"anywhere","harnesses":[{"harness":"codex","connected":false}]})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    auto pushed = peer->receive();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(json::parse(*pushed), json::parse(R"({"t":"settings","access":"anywhere","harnesses":[{"harness":"codex","connected":false}]})"));
    // Waits for a second message, since a repeated push would follow soon after the first.
    EXPECT_FALSE(peer->receive(300ms)) << "pushed once";
    auto shown = listed();
    EXPECT_EQ(shown["access"], "anywhere");
    // The change named codex only, yet the listing has all seven harnesses with their settings.
    EXPECT_EQ(shown["harnesses"], json::parse(R"([{"harness":"claude-code","connected":true},{"harness":"codex","connected":false},
        {"harness":"gemini-cli","connected":false},{"harness":"opencode","connected":false},{"harness":"pi","connected":false},
        {"harness":"hermes","connected":false},{"harness":"openclaw","connected":false}])"));
}

TEST_F(ComputerSocket, BadSettingsAreRefused)
{
    // The computer is online, so a 400 is about the body and cannot be mistaken for the 409 of an
    // offline one.
    auto peer = proven();
    // Besides wrong types and unknown names, this covers a change that changes nothing, a value in
    // the wrong case and a key that is no setting.
    for (auto body : { "", "[]", "{}", R"({"access":"everywhere"})", R"({"access":"Anywhere"})", R"({"terminal_sessions":"yes"})",
             R"({"harnesses":{"codex":true}})", R"({"harnesses":[{"harness":"qv","connected":true}]})",
             R"({"harnesses":[{"harness":"codex","connected":"yes"}]})", R"({"color":"red"})" }) {
        SCOPED_TRACE(body);
        auto answer = act("PATCH", computer_path(), body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(json_of(answer)["error"], "invalid_settings");
    }
    // One wait after the loop covers all the bodies, because a pushed message would still be
    // queued on the socket.
    EXPECT_FALSE(peer->receive(300ms)) << "nothing reached the computer";
}

TEST_F(ComputerSocket, OnlyItsUserActsOnAComputer)
{
    auto peer = proven();
    auto bob = vantrel.sign_in("bob", bob_password);
    struct Case {
        char const* method;
        std::string path;
        std::string body;
        std::string cookie;
        // False sends a foreign Origin with an otherwise valid session.
        bool same_origin;
        int status;
        char const* error;
    };
    // Each row has one thing wrong, so its error can have one cause. The last one is alice's own
    // request with a method this path does not take.
    Case const cases[] = {
        { "PATCH", computer_path(), R"({"access":"off"})", bob, true, 403, "not_your_computer" },
        { "DELETE", computer_path(), "", bob, true, 403, "not_your_computer" },
        { "POST", computer_path("/runs"), R"({"engine":"claude-code","prompt":"hi"})", bob, true, 403, "not_your_computer" },
        { "PATCH", computer_path(), R"({"access":"off"})", alice, false, 403, "cross_origin" },
        { "PATCH", computer_path(), R"({"access":"off"})", "__Host-vantrel_session=forged", true, 401, "unauthorized" },
        { "PATCH", "/api/v1/computers/no-such-computer", R"({"access":"off"})", alice, true, 404, "computer_not_found" },
        { "GET", computer_path(), "", alice, true, 405, "method_not_allowed" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.error);
        // Built here instead of through act(), which would always send the Vantrel's own Origin.
        net::Headers headers { { "Content-Type", "application/json" }, { "Cookie", c.cookie },
            { "Origin", c.same_origin ? vantrel.origin() : std::string("https://web.other.quenderly.space") } };
        auto answer = vantrel.send(c.method, c.path, headers, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(json_of(answer)["error"], c.error);
    }
    EXPECT_FALSE(peer->receive(300ms)) << "nothing reached the computer";
}

TEST_F(ComputerSocket, RemovingTellsTheComputerWhichIsThenRefused)
{
    auto peer = proven();
    auto removed = act("DELETE", computer_path());
    ASSERT_EQ(removed.status, 200) << removed.body;
    // The open socket hears the same "refused" as a computer that fails at the proof, so a service
    // needs one reaction for both.
    auto told = peer->receive();
    ASSERT_TRUE(told);
    EXPECT_EQ(json::parse(*told), json({ { "t", "refused" } }));
    EXPECT_TRUE(peer->closes());
    EXPECT_TRUE(listed().is_null());

    SocketPeer again(vantrel.port());
    // The key, text and signature are as good as before; what is gone is the link, so this ends
    // like the proof of an unknown computer.
    again.send(proof(*key, computer_id, proof_text(api(), computer_id, challenge_of(again))));
    EXPECT_EQ(json::parse(again.receive().value_or("null")), json({ { "t", "refused" } }));
}

TEST_F(ComputerSocket, ARunReachesTheComputerAndItsEventsAreKept)
{
    auto run_body = json { { "engine", "claude-code" }, { "folder", "~/project" }, { "prompt", "echo hello" }, { "mode", nullptr } };
    auto offline = act("POST", computer_path("/runs"), run_body.dump());
    EXPECT_EQ(offline.status, 409);
    EXPECT_EQ(json_of(offline)["error"], "computer_offline");

    auto peer = proven();
    // The reported state names Claude Code as connected; a run for an agent that is not connected
    // gets 409.
    report_state(*peer);
    auto started = act("POST", computer_path("/runs"), run_body.dump());
    ASSERT_EQ(started.status, 201) << started.body;
    auto run_id = json_of(started)["id"].get<std::string>();
    // The run exists as soon as it is handed over, before the computer has said anything about it.
    EXPECT_EQ(json_of(started)["status"], "sent");
    auto sent = peer->receive();
    ASSERT_TRUE(sent);
    // The dashboard's "mode" reaches the computer as "chatMode", and null is passed on instead of
    // being left out.
    EXPECT_EQ(json::parse(*sent),
        json({ { "t", "run" }, { "id", run_id }, { "engine", "claude-code" }, { "folder", "~/project" }, { "prompt", "echo hello" },
            { "chatMode", nullptr } }));

    // Another computer of the same user cannot write into this computer's run.
    TestKey stranger_key;
    // Linked by alice as well, so the user is the same and only the computer differs.
    auto stranger_id = link_computer(vantrel, *stranger_key, alice);
    SocketPeer stranger(vantrel.port());
    stranger.send(proof(*stranger_key, stranger_id, proof_text(api(), stranger_id, challenge_of(stranger))));
    ASSERT_EQ(json::parse(stranger.receive().value_or("null")), json({ { "t", "welcome" } }));
    // The stranger's own proof was accepted, so these messages are well formed and come from a
    // known computer. If they counted, the run would hold a forged event and end as "failed".
    stranger.send(json { { "t", "run_event" }, { "id", run_id }, { "event", { { "seq", 1 }, { "type", "forged" } } } }.dump());
    stranger.send(json { { "t", "run_ended" }, { "id", run_id }, { "status", "failed" } }.dump());

    auto chunk = [](char const* text) {
        return json { { "type", "update" }, { "update", { { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", text } } } } } };
    };
    // Sent on one socket, so they arrive in this order. The last event follows the end of the run
    // and must not be added to it.
    peer->send(json { { "t", "run_started" }, { "id", run_id }, { "sessionId", "session-1" }, { "folder", "/home/test/project" } }.dump());
    peer->send(json { { "t", "run_event" }, { "id", run_id }, { "event", chunk("hel") } }.dump());
    peer->send(json { { "t", "run_event" }, { "id", run_id }, { "event", chunk("lo") } }.dump());
    peer->send(json { { "t", "run_ended" }, { "id", run_id }, { "status", "completed" } }.dump());
    peer->send(json { { "t", "run_event" }, { "id", run_id }, { "event", chunk(" late") } }.dump());

    json run;
    for (int tries = 0; tries < 100 && (run = json_of(vantrel.get(computer_path("/runs/" + run_id), alice)))["status"] != "completed"; ++tries)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(run["status"], "completed");
    EXPECT_EQ(run["session_id"], "session-1");
    EXPECT_EQ(run["started_in"], "/home/test/project");
    // Two events remain of the four sent: the forged one and the late one are left out.
    ASSERT_EQ(run["events"].size(), 2u) << run;
    EXPECT_EQ(run["events"][0], json({ { "seq", 1 }, { "event", chunk("hel") } }));
    // The computer sent no numbers with these events; the kept ones count up from 1.
    EXPECT_EQ(run["events"][1]["seq"], 2);
    // "after" is exclusive: after=1 skips event 1 and starts at 2, so a reader passes the last
    // number it has seen.
    auto rest = json_of(vantrel.get(computer_path("/runs/" + run_id + "?after=1"), alice));
    ASSERT_EQ(rest["events"].size(), 1u);
    EXPECT_EQ(rest["events"][0]["event"], chunk("lo"));
    EXPECT_EQ(vantrel.get(computer_path("/runs/" + run_id), vantrel.sign_in("bob", bob_password)).status, 403);
    // The run is alice's and so is the stranger computer, but a run is found only under the
    // computer it was sent to.
    EXPECT_EQ(vantrel.get("/api/v1/computers/" + stranger_id + "/runs/" + run_id, alice).status, 404);
}

TEST_F(ComputerSocket, ARefusedRunIsKeptWithItsReason)
{
    auto peer = proven();
    report_state(*peer, "local");
    auto started = act("POST", computer_path("/runs"), R"({"engine":"claude-code","prompt":"echo no"})");
    ASSERT_EQ(started.status, 201) << started.body;
    auto run_id = json_of(started)["id"].get<std::string>();
    // A closed socket becomes JSON null, so the folder check fails with a readable message instead
    // of an exception.
    auto sent = json::parse(peer->receive().value_or("null"));
    EXPECT_EQ(sent["folder"], "~") << "the home folder unless another is named";
    peer->send(json { { "t", "run_refused" }, { "id", run_id }, { "error", "remote_runs_off" } }.dump());
    json run;
    // Ends as soon as the run leaves "sent", whatever follows, so a wrong status shows up in the
    // check below and not as a timeout.
    for (int tries = 0; tries < 100 && (run = json_of(vantrel.get(computer_path("/runs/" + run_id), alice)))["status"] == "sent"; ++tries)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(run["status"], "refused");
    EXPECT_EQ(run["error"], "remote_runs_off");
}

TEST_F(ComputerSocket, BadRunsAreRefused)
{
    auto peer = proven();
    // Codex is reported as installed but not connected, and pi is not reported at all. Both end in
    // the same 409.
    report_state(*peer);
    struct Case {
        char const* body;
        int status;
        char const* error;
    };
    // A folder has to be given in a form like ~/project: a bare relative path and an empty string
    // are both invalid, though leaving it out is not.
    Case const cases[] = {
        { "", 400, "invalid_run" },
        { R"({"engine":"qv","prompt":"hi"})", 400, "invalid_run" },
        { R"({"engine":"claude-code","prompt":""})", 400, "invalid_run" },
        { R"({"engine":"claude-code"})", 400, "invalid_run" },
        { R"({"engine":"claude-code","prompt":"hi","folder":"projects/x"})", 400, "invalid_run" },
        { R"({"engine":"claude-code","prompt":"hi","folder":""})", 400, "invalid_run" },
        { R"({"engine":"claude-code","prompt":"hi","mode":"auto"})", 400, "invalid_run" },
        { R"({"engine":"codex","prompt":"hi"})", 409, "agent_not_connected" },
        { R"({"engine":"pi","prompt":"hi"})", 409, "agent_not_connected" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto answer = act("POST", computer_path("/runs"), c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(json_of(answer)["error"], c.error);
    }
    // 32 * 1024 + 1 = 32769 characters, one more than 32 KiB. The message is built with json
    // because a literal of that size could not be read in the table.
    auto too_long = json { { "engine", "claude-code" }, { "prompt", std::string(32 * 1024 + 1, 'x') } };
    EXPECT_EQ(act("POST", computer_path("/runs"), too_long.dump()).status, 400);
    EXPECT_FALSE(peer->receive(300ms)) << "nothing reached the computer";
    EXPECT_EQ(json_of(vantrel.get(computer_path("/runs/nope"), alice))["error"], "run_not_found");
}

class QuickComputerSocket : public ComputerSocket {
protected:
    // Static because it runs before the base class, and so the object, has been constructed.
    static VantrelOptions quick()
    {
        VantrelOptions options;
        // A ping goes out every 200 ms and a computer is dropped after 1000 ms of silence, so
        // about five pings go unanswered first.
        options.limits.computer_ping_interval = 200ms;
        options.limits.computer_silence = 1000ms;
        return options;
    }
    QuickComputerSocket()
        : ComputerSocket(quick())
    {
    }
};

TEST_F(QuickComputerSocket, PingsKeepAnAnsweringComputerAndDropASilentOne)
{
    auto peer = proven();
    // Waiting for a close reads the socket, and reading is what answers the pings. The 1500 ms are
    // longer than the allowed silence, so a peer that did not answer would be gone by then.
    EXPECT_FALSE(peer->closes(1500ms)) << "it answers the pings while it reads";
    // About seven pings fit into 1500 ms; asking for four leaves room for a slow machine.
    EXPECT_GE(peer->pings(), 4);
    EXPECT_EQ(listed()["online"], true);

    // A peer that stops reading answers no ping.
    auto dropped_by = std::chrono::steady_clock::now() + 5s;
    json shown;
    // Watches through the dashboard's API and leaves the peer alone, because a call that reads its
    // socket would answer pings again and keep it online.
    while ((shown = listed())["online"] != false && std::chrono::steady_clock::now() < dropped_by)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shown["online"], false);
}

} // namespace
} // namespace quenderly::server::testing
