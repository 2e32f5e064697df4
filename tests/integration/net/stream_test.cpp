/*
 * Checks the streaming call of HttpClient against scripted servers: the order of its events,
 * cancelling, stopping, time-outs, broken bodies and large bodies. In most tests a script on the
 * server thread reads the request and writes chosen bytes, while StreamEvents turns the client's
 * callbacks into lines that the test reads in order with next(). Where the two sides must wait for
 * each other, a WatchCell links them. Such cells are declared before the server, whose destructor
 * joins the thread that uses them.
 */
#include <gtest/gtest.h>

#include "runtime/watch_cell.h"
#include "test_pki.h"
#include "test_support.h"

namespace quenderly::net::testing {
namespace {

using namespace std::chrono_literals;

// Ends with the empty line, so the output of chunk() can be appended directly.
std::string const chunked_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(HttpClientStream, HandsOverPiecesAsTheyArrive)
{
    auto const& pki = test_pki();
    runtime::WatchCell<bool> go;
    ScriptedServer server([&](Peer& peer) {
        peer.read_request();
        peer.write(chunked_head + chunk("data: one\n\n"));
        // The second piece waits for the test to have seen the first: a client that held the
        // body back until its end would deliver both together.
        go.wait_for(5s);
        // The empty chunk ends the body; without it the stream would finish with an error instead
        // of "end ok".
        peer.write(chunk("data: two\n\n") + chunk(""));
    }, pki.server);
    StreamEvents events;
    HttpClient().stream({ .url = url("https", "127.0.0.1", server.port(), "/api/events"), .request_timeout = 10s }, events.handler());
    EXPECT_EQ(events.next(), "head 200");
    EXPECT_EQ(events.next(), "piece data: one\n\n");
    // The script is held until here, so the first piece must have arrived without the second.
    go.set(true);
    EXPECT_EQ(events.next(), "piece data: two\n\n");
    EXPECT_EQ(events.next(), "end ok");
}

TEST(HttpClientStream, CancellingClosesTheConnection)
{
    runtime::WatchCell<bool> closed;
    ScriptedServer server([&](Peer& peer) {
        peer.read_request();
        peer.write(chunked_head + chunk("first"));
        // The last chunk is not sent, so the body stays open and the cancel below is what ends the
        // stream, well before the 10 s time-out.
        peer.wait_for_close();
        closed.set(true);
    });
    StreamEvents events;
    Cancellation cancellation;
    HttpClient().stream({ .url = url("http", "127.0.0.1", server.port(), "/"), .request_timeout = 10s }, events.handler(), cancellation);
    EXPECT_EQ(events.next(), "head 200");
    EXPECT_EQ(events.next(), "piece first");
    EXPECT_FALSE(cancellation.is_cancelled());
    cancellation.cancel();
    EXPECT_EQ(events.next(), "end error the request was cancelled");
    EXPECT_TRUE(cancellation.is_cancelled());
    // The end event shows only that the client reported the cancel. This cell is set once the
    // server's read has ended, which shows that the connection was dropped too.
    EXPECT_EQ(closed.wait_for(5s), true);
}

TEST(HttpClientStream, CancelledBeforeItStartsEndsWithoutAHead)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        peer.write(reply("200 OK", {}, "too late"));
    });
    StreamEvents events;
    Cancellation cancellation;
    // Cancelling comes before the call, so the very first event must be the end. Had the request
    // gone through, the script's answer would show up as "head 200".
    cancellation.cancel();
    HttpClient().stream({ .url = url("http", "127.0.0.1", server.port(), "/") }, events.handler(), cancellation);
    EXPECT_EQ(events.next(), "end error the request was cancelled");
}

TEST(HttpClientStream, StoppingAtTheHeadLeavesTheBodyUnread)
{
    runtime::WatchCell<bool> closed;
    ScriptedServer server([&](Peer& peer) {
        peer.read_request();
        peer.write("HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("no"));
        peer.wait_for_close();
        closed.set(true);
    });
    StreamEvents events;
    // The handler returns Flow::Stop from the head callback. That counts as a normal end, so "end
    // ok" is expected although the body was left unfinished, and no piece may come between.
    HttpClient().stream({ .url = url("http", "127.0.0.1", server.port(), "/"), .request_timeout = 10s }, events.handler(Flow::Stop));
    EXPECT_EQ(events.next(), "head 401");
    EXPECT_EQ(events.next(), "end ok");
    EXPECT_EQ(closed.wait_for(5s), true);
}

TEST(HttpClientStream, FailureBeforeTheHeadEndsWithoutOne)
{
    StreamEvents events;
    HttpClient().stream({ .url = url("http", "127.0.0.1", unused_port(), "/") }, events.handler());
    EXPECT_TRUE(events.next().starts_with("end error could not connect to 127.0.0.1:"));

    // The one event of the first call has been taken, so the next line belongs to this call and
    // the same StreamEvents can serve both.
    HttpClient().stream({ .url = "mailto:someone@example.com" }, events.handler());
    EXPECT_TRUE(events.next().starts_with("end error unsupported scheme"));
}

TEST(HttpClientStream, BrokenBodyEndsWithAnError)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        // The script returns without the last chunk and the server closes the connection in
        // mid-body. The piece that did arrive must still be handed over before the error.
        peer.write(chunked_head + chunk("partial"));
    });
    StreamEvents events;
    HttpClient().stream({ .url = url("http", "127.0.0.1", server.port(), "/") }, events.handler());
    EXPECT_EQ(events.next(), "head 200");
    EXPECT_EQ(events.next(), "piece partial");
    EXPECT_TRUE(events.next().starts_with("end error could not read the body from"));
}

