/*
 * Runs HttpClient against small servers on the loopback address and compares both the answer the
 * caller gets and the bytes the server received. Where a peer is needed, the test hands
 * ScriptedServer a function that plays the server's side of a connection, then sends a request and
 * looks at the recorded requests and the number of connections. Failures come back as values:
 * Invalid for a request that is refused before connecting, Network for a peer or a lookup that
 * fails, Timeout for a peer that stays silent. Scripts run while the test waits in the client, so
 * state shared with them is atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "runtime/one_shot.h"
#include "test_support.h"

namespace quenderly::net::testing {
namespace {

using namespace std::chrono_literals;

// Uses the numeric address, so requests made through this helper need no name lookup.
std::string local(ScriptedServer const& server, std::string_view path)
{
    return url("http", "127.0.0.1", server.port(), path);
}

TEST(HttpClient, GetReturnsStatusHeadersAndBody)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        // The two cookie headers differ in letter case on purpose: headers_named() must treat them
        // as one name, keep both values and return them in the order they arrived.
        peer.write(reply("200 OK", { { "Content-Type", "text/plain" }, { "Set-Cookie", "a=1" }, { "set-cookie", "b=2" } }, "hello"));
    });
    auto response = HttpClient().send({ .url = local(server, "/api/items?page=2#top") });
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(response->headers_named("Set-Cookie"), (std::vector<std::string> { "a=1", "b=2" }));
    EXPECT_EQ(response->header("Location"), std::nullopt);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& head = requests[0].head;
    // The fragment stays on this side; the non-default port goes into Host.
    EXPECT_TRUE(head.starts_with("GET /api/items?page=2 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", server.port())), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

TEST(HttpClient, AnnouncesBodiesByMethod)
{
    // An empty content_length means the header must be missing, which is not the same as "0".
    struct Case {
        std::string method;
        std::string body;
        std::optional<std::string> content_length;
    };
    // An empty body is announced as "Content-Length: 0" for POST and DELETE, but not at all for
    // GET and HEAD.
    Case const cases[] = {
        { "GET", "", std::nullopt },
        { "HEAD", "", std::nullopt },
        { "POST", "", "0" },
        { "DELETE", "", "0" },
        { "POST", "a=1&b=2", "7" },
        { "PUT", "x", "1" },
    };
    ScriptedServer server([](Peer& peer) {
        auto request = peer.read_request();
        // There is no request to answer when the client closes the connection without sending one.
        if (!request)
            return;
        if (request->head.starts_with("HEAD ")) {
            // The length of the body a GET would get, and no body. A client that waits for
            // those bytes waits until its time-out.
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
            // The connection stays open, since closing it would end a client's mistaken wait for
            // the five bytes and hide the error until some other check.
            peer.wait_for_close();
            return;
        }
        peer.write(reply("200 OK", {}, "done!"));
    });
    HttpClient client;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        // The server's record grows over the whole loop, so each case expects exactly one request
        // more than before.
        auto const before = server.requests().size();
        // The five seconds bound a client that waits for a body after HEAD; it then fails here
        // instead of hanging.
        auto response = client.send({ .method = c.method, .url = local(server, "/form"), .body = c.body, .request_timeout = 5s });
        ASSERT_TRUE(response) << response.error().detail;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, c.method == "HEAD" ? "" : "done!");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        auto const& received = requests.back();
        EXPECT_TRUE(received.head.starts_with(c.method + " /form HTTP/1.1\r\n")) << received.head;
        auto const at = received.head.find("\r\nContent-Length: ");
        if (c.content_length)
            EXPECT_NE(received.head.find("\r\nContent-Length: " + *c.content_length + "\r\n"), std::string::npos) << received.head;
        else
            EXPECT_EQ(at, std::string::npos) << received.head;
        EXPECT_EQ(received.body, c.body);
    }
}

TEST(HttpClient, KeepsHeadersInOrderButFramesTheRequestItself)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        peer.write(reply("204 No Content", {}, ""));
    });
    // Host, Transfer-Encoding and Content-Length decide where the request goes and where it ends,
    // so the caller's values must be dropped. A length of 99 with a three byte body would leave
    // the server waiting for 96 bytes more.
    Request request {
        .method = "POST",
        .url = local(server, "/"),
        .headers = { { "Host", "evil.example" }, { "Accept", "a" }, { "accept", "b" },
            { "Transfer-Encoding", "chunked" }, { "content-length", "99" }, { "X-Empty", "" } },
        .body = "abc",
    };
    auto response = HttpClient().send(request);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->status, 204);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& head = requests[0].head;
    EXPECT_EQ(head.find("evil.example"), std::string::npos) << head;
    EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
    // Leaving out the first letter of "length" makes the search match both "Content-Length" and
    // "content-length".
    EXPECT_EQ(head.find("ength: 99"), std::string::npos) << head;
    // The search is case-sensitive, so it tells the two headers apart and also shows that names go
    // out spelled as the caller gave them.
    auto const first = head.find("\r\nAccept: a\r\n");
    auto const second = head.find("\r\naccept: b\r\n");
    ASSERT_NE(first, std::string::npos) << head;
    EXPECT_GT(second, first) << head;
    EXPECT_NE(head.find("\r\nX-Empty: \r\n"), std::string::npos) << head;
    EXPECT_EQ(requests[0].body, "abc");
}

TEST(HttpClient, RefusesRequestsThatCannotBeSentSafely)
{
    // The script hardly matters; the server is there so that connections() can prove no request
    // got as far as connecting.
    ScriptedServer server([](Peer& peer) { peer.read_request(); });
    auto const good = local(server, "/");
    // The cases are an unusable address, a scheme other than HTTP, a method that is no token, and
    // header text that would break the head. A line break in a value would turn "Injected: yes"
    // into a header of its own. The value with a NUL is built with its length, 3, because a plain
    // literal would end at the NUL.
    Request const cases[] = {
        { .url = "not a url" },
        { .url = "ftp://127.0.0.1/file" },
        { .url = "file:///etc/passwd" },
        { .method = "GE T", .url = good },
        { .method = "", .url = good },
        { .url = good, .headers = { { "Bad Name", "x" } } },
        { .url = good, .headers = { { "X-Split", "a\r\nInjected: yes" } } },
        { .url = good, .headers = { { "X-Split", "a\nb" } } },
        { .url = good, .headers = { { "X-Nul", std::string("a\0b", 3) } } },
    };
    HttpClient client;
    for (auto const& request : cases) {
        SCOPED_TRACE(request.method + " " + request.url);
        auto response = client.send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code, ErrorCode::Invalid) << response.error().detail;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, ReturnsEveryStatusAsItIsAndNeverFollowsRedirects)
{
    struct Case {
        std::string status_line;
        std::uint16_t status;
    };
    Case const cases[] = {
        { "301 Moved Permanently", 301 },
        { "302 Found", 302 },
        { "307 Temporary Redirect", 307 },
        { "401 Unauthorized", 401 },
        { "403 Forbidden", 403 },
        { "404 Not Found", 404 },
        { "410 Gone", 410 },
        { "503 Service Unavailable", 503 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status_line);
        // A new server for each status, so the connection count below belongs to this case alone.
        // Following the Location header would have raised it to 2.
        ScriptedServer server([&](Peer& peer) {
            peer.read_request();
            // Location is sent with the error statuses too, so the test also covers a client that
            // would look at the header without looking at the status.
            peer.write(reply(c.status_line, { { "Location", "/elsewhere" } }, "said " + c.status_line));
        });
        auto response = HttpClient().send({ .url = local(server, "/start") });
        ASSERT_TRUE(response) << response.error().detail;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, "said " + c.status_line);
        EXPECT_EQ(response->header("location"), "/elsewhere");
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST(HttpClient, SkipsInterimAnswers)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        // Both answers go out in one write and may arrive in one read, so the client has to carry
        // on with the bytes left behind the interim head instead of waiting for more.
        peer.write("HTTP/1.1 100 Continue\r\n\r\n" + reply("200 OK", {}, "final"));
    });
    auto response = HttpClient().send({ .method = "POST", .url = local(server, "/"), .body = "x" });
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "final");
}

TEST(HttpClient, JoinsAChunkedBody)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Chunk borders and write borders differ: two chunks share this write, and the last piece
        // shares the next one with the empty chunk that ends the body. The client may rely on
        // neither.
        peer.write(chunk("hel") + chunk("lo "));
        peer.write(chunk("world") + chunk(""));
    });
    auto response = HttpClient().send({ .url = local(server, "/") });
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "hello world");
}

TEST(HttpClient, BadPeersGiveNetworkErrors)
{
    struct Case {
        std::string name;
        ScriptedServer::Script script;
    };
    // The connection closes when a script returns, which is how the "close" cases cut the answer
    // short. "only ten b" is 10 of the 100 announced bytes, the lone chunk lacks the empty one
    // that should follow, and "zz" is no hexadecimal size.
    Case const cases[] = {
        { "garbage status line", [](Peer& peer) {
             peer.read_request();
             peer.write("HELLO THERE\r\n\r\n");
         } },
        { "close without an answer", [](Peer& peer) { peer.read_request(); } },
        { "close in the middle of the head", [](Peer& peer) {
             peer.read_request();
             peer.write("HTTP/1.1 200 OK\r\nContent-Ty");
         } },
        { "close in the middle of the body", [](Peer& peer) {
             peer.read_request();
             peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
         } },
        { "close between chunks", [](Peer& peer) {
             peer.read_request();
             peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("abc"));
         } },
        { "bad chunk size", [](Peer& peer) {
             peer.read_request();
             peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
         } },
        { "endless headers", [](Peer& peer) {
             peer.read_request();
             peer.write("HTTP/1.1 200 OK\r\n");
             std::string const filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
             // The loop has no end of its own: it stops when a write fails, which happens once the
             // client has given up on the head and hung up.
             while (peer.write(filler)) { }
         } },
    };
    HttpClient client;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        // A client that merely waited would end with Timeout after five seconds and fail the check
        // for Network below.
        auto response = client.send({ .url = local(server, "/"), .request_timeout = 5s });
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code, ErrorCode::Network) << response.error().detail;
        // The message must name the host and port, so that a failure can be traced to its server.
        EXPECT_NE(response.error().detail.find(fmt::format("127.0.0.1:{}", server.port())), std::string::npos)
            << response.error().detail;
    }
}

TEST(HttpClient, EndlessFramingEndsAtTheBufferCap)
{
    // Framing that never ends: each would grow the client's buffer without bound and re-parse it
    // on every read. The request's time-out is far away; the cap must end it long before.
    std::string const head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string start;
        std::string filler;
    };
    // Each case leaves a different part open: the size line of the first chunk, the size line of a
    // later chunk, one trailer field, and the list of trailer fields. No body bytes arrive
    // meanwhile, so a limit on the body would not catch them.
    Case const cases[] = {
        { "chunk extension", head + "5;ext=", std::string(4096, 'e') },
        { "chunk extension after a piece", head + chunk("hello") + "5;", std::string(4096, 'e') },
        { "trailer field", head + chunk("hello") + "0\r\nX-Trailer: ", std::string(4096, 't') },
        { "many trailer fields", head + "0\r\n", "X-T: " + std::string(64, 't') + "\r\n" },
    };
    HttpClient client;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::size_t> sent { 0 };
        ScriptedServer server([&](Peer& peer) {
            peer.read_request();
            peer.write(c.start);
            // The 1 GiB bound stops the script even when the client has no cap; normally the write
            // fails much earlier because the client has closed.
            while (sent < (std::size_t { 1 } << 30) && peer.write(c.filler))
                sent += c.filler.size();
        });
        // send() and stream() are checked in turn, since both must respect the cap.
        for (bool streamed : { false, true }) {
            SCOPED_TRACE(streamed ? "stream" : "send");
            auto const started = std::chrono::steady_clock::now();
            Result<void> outcome;
            if (streamed) {
                StreamEvents events;
                client.stream({ .url = local(server, "/"), .request_timeout = 60s }, events.handler());
                std::string last;
                // Events before the end, such as the head or the "hello" piece, are skipped; only
                // how the stream ended counts here.
                while (!last.starts_with("end "))
                    last = events.next();
                outcome = last == "end ok" ? Result<void> {} : fail(ErrorCode::Network, last);
            } else {
                auto response = client.send({ .url = local(server, "/"), .request_timeout = 60s });
                outcome = response ? Result<void> {} : tl::unexpected(response.error());
            }
            ASSERT_FALSE(outcome);
            // This text tells the cap apart from a time-out or a lost connection, which would also
            // be errors.
            EXPECT_NE(outcome.error().detail.find("longer than"), std::string::npos) << outcome.error().detail;
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
            // What the client took in is bounded by its cap and the sockets' buffers.
            EXPECT_LT(sent.load(), std::size_t { 64 } << 20);
            sent = 0;
        }
    }
}

TEST(HttpClient, RefusedConnectionIsANetworkError)
{
    // An IPv6 address is connected to directly (a machine without IPv6 fails the connection too).
    for (std::string_view host : { "127.0.0.1", "[::1]" }) {
        SCOPED_TRACE(host);
        auto response = HttpClient().send({ .url = url("http", host, unused_port(), "/") });
        // Both addresses must fail in the same way, which also shows that the brackets around the
        // IPv6 address are understood.
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code, ErrorCode::Network);
        EXPECT_NE(response.error().detail.find("could not connect"), std::string::npos) << response.error().detail;
    }
}

TEST(HttpClient, ZeroRequestTimeoutMeansNoLimit)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        peer.write(reply("200 OK", {}, "unhurried"));
    });
    // Zero switches the limit off. Taken as a duration it would have run out before the answer
    // came.
    auto response = HttpClient({ .request_timeout = std::chrono::milliseconds::zero() }).send({ .url = local(server, "/") });
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "unhurried");
}

TEST(HttpClient, TheConnectTimeOutEndsOnceConnected)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        // The answer comes 500 ms after the connect limit of one second. With no request limit
        // set, only a connect timer left running could end this request.
        std::this_thread::sleep_for(1500ms);
        peer.write(reply("200 OK", {}, "after the connect limit"));
    });
    auto response = HttpClient({ .connect_timeout = 1s, .request_timeout = std::chrono::milliseconds::zero() })
                        .send({ .url = local(server, "/") });
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "after the connect limit");
}

TEST(HttpClient, OneClientServesManyThreads)
{
    ScriptedServer server([](Peer& peer) {
        // The reply repeats the request's method and path, for example "GET /2/3", so each thread
        // can tell its own answer from another's.
        if (auto request = peer.read_request())
            peer.write(reply("200 OK", {}, request->head.substr(0, request->head.find(" HTTP/1.1"))));
    });
    HttpClient const client;
    std::atomic<int> answered { 0 };
    {
        // A jthread joins when it is destroyed, so the closing brace of this block waits for all
        // four threads before the count is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is copied because the loop goes on changing it while the thread runs; what is
            // captured by reference outlives the threads.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i) {
                    auto path = fmt::format("/{}/{}", t, i);
                    auto response = client.send({ .url = local(server, path) });
                    if (response && response->body == "GET " + path)
                        ++answered;
                }
            });
        }
    }
    // Four threads with five requests each.
    EXPECT_EQ(answered.load(), 20);
}

TEST(HttpClient, SilentServerTimesOut)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        // The server keeps the connection open without a word, so the client's own clock has to
        // end the request; a close would give Network instead.
        peer.wait_for_close();
    });
    struct Case {
        std::string name;
        ClientOptions options;
        std::optional<std::chrono::milliseconds> request_timeout;
    };
    // Without a time-out of its own a request takes the client's, and with one it uses that. In
    // the last case 150 ms must win over 60 s.
    Case const cases[] = {
        { "client's time-out", { .request_timeout = 150ms }, std::nullopt },
        { "request's own time-out", {}, 150ms },
        { "request's time-out shorter than the client's", { .request_timeout = 60s }, 150ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = HttpClient(c.options).send({ .url = local(server, "/"), .request_timeout = c.request_timeout });
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code, ErrorCode::Timeout) << response.error().detail;
    }
}

TEST(HttpClient, EnforcesTheBodyLimit)
{
    struct Case {
        std::string name;
        std::string answer;
        bool fits;
    };
    // The limit is inclusive: 10 bytes pass and 11 fail. Chunked answers announce no total, so
    // there the pieces have to be added up, 5 + 5 against 5 + 6.
    Case const cases[] = {
        { "announced length at the limit", reply("200 OK", {}, "0123456789"), true },
        { "announced length over the limit", reply("200 OK", {}, "0123456789A"), false },
        { "chunks at the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("01234") + chunk("56789") + chunk(""), true },
        { "chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("01234") + chunk("56789A") + chunk(""), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](Peer& peer) {
            peer.read_request();
            peer.write(c.answer);
        });
        auto response = HttpClient().send({ .url = local(server, "/"), .body_limit = 10 });
        // A body over the limit makes the whole request fail; it is not cut to 10 bytes and
        // returned.
        EXPECT_EQ(response.has_value(), c.fits);
        if (!c.fits) {
            EXPECT_NE(response.error().detail.find("larger than 10 bytes"), std::string::npos) << response.error().detail;
        }
    }
}

TEST(HttpClient, InjectedResolverNamesTheAddressesToTry)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        peer.write(reply("200 OK", {}, "dashboard"));
    });
    // Guards the list of names, as the resolver need not run on the test's thread. Both are
    // declared before the client, whose resolver refers to them, and so outlive it.
    std::mutex mutex;
    std::vector<std::string> asked;
    HttpClient client({ .resolver = [&](std::string_view host) -> Result<std::vector<std::string>> {
        std::lock_guard lock(mutex);
        asked.emplace_back(host);
        if (host != dashboard_host)
            return fail(ErrorCode::NotFound, "unknown host");
        // Nothing listens on 127.0.0.2: the client moves on to the next address.
        return std::vector<std::string> { "127.0.0.2", "127.0.0.1" };
    } });

    auto response = client.send({ .url = url("http", dashboard_host, server.port(), "/") });
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "dashboard");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].head.find(fmt::format("\r\nHost: {}:{}\r\n", dashboard_host, server.port())), std::string::npos);

    auto unknown = client.send({ .url = url("http", "nowhere.quenderly.dev", server.port(), "/") });
    ASSERT_FALSE(unknown);
    // The resolver's NotFound reaches the caller as Network; only its text is passed on.
    EXPECT_EQ(unknown.error().code, ErrorCode::Network);
    EXPECT_NE(unknown.error().detail.find("unknown host"), std::string::npos) << unknown.error().detail;

    // An address needs no lookup.
    ASSERT_TRUE(client.send({ .url = local(server, "/") }));
    std::lock_guard lock(mutex);
    // Two names for three requests: each name was looked up once, and the numeric address not at
    // all.
    EXPECT_EQ(asked, (std::vector<std::string> { dashboard_host, "nowhere.quenderly.dev" }));
}

TEST(HttpClient, ResolverAnswerThatIsNoAddressFails)
{
    HttpClient client({ .resolver = [](std::string_view) -> Result<std::vector<std::string>> {
        // A resolver has to return numeric addresses. "localhost" is a name again, and it must
        // fail here rather than go through a second lookup.
        return std::vector<std::string> { "localhost" };
    } });
    auto response = client.send({ .url = "http://web.acme.quenderly.space/" });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code, ErrorCode::Network);
}

TEST(HttpClient, SendAsyncAnswersOnARuntimeWorker)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        peer.write(reply("200 OK", {}, "later"));
    });
    HttpClient client;
    struct Outcome {
        Result<Response> response;
        std::thread::id thread;
    };
    // The second address is refused without connecting. Even that error must arrive through the
    // callback and on another thread, not from inside send_async().
    for (auto const& target : { local(server, "/"), std::string("gopher://127.0.0.1/") }) {
        SCOPED_TRACE(target);
        auto [sender, receiver] = runtime::OneShot<Outcome>::make();
        // Sending uses the sender up. The shared_ptr lets the callback own it and still be
        // copyable.
        auto shared_sender = std::make_shared<runtime::OneShot<Outcome>::Sender>(std::move(sender));
        client.send_async({ .url = target }, [shared_sender](Result<Response> response) {
            std::move(*shared_sender).send({ std::move(response), std::this_thread::get_id() });
        });
        // Blocks until the callback has sent its outcome, so the server and the client stay alive
        // until the request is done.
        auto outcome = std::move(receiver).receive();
        ASSERT_TRUE(outcome);
        EXPECT_NE(outcome->thread, std::this_thread::get_id());
        if (target.starts_with("http:")) {
            ASSERT_TRUE(outcome->response) << outcome->response.error().detail;
            EXPECT_EQ(outcome->response->body, "later");
        } else {
            ASSERT_FALSE(outcome->response);
            EXPECT_EQ(outcome->response.error().code, ErrorCode::Invalid);
        }
    }
}

} // namespace
} // namespace quenderly::net::testing
