// What one client can take of the Vantrel: the size of a request, open connections, password
// guesses and the checks behind them, and pending computer links.
#include <future>
#include <thread>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "raw_peer.h"
#include "url/url.h"
#include "vantrel_fixture.h"

namespace quenderly::server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Both ways of signing in build their body here, the fixture's post_form and the raw peer's
// hand-written POST, so the server gets the same form from either.
std::string login_form(std::string_view name, std::string_view password)
{
    std::vector<std::pair<std::string, std::string>> pairs { { "name", std::string(name) }, { "password", std::string(password) } };
    return url::serialize_form(pairs);
}

// A P-256 public key as a computer sends it: standard Base64 of its DER SubjectPublicKeyInfo.
std::string fresh_device_key()
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    // Has to start as null: i2d_PUBKEY then allocates the buffer itself and hands it over, hence
    // the OPENSSL_free below. A pointer that is not null would be written through instead.
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key.get(), &der);
    // Copied by length, not as a C string, because DER may hold zero bytes.
    std::string bytes(reinterpret_cast<char const*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return base64::encode(bytes);
}

TEST(VantrelLimits, EndlessChunkExtensionsAndTrailersEndAtTheCap)
{
    Vantrel vantrel;
    struct Case {
        char const* name;
        // Sent once, to open the part that never ends. "1;" starts a one-byte chunk whose size
        // line is never finished. The other sends the whole chunk "a" and the zero-size last
        // chunk, then opens a trailer field with no line end.
        char const* start;
        char filler;
    };
    // Neither has an end: the extension or the trailer field goes on for as long as it is sent.
    Case const cases[] = {
        { "chunk extension", "1;", 'x' },
        { "trailer", "1\r\na\r\n0\r\nX-Trailer: ", 'y' },
    };
    // 64 MiB is 1024 pieces of 64 KiB. Getting that far means that the server never refused.
    constexpr std::size_t most = 64 * 1024 * 1024;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(vantrel.port());
        ASSERT_TRUE(peer.handshake());
        ASSERT_TRUE(peer.send("POST /api/v1/auth/device HTTP/1.1\r\nHost: web.acme.quenderly.space\r\n"
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
        ASSERT_TRUE(peer.send(c.start));
        std::string piece(64 * 1024, c.filler);
        std::size_t sent = 0;
        // Looks for an answer before each piece, so that the client stops writing once the server
        // has refused. A failed write ends the loop too, and the status read below then tells a
        // proper refusal from a bare close.
        while (sent < most && !peer.answer_waiting() && peer.send(piece))
            sent += piece.size();
        EXPECT_LT(sent, most) << "the server kept reading";
        EXPECT_EQ(peer.read_status(), 413) << peer.last_answer();
    }
    EXPECT_EQ(vantrel.send("HEAD", "/").status, 302) << "still serving";
}

TEST(VantrelLimits, ConnectionsAreCappedInAllAndPerClient)
{
    Vantrel vantrel(VantrelOptions { .limits = { .connections = 4, .connections_per_client = 2 } });
    // No answer at all compares unequal to 302, so a dropped connection counts as not served.
    auto served = [&](RawPeer& peer) { return peer.handshake() && peer.request("HEAD", "/") == 302; };

    RawPeer first(vantrel.port(), "127.0.0.2");
    RawPeer second(vantrel.port(), "127.0.0.2");
    RawPeer third(vantrel.port(), "127.0.0.2");
    EXPECT_TRUE(third.closed_by_server(2s)) << "a client's third connection is closed at once";
    // With no wait this only asks what has already happened: refusing the third must not have cost
    // the second its place.
    EXPECT_FALSE(second.closed_by_server(0ms));

    // Another client is served beside the one that holds its share.
    RawPeer other(vantrel.port(), "127.0.0.3");
    EXPECT_TRUE(served(other));
    // Never starts TLS, yet takes the fourth place: a bare TCP connection counts.
    RawPeer idle(vantrel.port(), "127.0.0.4");
    RawPeer beyond(vantrel.port(), "127.0.0.5");
    EXPECT_TRUE(beyond.closed_by_server(2s)) << "four are open: the fifth is closed at once";

    // A closed connection makes room again, once the server has seen it go.
    first.close();
    bool admitted = false;
    // The server learns of the close in its own time, so an early try may still be one too many.
    // Each try's peer is destroyed at the end of its turn and gives its place back before the
    // next.
    for (auto until = std::chrono::steady_clock::now() + 10s; !admitted && std::chrono::steady_clock::now() < until;) {
        RawPeer late(vantrel.port(), "127.0.0.5");
        admitted = served(late);
    }
    EXPECT_TRUE(admitted);
}

TEST(VantrelLimits, SilentConnectionsAreClosedAfterTheHandshakeTimeOut)
{
    // The 200 ms run in real time. The 5 s wait below is only a ceiling, wide enough for a slow
    // machine.
    Vantrel vantrel(VantrelOptions { .limits = { .handshake_timeout = 200ms } });
    RawPeer silent(vantrel.port());
    EXPECT_TRUE(silent.closed_by_server(5s));
}

TEST(VantrelLimits, AConnectionThatSendsNoRequestIsClosedAfterTheRequestTimer)
{
    // Both peers finish the handshake, so it is the request's timer that ends them.
    // read_until_closed gives false after 10 s of silence, which tells a closed connection from
    // one left open.
    Vantrel vantrel(VantrelOptions { .limits = { .request_timeout = 200ms } });
    RawPeer quiet(vantrel.port());
    ASSERT_TRUE(quiet.handshake());
    EXPECT_TRUE(quiet.read_until_closed());

    RawPeer halfway(vantrel.port());
    ASSERT_TRUE(halfway.handshake());
    // The blank line that ends the headers is left out, so the request never completes: having
    // sent part of one does not keep the connection.
    ASSERT_TRUE(halfway.send("GET / HTTP/1.1\r\nHost: web.acme.quenderly.space\r\n"));
    EXPECT_TRUE(halfway.read_until_closed());
}

// GoogleTest makes a new fixture for each test, so each starts with a new server and no failures
// counted.
class VantrelBackoff : public ::testing::Test {
protected:
    // Gives 303 for a sign-in, 401 for a wrong password and 429 while the account or the client
    // has to wait. Tests that need the headers call post_form themselves.
    std::uint16_t login(std::string_view name, std::string_view password)
    {
        return vantrel.post_form("/login", login_form(name, password)).status;
    }

    Vantrel vantrel;
};

TEST_F(VantrelBackoff, AnAccountWaitsLongerAfterEachFailure)
{
    // All five are still answered 401; the wait begins after the fifth, so the sixth try is the
    // first to get 429.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(login("alice", "wrong"), 401);
    // Locked: even the right password is refused, before any check.
    auto refused = vantrel.post_form("/login", login_form("alice", alice_password));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_NE(refused.body.find("Too many tries."), std::string::npos);
    EXPECT_FALSE(refused.header("Set-Cookie"));
    EXPECT_EQ(login("bob", bob_password), 303) << "other accounts sign in as before";

    // Moves on by just the Retry-After given above, so the next try is checked again: 401, not
    // 429.
    vantrel.advance(1s);
    EXPECT_EQ(login("alice", "wrong"), 401);
    EXPECT_EQ(vantrel.post_form("/login", login_form("alice", alice_password)).header("Retry-After"), "2") << "the wait doubles";
    // Two seconds are enough although a try was refused in between: a refused try does not
    // lengthen the wait.
    vantrel.advance(2s);
    EXPECT_EQ(login("alice", alice_password), 303);
    EXPECT_EQ(login("alice", "wrong"), 401) << "a right password starts the account afresh";
}

TEST_F(VantrelBackoff, AClientWaitsAfterManyFailuresOverAnyAccounts)
{
    // Each name fails once, far from the five that lock an account. Alice has no failures at all,
    // so her 429 below can only come from the client's own count.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(login("guess" + std::to_string(i), "wrong"), 401);
    EXPECT_EQ(login("alice", alice_password), 429);

    // Another address is not held up by this one.
    RawPeer elsewhere(vantrel.port(), "127.0.0.2");
    ASSERT_TRUE(elsewhere.handshake());
    // The raw peer adds only Host and Content-Length by itself; the form's type and the Origin
    // have to be given.
    auto headers = "Content-Type: application/x-www-form-urlencoded\r\nOrigin: " + vantrel.origin() + "\r\n";
    EXPECT_EQ(elsewhere.request("POST", "/login", headers, login_form("alice", alice_password)), 303)
        << elsewhere.last_answer();

    vantrel.advance(1s);
    EXPECT_EQ(login("alice", alice_password), 303);
}

TEST(VantrelPasswordChecks, RunBesideTheServerAndRefuseBeyondTheQueue)
{
    // One check runs and one waits, so a sign-in that comes while both places are taken is told
    // 503.
    Vantrel vantrel(VantrelOptions { .limits = { .password_checks = 1, .password_checks_queued = 1 } });
    using Clock = std::chrono::steady_clock;
    struct Answered {
        std::uint16_t status;
        std::optional<std::string> retry_after;
        Clock::time_point at;
    };
    // Unknown names: each still costs a whole check, and none runs into an account's back-off.
    std::vector<std::future<Answered>> logins;
    // Each sign-in gets a thread of its own, so that they overlap. The futures are declared after
    // the server and so are destroyed before it; their destructors wait for the threads, which use
    // it by reference.
    for (int i = 0; i < 6; ++i) {
        logins.push_back(std::async(std::launch::async, [&vantrel, i] {
            auto answer = vantrel.post_form("/login", login_form("nobody" + std::to_string(i), "wrong"));
            // The time is taken in the thread as the answer comes; taken after get() it would
            // depend on the order of the loop below.
            return Answered { answer.status, answer.header("Retry-After"), Clock::now() };
        }));
    }
    auto page = vantrel.get("/login");
    auto page_at = Clock::now();
    EXPECT_EQ(page.status, 200);

    int checked = 0;
    int busy = 0;
    // Starts at the page's own time, so if no sign-in ended later the two stay equal and the last
    // check fails.
    auto last_login = page_at;
    for (auto& login : logins) {
        auto answered = login.get();
        last_login = std::max(last_login, answered.at);
        if (answered.status == 401)
            ++checked;
        if (answered.status == 503) {
            ++busy;
            EXPECT_EQ(answered.retry_after, "1");
        }
    }
    EXPECT_EQ(checked + busy, 6) << "every sign-in was checked or told to come back";
    // Only lower bounds hold: the running and the queued check make two, but a sign-in that comes
    // after a place is free is checked as well.
    EXPECT_GE(checked, 2);
    EXPECT_GE(busy, 1);
    EXPECT_LT(page_at, last_login) << "the sign-in page was served while passwords were checked";
}

TEST(VantrelDeviceRequests, AreCappedInAllAndPerClientUntilTheyExpire)
{
    Vantrel vantrel(VantrelOptions { .limits = { .device_requests = 3, .device_requests_per_client = 2 } });
    // The same body, public key included, goes out every time: equal requests still count one by
    // one.
    auto const request = json {
        { "computer_request",
            { { "app_version", "0.2.0" }, { "name", "Studio Mac" }, { "os", "macOS 14.5" }, { "public_key", fresh_device_key() } } },
    }.dump();
    auto ask = [&]() { return vantrel.send("POST", "/api/v1/auth/device", { { "Content-Type", "application/json" } }, request); };
    auto ask_from = [&](std::string const& address) {
        RawPeer peer(vantrel.port(), address);
        EXPECT_TRUE(peer.handshake());
        // No answer becomes 0, which matches none of the expected statuses.
        return peer.request("POST", "/api/v1/auth/device", "Content-Type: application/json\r\n", request).value_or(0);
    };

    auto first = ask();
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(ask().status, 200);
    auto third = ask();
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(json_of(third)["error"], "too_many_requests");
    EXPECT_EQ(ask_from("127.0.0.2"), 200) << "another client has a share of its own";
    EXPECT_EQ(ask_from("127.0.0.3"), 429) << "three wait in all";

    // Expired requests make room, and are gone soon after: a late poll still hears why, a
    // much later one finds nothing.
    vantrel.advance(600s);
    // The code of the very first request, which has expired by now; both polls ask about this one.
    auto device_code = json_of(first)["device_code"];
    auto poll = [&] { return json_of(vantrel.post_json("/api/v1/auth/device/token", { { "device_code", device_code } }))["error"]; };
    EXPECT_EQ(ask().status, 200);
    EXPECT_EQ(poll(), "expired_token");
    vantrel.advance(3min);
    // Fits the share of two even if the request made after the first advance is still waiting.
    EXPECT_EQ(ask().status, 200);
    EXPECT_EQ(poll(), "invalid_grant");
}

} // namespace
} // namespace quenderly::server::testing
