// The chat page's "/api/" requests through the bridge to a scripted Vantrel over TLS: what the
// Vantrel receives, what the page gets back, and the cookies in between.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "scripted_server.h"
#include "test_pki.h"

namespace quenderly::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using net::testing::Peer;
using net::testing::reply;
using net::testing::ScriptedServer;

// The body of an error the bridge makes itself. Doubled braces are fmt's escape for single ones,
// so "not_found" gives {"error":"not_found","message":...}; the message is the same for each code.
std::string error_body(std::string_view code)
{
    return fmt::format(R"({{"error":"{}","message":"Quenderly couldn't reach your Vantrel just now."}})", code);
}

// The complete header list of such an error. Tests compare it with fields() as a whole, so an
// extra header fails them too.
std::vector<framework::Headers::Field> error_headers()
{
    return { { "content-type", "application/json" } };
}

// Puts a scripted TLS server in the Vantrel's place. serve() starts the server, then the shell,
// then shows the dashboard at the server's port; after that a test sends page requests and
// compares both ends, the bytes the server recorded and the answer the page got. Tests that need
// no server start the bridge themselves.
class PassThrough : public BridgeTest {
protected:
    // Each connection answers with the script's bytes after reading the request.
    void serve(std::function<void(Peer&)> script, vantrel::Limits limits = {},
        ScriptedServer::Serving serving = ScriptedServer::Serving::OneAfterAnother)
    {
        // The server comes first because the dashboard's address needs its port. It presents the
        // test PKI's server certificate.
        m_server.emplace(std::move(script), net::testing::test_pki().server, serving);
        start_bridge(limits);
        show_dashboard(m_server->port());
    }

    void serve_bytes(std::string answer, vantrel::Limits limits = {})
    {
        // The script runs after this call has returned, so it holds its own copy of the answer. It
        // writes nothing when no request could be read.
        serve(
            [answer](Peer& peer) {
                if (peer.read_request())
                    peer.write(answer);
            },
            limits);
    }

    std::string authority() const { return fmt::format("{}:{}", vantrel_host, m_server->port()); }
    ScriptedServer& server() { return *m_server; }

private:
    std::optional<ScriptedServer> m_server;
};

TEST_F(PassThrough, RequestCarriesTheSessionTheOriginAndTheEightHeaders)
{
    serve_bytes(reply("200 OK", {}, "ok"));
    // The request goes to "/api/chat/threads", which lies under "/" and "/api/chat" but not under
    // "/other", so two of the three cookies travel.
    store_cookie(host_cookie("session", "s1", "/"));
    store_cookie(host_cookie("chat", "c2", "/api/chat"));
    store_cookie(host_cookie("elsewhere", "x", "/other"));

    // Names come in mixed case and out of order, with accept given twice. The page's own cookie,
    // Origin, Authorization and X-Other must not get through: the bridge sets the first two itself
    // and drops the others.
    framework::Headers headers { { "Range", "bytes=0-1" }, { "Accept", "application/json" }, { "cookie", "page=1" },
        { "Origin", "quenderly-chat://localhost" }, { "Authorization", "Bearer page" }, { "Last-Event-ID", "41" },
        { "X-Other", "1" }, { "accept", "text/plain" }, { "Content-Type", "application/json" }, { "If-None-Match", "\"e\"" },
        { "Accept-Language", "de" }, { "Cache-Control", "no-cache" }, { "If-Modified-Since", "Wed, 09 Jun 2021 10:18:14 GMT" } };
    // The query travels with the path; the fragment "#top" stays behind.
    auto answer = forward(page_request("POST", "/api/chat/threads?limit=5#top", headers, "{\"a\":1}"));
    EXPECT_EQ(answer.status, 200);

    auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    // The whole head is compared, so one extra header or another order fails. The page's headers
    // arrive in the bridge's fixed order with lower-case names: Range was given first but comes
    // second to last. Repeated ones keep their order, and Content-Length is 7 for {"a":1}.
    EXPECT_EQ(requests[0].head,
        fmt::format("POST /api/chat/threads?limit=5 HTTP/1.1\r\n"
                    "Host: {0}\r\n"
                    "cookie: session=s1; chat=c2\r\n"  // the store's order
                    "origin: https://{0}\r\n"
                    "accept: application/json\r\n"
                    "accept: text/plain\r\n"
                    "accept-language: de\r\n"
                    "cache-control: no-cache\r\n"
                    "content-type: application/json\r\n"
                    "if-modified-since: Wed, 09 Jun 2021 10:18:14 GMT\r\n"
                    "if-none-match: \"e\"\r\n"
                    "range: bytes=0-1\r\n"
                    "last-event-id: 41\r\n"
                    "Content-Length: 7\r\n\r\n",
            authority()));
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    // The TLS handshake names the Vantrel's host even though the connection goes to 127.0.0.1.
    EXPECT_EQ(requests[0].server_name, vantrel_host);
}

TEST_F(PassThrough, BodiesGoWithEveryMethodButGetAndHead)
{
    struct Case {
        char const* method;
        char const* body;
        char const* framing;  // what follows the origin line
    };
    // GET and HEAD lose their body and get no Content-Length, so just the blank line follows the
    // origin. The other methods state a length even for an empty body.
    Case const cases[] = {
        { "GET", "ignored", "\r\n" },
        { "HEAD", "ignored", "\r\n" },
        { "POST", "", "Content-Length: 0\r\n\r\n" },
        { "DELETE", "", "Content-Length: 0\r\n\r\n" },
        { "PUT", "x", "Content-Length: 1\r\n\r\n" },
    };
    serve_bytes("HTTP/1.1 204 No Content\r\n\r\n");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method);
        // The server's list grows over all cases, so each case checks that it added exactly one
        // request.
        auto const before = server().requests().size();
        EXPECT_EQ(forward(page_request(c.method, "/api/x", {}, c.body)).status, 204);
        auto requests = server().requests();
        ASSERT_EQ(requests.size(), before + 1);
        // No cookies in the store: the header is there, empty.
        EXPECT_EQ(requests.back().head,
            fmt::format("{} /api/x HTTP/1.1\r\nHost: {}\r\ncookie: \r\norigin: https://{}\r\n{}", c.method, authority(),
                authority(), c.framing));
        // The method is a char const*; without the string_view, == would compare pointers instead
        // of text.
        EXPECT_EQ(requests.back().body, std::string_view(c.method) == "PUT" ? "x" : "");
    }
}