// Bytes that differ from piece to piece, so that a piece lost, repeated or overwritten shows.
std::string varied_body(std::size_t size)
{
    std::string body(size, '\0');
    // Index 0 gives 'a', index 7 gives 1 + 7 = 8, so 'i', and index 13 gives 1 + 0, so 'b'. The
    // pattern repeats every 182 bytes, when i / 7 has grown by 26 and i % 13 is back where it was;
    // a shift by 4096, which is 22 * 182 + 92, therefore shows.
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + (i / 7 + i % 13) % 26);
    return body;
}

TEST(HttpClientStream, ABodyOfManyPiecesArrivesWholeOnEitherCall)
{
    auto const body = varied_body(600 * 1024);
    struct Case {
        std::string name;
        std::string answer;
    };
    // Both answers carry the same 614400 bytes. The second splits them into chunks of 70000 and
    // 544400, so the client must join chunks of unequal size.
    Case const cases[] = {
        { "announced length", reply("200 OK", {}, body) },
        { "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body.substr(0, 70000))
                + chunk(body.substr(70000)) + chunk("") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The script handles one request and returns, which closes the connection. The send and
        // the stream below thus each get a connection and a run of the script.
        ScriptedServer server([&](Peer& peer) {
            peer.read_request();
            peer.write(c.answer);
        });
        auto const address = url("http", "127.0.0.1", server.port(), "/");
        auto whole = HttpClient().send({ .url = address });
        ASSERT_TRUE(whole) << whole.error().detail;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large bodies.
        EXPECT_TRUE(whole->body == body) << "send";

        StreamEvents events;
        HttpClient().stream({ .url = address }, events.handler());
        EXPECT_EQ(events.next(), "head 200");
        std::string streamed;
        int pieces = 0;
        auto event = events.next();
        // "piece " is 6 characters long, so substr(6) leaves the bytes alone. The first event of
        // another kind ends the loop and must be the end.
        for (; event.starts_with("piece "); event = events.next(), ++pieces)
            streamed += event.substr(6);
        EXPECT_EQ(event, "end ok");
        EXPECT_GT(pieces, 1);
        EXPECT_TRUE(streamed == body) << "stream";
    }
}

TEST(HttpClientStream, ABodyAlreadyAtHandGoesOverWholeNotPerTlsRecord)
{
    // Small enough to fit the loopback's buffers while the client waits; six TLS records.
    auto const body = varied_body(96 * 1024);
    runtime::WatchCell<bool> written;
    ScriptedServer server([&](Peer& peer) {
        peer.read_request();
        written.set(peer.write(reply("200 OK", {}, body)));
    }, test_pki().server);
    StreamEvents events;
    auto handler = events.handler();
    // Holds the client at the head until the script has finished writing, so the body is waiting
    // when reading starts. The capture copies the old callback before the assignment replaces it,
    // so the wrapper calls the recording one and not itself.
    handler.on_head = [&, on_head = handler.on_head](Response const& head) {
        written.wait_for(5s);
        return on_head(head);
    };
    HttpClient().stream({ .url = url("https", "127.0.0.1", server.port(), "/"), .request_timeout = 10s }, handler);
    EXPECT_EQ(events.next(), "head 200");
    std::string streamed;
    int pieces = 0;
    auto event = events.next();
    for (; event.starts_with("piece "); event = events.next(), ++pieces)
        streamed += event.substr(6);
    EXPECT_EQ(event, "end ok");
    EXPECT_TRUE(streamed == body);
    // A TLS record holds at most 16384 bytes, so 98304 bytes need at least six; handing over one
    // piece per record would exceed this bound.
    EXPECT_LE(pieces, 2);
}

TEST(HttpClientStream, TheTimeOutCoversTheBody)
{
    ScriptedServer server([](Peer& peer) {
        peer.read_request();
        peer.write(chunked_head + chunk("first"));
        // The connection stays open with the body unfinished, so only the 300 ms limit can end the
        // stream. The head and the first piece arrive before it, which shows that the limit keeps
        // running after the head.
        peer.wait_for_close();
    });
    StreamEvents events;
    HttpClient().stream({ .url = url("http", "127.0.0.1", server.port(), "/"), .request_timeout = 300ms }, events.handler());
    EXPECT_EQ(events.next(), "head 200");
    EXPECT_EQ(events.next(), "piece first");
    EXPECT_EQ(events.next(), fmt::format("end error 127.0.0.1:{} did not answer within 300 ms", server.port()));
}

TEST(HttpClientStream, BodyLimitDoesNotApplyToStreams)
{
    std::string const body(100, 'x');
    ScriptedServer server([&](Peer& peer) {
        peer.read_request();
        peer.write(reply("200 OK", {}, body));
    });
    StreamEvents events;
    // The body is ten times the limit, yet has to arrive whole. The pieces are joined because
    // their number is not fixed.
    HttpClient({ .body_limit = 10 }).stream({ .url = url("http", "127.0.0.1", server.port(), "/") }, events.handler());
    EXPECT_EQ(events.next(), "head 200");
    std::string received;
    auto event = events.next();
    for (; event.starts_with("piece "); event = events.next())
        received += event.substr(6);
    EXPECT_EQ(received, body);
    EXPECT_EQ(event, "end ok");
}

} // namespace
} // namespace quenderly::net::testing
