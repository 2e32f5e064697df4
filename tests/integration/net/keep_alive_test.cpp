/*
 * Checks when HttpClient sends a request over a connection it already has and when it must open a
 * new one. The tests read this from the server's side: connections() tells whether a connection
 * was reused, and requests() how many requests arrived. Requests go through send_async() or
 * stream(), and the test waits for each to end before the next, so that a kept connection can be
 * free again. A connection may be kept only after its answer was read completely; one that was
 * stopped early, closed by the server or left idle too long is given up. The last test plays the
 * TLS server by hand to see who hangs up after a failed handshake.
 */
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/watch_cell.h"
#include "test_pki.h"
#include "test_support.h"

namespace quenderly::net::testing {
namespace {

using namespace std::chrono_literals;

// Turns the asynchronous call into a blocking one. The callback refers to the local promise, which
// lives long enough because this function does not return before the answer is set.
Result<Response> send_through(HttpClient const& client, std::string const& target)
{
    std::promise<Result<Response>> answered;
    auto answer = answered.get_future();
    client.send_async({ .url = target, .request_timeout = 10s },
        [&answered](Result<Response> response) { answered.set_value(std::move(response)); });
    return answer.get();
}

// Answers every request of a connection until the client hangs up: "/head" and "/piece" with an
// answer whose body (from its start or after a piece) comes only with the next request, anything
// else with "whole".
void answer_each(Peer& peer)
{
    // The part of the last body still owed. It goes out ahead of the next answer on the same
    // connection, so a client that wrongly reuses the connection reads these bytes where it
    // expects a status line.
    std::string rest;
    while (auto request = peer.read_request()) {
        peer.write(rest);
        rest.clear();
        // Both split answers add up to these 13 bytes: "one-two-three" in one go, or "one-" (4)
        // followed by "two-three" (9).
        auto const head = std::string("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n");
        if (request->head.starts_with("GET /head ")) {
            peer.write(head);
            rest = "one-two-three";
        } else if (request->head.starts_with("GET /piece ")) {
            peer.write(head + "one-");
            rest = "two-three";
        } else {
            peer.write(reply("200 OK", {}, "whole"));
        }
    }
}

TEST(HttpClientKeepAlive, TheNextRequestToAnOriginTakesTheKeptConnection)
{
    ScriptedServer server(answer_each, test_pki().server);
    HttpClient client;
    auto const target = url("https", "127.0.0.1", server.port(), "/api/x");
    for (int i = 0; i < 3; ++i) {
        auto response = send_through(client, target);
        ASSERT_TRUE(response) << response.error().detail;
        EXPECT_EQ(response->body, "whole");
    }
    StreamEvents events;
    client.stream({ .url = target, .request_timeout = 10s }, events.handler());
    EXPECT_EQ(events.next(), "head 200");
    EXPECT_EQ(events.next(), "piece whole");
    EXPECT_EQ(events.next(), "end ok");
    // A failed request yields an empty body here, so the comparison fails cleanly instead of
    // reading a value that is not there.
    EXPECT_EQ(send_through(client, target).value_or(Response {}).body, "whole");
    EXPECT_EQ(server.connections(), 1);
    // Three requests in the loop, one stream and one more request after it, all on a single
    // connection.
    EXPECT_EQ(server.requests().size(), 5U);
}

TEST(HttpClientKeepAlive, AnAnswerReadInPartEndsItsConnection)
{
    struct Case {
        char const* name;
        char const* path;
        // Makes a request whose answer is abandoned partway, and returns only when that request
        // has ended.
        std::function<void(HttpClient const&, std::string const&)> half_read;
    };
    Case const cases[] = {
        { "stopped at the head", "/head",
            [](HttpClient const& client, std::string const& target) {
                StreamEvents events;
                // Stopping is the caller's choice and no failure, so the stream still ends with
                // "end ok" although no body was read.
                client.stream({ .url = target, .request_timeout = 10s }, events.handler(Flow::Stop));
                EXPECT_EQ(events.next(), "head 200");
                EXPECT_EQ(events.next(), "end ok");
            } },
        { "stopped after a piece", "/piece",
            [](HttpClient const& client, std::string const& target) {
                std::promise<void> ended;
                client.stream({ .url = target, .request_timeout = 10s },
                    { .on_piece = [](std::string_view) { return Flow::Stop; }, .on_end = [&](Result<void>) { ended.set_value(); } });
                ended.get_future().wait();
            } },
        { "past the body limit", "/head",
            [](HttpClient const& client, std::string const& target) {
                std::promise<Result<Response>> answered;
                // The head announces 13 bytes and the limit is 4, so the request fails with the
                // rest of the body unread.
                client.send_async({ .url = target, .request_timeout = 10s, .body_limit = 4 },
                    [&](Result<Response> response) { answered.set_value(std::move(response)); });
                EXPECT_FALSE(answered.get_future().get());
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer_each, test_pki().server);
        HttpClient client;
        c.half_read(client, url("https", "127.0.0.1", server.port(), c.path));
        // On the old connection the rest of the first body would be read as this answer.
        auto response = send_through(client, url("https", "127.0.0.1", server.port(), "/next"));
        EXPECT_EQ(response ? response->body : response.error().detail, "whole");
        EXPECT_EQ(server.connections(), 2);
    }
}

TEST(HttpClientKeepAlive, AConnectionTheServerClosedIsNotUsedAgain)
{
    struct Case {
        char const* name;
        ScriptedServer::Script first_connection;
        std::size_t requests;  // that reach the server
    };
    // In the first case the server closes after its answer, so it sees one request there and one
    // on the new connection. In the second it reads the next request and closes without answering;
    // the client sends it again on a new connection, which makes 1 + 1 + 1 = 3.
    Case const cases[] = {
        { "closed while idle",
            [](Peer& peer) {
                peer.read_request();
                peer.write(reply("200 OK", {}, "whole"));
            },
            2 },
        { "closed as the next request came",
            [](Peer& peer) {
                peer.read_request();
                peer.write(reply("200 OK", {}, "whole"));
                peer.read_request();
            },
            3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> connection { 0 };
        ScriptedServer server(
            [&](Peer& peer) {
                // Only the first connection follows the case's script; later ones are served
                // normally, so a retry can succeed.
                if (connection++ == 0)
                    c.first_connection(peer);
                else
                    answer_each(peer);
            },
            test_pki().server);
        HttpClient client;
        auto const target = url("https", "127.0.0.1", server.port(), "/api/x");
        ASSERT_TRUE(send_through(client, target));
        auto response = send_through(client, target);
        ASSERT_TRUE(response) << response.error().detail;
        EXPECT_EQ(response->body, "whole");
        EXPECT_EQ(server.connections(), 2);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST(HttpClientKeepAlive, AnIdleConnectionIsClosedAfterItsTime)
{
    // Declared before the server, whose script sets it, so that it outlives the server.
    runtime::WatchCell<bool> closed;
    ScriptedServer server([&](Peer& peer) {
        // Returns only when the client has hung up. The server never closes first here, so the
        // cell set below proves that the client did.
        answer_each(peer);
        closed.set(true);
    });
    HttpClient client({ .idle_timeout = 200ms });
    ASSERT_TRUE(send_through(client, url("http", "127.0.0.1", server.port(), "/")));
    EXPECT_EQ(closed.wait_for(5s), true);
}

TEST(HttpClientKeepAlive, AFailedTlsSetUpIsClosedNotKept)
{
    // This server stays on the line after its certificate was refused: only the client ends it.
    std::uint16_t port = 0;
    int const listener = listen_on_loopback(port);
    // The client does not know the issuer of this certificate, so it must break off the handshake.
    SSL_CTX* context = make_server_context(test_pki().stranger);
    runtime::WatchCell<bool> hung_up;
    std::thread server([&] {
        int const peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        SSL* tls = SSL_new(context);
        SSL_set_fd(tls, peer);
        EXPECT_NE(SSL_accept(tls), 1);
        pollfd waiting { peer, POLLIN, 0 };
        char byte = 0;
        // True only if the client hangs up within five seconds: recv() gives 0 for an orderly
        // close and -1 for a reset. A time-out of poll() gives false.
        hung_up.set(::poll(&waiting, 1, 5000) == 1 && ::recv(peer, &byte, 1, 0) <= 0);
        // SSL_set_fd() leaves the socket with its owner, so freeing the session does not close it
        // and the descriptor needs its own close.
        SSL_free(tls);
        ::close(peer);
    });
    HttpClient client;
    auto response = send_through(client, url("https", "127.0.0.1", port, "/"));
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().detail.find("unable to get local issuer certificate"), std::string::npos) << response.error().detail;
    // Waits longer than the five seconds of the server's poll, so the server's verdict is in even
    // when the client never hangs up.
    EXPECT_EQ(hung_up.wait_for(10s), true);
    // The thread uses both the listener and the context, so it has to finish before they are
    // released.
    server.join();
    ::close(listener);
    SSL_CTX_free(context);
}

} // namespace
} // namespace quenderly::net::testing