TEST_F(PassThrough, AnswerKeepsOnlyTheNineHeadersAndAddsTwo)
{
    // Mixes headers the page may see with ones it must not: Set-Cookie, X-Frame-Options,
    // Access-Control-Allow-Origin and the server's own policy. Cache-Control comes twice in
    // different case, and both values must survive.
    serve_bytes("HTTP/1.1 206 Partial Content\r\n"
                "Set-Cookie: s=2; Path=/\r\n"
                "ETag: \"v1\"\r\n"
                "Content-Type: Text/HTML; charset=utf-8\r\n"
                "X-Frame-Options: DENY\r\n"
                "Cache-Control: private\r\n"
                "Content-Security-Policy: default-src *\r\n"
                "cache-control: max-age=0\r\n"
                "Retry-After: 5\r\n"
                "Accept-Ranges: bytes\r\n"
                "Content-Range: bytes 0-4/10\r\n"
                "Last-Modified: Wed, 09 Jun 2021 10:18:14 GMT\r\n"
                "Content-Disposition: inline\r\n"
                "Location: /api/next\r\n"
                "Access-Control-Allow-Origin: *\r\n"
                "Content-Length: 5\r\n\r\nhello");
    auto answer = forward(page_request("GET", "/api/file"));
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.body, "hello");
    // The nine kept names come in the bridge's order, not the server's, followed by the two it
    // adds. "Text/HTML; charset=utf-8" turns into a bare text/plain, and the server's "default-src
    // *" gives way to the sandbox policy.
    EXPECT_EQ(answer.headers.fields(),
        (std::vector<framework::Headers::Field> { { "accept-ranges", "bytes" }, { "cache-control", "private" },
            { "cache-control", "max-age=0" }, { "content-disposition", "inline" }, { "content-range", "bytes 0-4/10" },
            { "content-type", "text/plain" }, { "etag", "\"v1\"" }, { "last-modified", "Wed, 09 Jun 2021 10:18:14 GMT" },
            { "location", "/api/next" }, { "retry-after", "5" }, { "x-content-type-options", "nosniff" },
            { "content-security-policy", "sandbox; default-src 'none'" } }));
}

TEST_F(PassThrough, ContentTypesThePageMaySee)
{
    struct Case {
        char const* sent;
        std::optional<std::string> seen;
    };
    // Harmless types pass with their parameters. HTML and JavaScript become plain text whatever
    // their case, so the page's origin can't be made to run them. A value with bytes outside ASCII
    // loses the whole header, while the answer itself still arrives.
    Case const cases[] = {
        { "application/json; charset=utf-8", "application/json; charset=utf-8" },
        { "image/svg+xml", "image/svg+xml" },
        { "application/x-javascript", "text/plain" },
        { "TEXT/html;charset=UTF-8", "text/plain" },
        { "text/plain; name=caf\xc3\xa9", std::nullopt },
    };
    // The request's path says which type to answer with.
    serve([&](Peer& peer) {
        auto request = peer.read_request();
        if (!request)
            return;
        // Reads the one character after the prefix: "GET /api/type/3 HTTP/1.1" gives '3' - '0' =
        // 3. This works for single digits, so for at most ten cases.
        auto const index = request->head[std::string_view("GET /api/type/").size()] - '0';
        peer.write(reply("200 OK", { { "Content-Type", cases[index].sent } }, "x"));
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].sent);
        auto answer = forward(page_request("GET", fmt::format("/api/type/{}", i)));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.get("content-type"), cases[i].seen);
    }
}

TEST_F(PassThrough, RedirectGoesBackUnfollowed)
{
    serve_bytes(reply("302 Found", { { "Location", "https://elsewhere.example/login" } }, ""));
    auto answer = forward(page_request("GET", "/api/chat/page"));
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.headers.get("location"), "https://elsewhere.example/login");
    // A single request shows that the bridge left following the redirect to the page.
    EXPECT_EQ(server().requests().size(), 1u);
}

// The page's requests come back to it in a burst through the main loop, so their connections
// wait together before the next requests take them: each must still be there, not a new handshake.
TEST_F(PassThrough, RequestsInFlightTogetherKeepTheirConnections)
{
    constexpr int in_flight = 16;
    // Shared by the scripts of all connections. The count runs on over the rounds, so the gate
    // holds back just the first sixteen requests.
    struct Gate {
        std::mutex mutex;
        std::condition_variable all_came;
        int requests { 0 };
    };
    // The first requests are answered only once all of them came, so each holds a connection.
    auto gate = std::make_shared<Gate>();
    // The script loops to serve several requests on one connection. The connections must be served
    // side by side: one after another, the first script would wait at the gate for requests whose
    // connections had not had their turn.
    serve(
        [gate](Peer& peer) {
            while (peer.read_request()) {
                {
                    std::unique_lock lock(gate->mutex);
                    ++gate->requests;
                    gate->all_came.notify_all();
                    // The time limit lets the test go on to its checks if a request never comes,
                    // rather than hang. The predicate is tested before waiting, so later rounds
                    // pass straight through.
                    gate->all_came.wait_for(lock, 10s, [&] { return gate->requests >= in_flight; });
                }
                if (!peer.write(reply("200 OK", {}, "ok")))
                    return;
            }
        },
        {}, ScriptedServer::Serving::AllAtOnce);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::shared_future<framework::SchemeResponse>> answers;
        for (int i = 0; i < in_flight; ++i)
            answers.push_back(start_forward(page_request("GET", "/api/chat/threads")));
        // All answers must be in before the next round, so that the sixteen connections are idle
        // together when it starts.
        ASSERT_TRUE(pump_until([&] {
            return std::ranges::all_of(answers, [](auto const& answer) { return answer.wait_for(0s) == std::future_status::ready; });
        }));
        for (auto const& answer : answers)
            EXPECT_EQ(answer.get().status, 200);
    }
    // Three rounds of 16 make 48 requests. Only the first round may open connections; the other 32
    // requests must reuse them.
    EXPECT_EQ(server().connections(), in_flight);
}

TEST_F(PassThrough, PathsOutsideTheApiAreNotFound)
{
    serve_bytes(reply("200 OK", {}, "ok"));
    // Dot segments that climb out of "/api/", plain and percent-encoded in either case, then names
    // that lack the exact prefix: no slash after "api", two slashes before it, or "/api/" just in
    // the query.
    for (auto path : { "/api/../x", "/api/%2e%2e/x", "/api/%2E%2e/chat", "/apix", "/api", "//api/x", "/login?next=/api/" }) {
        SCOPED_TRACE(path);
        auto answer = forward(page_request("GET", path));
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.headers.fields(), error_headers());
        EXPECT_EQ(answer.body, error_body("not_found"));
    }
    // The bridge turned them down by itself, before connecting.
    EXPECT_EQ(server().connections(), 0);
}

TEST_F(PassThrough, NothingLeavesWhileTheWindowShowsAnotherPage)
{
    serve_bytes(reply("200 OK", {}, "ok"));
    store_cookie(host_cookie("session", "s1", "/"));
    // A load that has merely started on another host is enough; it needn't finish. The session is
    // stored and the server listens, so the window's page is the one thing that stops the request.
    driver().start_load("main", "https://web.other.quenderly.space/");
    driver().pump();
    auto answer = forward(page_request("GET", "/api/chat/page"));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.headers.fields(), error_headers());
    EXPECT_EQ(answer.body, error_body("vantrel_not_shown"));
    EXPECT_EQ(server().connections(), 0);
}

// Header values that could end a header line early never travel, in either direction.
TEST_F(PassThrough, LineBreaksAndNulsInHeadersStopAtTheBridge)
{
    // The s suffix makes a std::string of the full literal; as a plain C string the answer would
    // end at the NUL.
    serve_bytes("HTTP/1.1 200 OK\r\nETag: \"a\0b\"\r\nContent-Length: 2\r\n\r\nok"s);
    for (auto const& text : { "a\r\nX-Injected: 1"s, "a\nb"s, "a\rb"s, "a\0b"s }) {
        SCOPED_TRACE(text);
        auto answer = forward(page_request("GET", "/api/x", { { "Accept", text } }));
        EXPECT_EQ(answer.status, 502);
        EXPECT_EQ(answer.body, error_body("vantrel_unreachable"));
    }
    // None of the four requests reached the server, so those 502s came from the bridge's check of
    // the page's header.
    EXPECT_EQ(server().requests().size(), 0u);
    // The Vantrel's own NUL is refused on the way back too.
    auto answer = forward(page_request("GET", "/api/x"));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, error_body("vantrel_unreachable"));
    // This time the request did arrive, so it was the answer that the bridge refused.
    EXPECT_EQ(server().requests().size(), 1u);
}

// One way for an answer to go wrong. The name also becomes the test's suffix, so it must be unique
// and hold characters valid in a test name.
struct BrokenCase {
    char const* name;
    std::string answer;  // what the Vantrel writes before it hangs up (or waits)
    bool wait_after;     // keep the connection open instead of hanging up
};

class BrokenAnswer : public PassThrough, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenAnswer, IsUnreachable)
{
    auto const& c = GetParam();
    // The limits are small to keep the cases short: 64 KiB of body, and half a second for a server
    // that goes silent.
    serve(
        [&](Peer& peer) {
            if (!peer.read_request())
                return;
            peer.write(c.answer);
            // Keeps the connection open until the bridge ends it, so a silent case can't pass
            // because the server hung up.
            if (c.wait_after)
                peer.wait_for_close();
        },
        vantrel::Limits { .answer_bytes = 64 * 1024, .answer_time = 500ms });
    // Even where a good head and part of the body came, the page gets the bridge's error and none
    // of the server's bytes.
    auto answer = forward(page_request("GET", "/api/x"));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.headers.fields(), error_headers());
    EXPECT_EQ(answer.body, error_body("vantrel_unreachable"));
}

// ResetMidBody sends 10 of 100 announced bytes, SilentAfterTheHead 5 of 10. OverTheCap is one byte
// too long, 65537. The chunked one announces no total, and its chunks of 40 KiB fit singly but
// make 80 KiB together.
INSTANTIATE_TEST_SUITE_P(PassThrough, BrokenAnswer,
    ::testing::Values(BrokenCase { "NoAnswer", "", false }, BrokenCase { "HalfAHead", "HTTP/1.1 200 OK\r\nContent-", false },
        BrokenCase { "ResetMidBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false },
        BrokenCase { "OverTheCap", reply("200 OK", {}, std::string(64 * 1024 + 1, 'x')), false },
        BrokenCase { "OverTheCapChunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + net::testing::chunk(std::string(40 * 1024, 'x'))
                + net::testing::chunk(std::string(40 * 1024, 'y')),
            true },
        BrokenCase { "SilentAfterTheHead", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", true },
        BrokenCase { "Silent", "", true }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(PassThrough, AnswerAtTheCapArrivesWhole)
{
    std::string const body(64 * 1024, 'x');
    // The limit is inclusive and counts the body without the head: 65536 bytes pass here, while
    // OverTheCap fails with one more.
    serve_bytes(reply("200 OK", {}, body), vantrel::Limits { .answer_bytes = body.size() });
    auto answer = forward(page_request("GET", "/api/x"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, body);
}

TEST_F(PassThrough, NobodyListeningIsUnreachable)
{
    start_bridge();
    // The headless window is merely told that the page loaded, so the dashboard counts as shown
    // with no server behind it. That is why the answer is 502 and not the 503 for another page.
    show_dashboard(net::testing::unused_port());
    auto answer = forward(page_request("GET", "/api/x"));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, error_body("vantrel_unreachable"));
}

TEST_F(PassThrough, CookiesTheVantrelSetsLandInTheDashboardsStore)
{
    // Of these eight, parent and other name a domain that isn't the host's own and odd has bytes
    // outside ASCII, so all three are dropped. Without a usable Path, as in plain and relative,
    // the path comes from the request: "/api/chat/page" gives "/api/chat".
    serve_bytes("HTTP/1.1 200 OK\r\n"
                "Set-Cookie: plain=1\r\n"
                "Set-Cookie: dotted=2; Domain=.web.acme.quenderly.space; Path=/\r\n"
                "Set-Cookie: parent=3; Domain=acme.quenderly.space\r\n"
                "Set-Cookie: other=4; Domain=web.evil.quenderly.space\r\n"
                "Set-Cookie: relative=5; Path=api\r\n"
                "Set-Cookie: gone=6; Max-Age=0\r\n"
                "Set-Cookie: odd=caf\xc3\xa9\r\n"
                "Set-Cookie: session=new; Secure; HttpOnly; SameSite=Lax\r\n"
                "Content-Length: 0\r\n\r\n");
    // Has the name, host and default path the server's new session will get, so the new one must
    // replace it.
    store_cookie(host_cookie("session", "old", "/api/chat"));
    EXPECT_EQ(forward(page_request("GET", "/api/chat/page")).status, 200);

    // Just the fields this test compares, with a defaulted == so that whole lists can be checked
    // in order.
    struct Kept {
        std::string name, value, domain, path;
        bool expired;
        bool operator==(Kept const&) const = default;
    };
    std::vector<Kept> kept;
    // A session cookie's empty expiry doesn't equal 0, so just the one with Max-Age=0 counts as
    // expired. The headless store still lists it, which lets the test see that the deletion was
    // passed on.
    for (auto const& cookie : driver().cookies())
        kept.push_back({ cookie.name, cookie.value, cookie.domain, cookie.path, cookie.expires == 0 });
    EXPECT_EQ(kept,
        (std::vector<Kept> { { "plain", "1", vantrel_host, "/api/chat", false },
            { "dotted", "2", std::string(".") + vantrel_host, "/", false },
            { "relative", "5", vantrel_host, "/api/chat", false }, { "gone", "6", vantrel_host, "/api/chat", true },
            { "session", "new", vantrel_host, "/api/chat", false } }));
    // The list just compared ends with the session, so back() is that cookie.
    auto const session = driver().cookies().back();
    EXPECT_TRUE(session.secure);
    EXPECT_TRUE(session.http_only);
    EXPECT_EQ(session.same_site, framework::SameSite::Lax);
}

// The page, or the dashboard it sends somewhere, must not act before the new session is stored.
TEST_F(PassThrough, AnswersOnlyOnceTheStoreConfirmed)
{
    serve_bytes(reply("200 OK", { { "Set-Cookie", "session=renewed; Path=/" }, { "Set-Cookie", "b=1" } }, "body"));
    // Must come before the request, or the store could confirm at once and the answer would not
    // have to wait.
    driver().hold_cookie_confirmations(true);
    // forward() would pump until an answer came, and none can while the confirmations are held.
    auto answer = start_forward(page_request("GET", "/api/chat/page"));
    // The driver lists cookies as soon as they are set, confirmed or not, so two entries mean the
    // bridge has handed both over.
    ASSERT_TRUE(pump_until([&] { return driver().cookies().size() == 2; }));
    // The cookies are with the store, unconfirmed: the answer waits.
    pump_until([] { return false; }, 200ms);
    // The main loop has just run for 200 ms, time for an answer sent too early to show up.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    // One confirmation for each Set-Cookie line; the answer depends on both.
    EXPECT_EQ(driver().release_cookie_confirmations(), 2u);
    ASSERT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get().status, 200);
    EXPECT_EQ(answer.get().body, "body");
}

} // namespace
} // namespace quenderly::testing
