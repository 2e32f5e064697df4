// The chat page's event streams and WebSockets through the bridge, against a scripted Vantrel
// over TLS that writes raw event-stream and WebSocket bytes: exactly what reaches the page's
// channel, and what the Vantrel receives.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "common/base64.h"
#include "common/utf8.h"
#include "computer/computer.h"
#include "runtime/channel.h"
#include "scripted_server.h"
#include "test_pki.h"

namespace quenderly::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using net::testing::chunk;
using net::testing::Peer;
using net::testing::ScriptedServer;

// The expected frames are built whole and compared as JSON values, so a missing or extra field
// fails a test, while the order of the keys does not matter. An event stream opens with a status,
// a socket with a protocol.
Json open_frame(int status) { return { { "kind", "open" }, { "status", status } }; }
Json text_frame(std::string text) { return { { "kind", "text" }, { "text", std::move(text) } }; }
Json end_frame() { return { { "kind", "end" } }; }
Json socket_open(std::string protocol) { return { { "kind", "open" }, { "protocol", std::move(protocol) } }; }
Json socket_close(int code, std::string reason) { return { { "code", code }, { "kind", "close" }, { "reason", std::move(reason) } }; }
// Carries no "kind", so code that asks for one must allow for its absence, as frame.value("kind",
// "") does.
Json bytes_frame(std::string_view bytes) { return { { "bytes", base64::encode(bytes) } }; }

// Only the head: a script appends the body as chunks and finishes it with chunk(""). A head sent
// without that last chunk leaves the stream open.
std::string event_stream_head(int status = 200)
{
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n", status);
}

// The value of a request header, its name compared without case.
std::optional<std::string> header_of(std::string const& head, std::string_view name)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7F can be. Lowering keeps the length, so an offset found in the
    // lowered copy also fits the original.
    auto lower = [](std::string text) {
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    auto const haystack = lower(head);
    // The leading line break ties the name to the start of a line, so "origin" cannot match inside
    // a value or at the end of a longer name.
    auto const at = haystack.find("\r\n" + lower(std::string(name)) + ": ");
    if (at == std::string::npos)
        return std::nullopt;
    // The 4 covers the line break before the name and the colon and space after it: "origin" found
    // at 30 has its value at 30 + 6 + 4 = 40. The value is cut from the original head, so its case
    // is kept.
    auto const start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

// A server frame: final, unmasked.
std::string ws_frame(std::uint8_t opcode, std::string_view payload)
{
    // 0x80 is the final-frame bit, so a text frame (opcode 1) starts with 0x81.
    std::string frame(1, static_cast<char>(0x80 | opcode));
    // Lengths below 126 fit the second byte. Otherwise 126 stands there and the length follows in
    // two bytes, high byte first: 300 becomes 126, 0x01, 0x2C. The 64-bit form is not written, so
    // a payload may have at most 65535 bytes.
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    return frame + std::string(payload);
}

std::string ws_close(std::uint16_t code, std::string_view reason)
{
    // The code goes first, high byte first: 1000 is 0x03E8 and becomes 0x03, 0xE8. The reason
    // follows without a terminator. A close frame's payload may hold 125 bytes at most, which
    // leaves 123 for the reason.
    std::string payload { static_cast<char>(code >> 8), static_cast<char>(code & 0xFF) };
    return ws_frame(8, payload + std::string(reason));
}

// The handshake's answer: 101 with the key's accept value and, when given, the chosen protocol.
std::string accept_answer(net::testing::ReceivedRequest const& request, std::optional<std::string> protocol = std::nullopt)
{
    auto key = header_of(request.head, "sec-websocket-key").value_or("");
    // The accept value is the SHA-1 of the client's key followed by the WebSocket protocol's fixed
    // GUID. The base64 is taken over the 20 raw digest bytes, not over their hex text; otherwise
    // the client would reject the handshake.
    auto const joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<unsigned char const*>(joined.data()), joined.size(), digest);
    auto answer = fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: {}\r\n",
        base64::encode(std::string_view(reinterpret_cast<char const*>(digest), sizeof digest)));
    // The protocol is written as given, without a check, so a script can also answer with bytes
    // that are no valid token, such as "p\xE9".
    if (protocol)
        answer += "Sec-WebSocket-Protocol: " + *protocol + "\r\n";
    return answer + "\r\n";
}

// False when no request came or the answer could not be written; scripts then stop instead of
// sending frames on a connection that has no handshake.
bool accept_socket(Peer& peer, std::optional<std::string> protocol = std::nullopt)
{
    auto request = peer.read_request();
    return request && peer.write(accept_answer(*request, std::move(protocol)));
}

// The opcode is the low four bits of the first byte: 1 is text, 2 binary, 8 close. The final-frame
// bit is dropped, so a fragmented message would show up as several of these.
struct ClientFrame {
    int opcode;
    std::string payload;
};

// The next frame the client sent, unmasked.
std::optional<ClientFrame> read_client_frame(Peer& peer)
{
    // Gives nullopt when the connection ends anywhere inside a frame, so a caller never sees part
    // of one. The mask bit is not checked: four mask bytes are always read, which holds because a
    // WebSocket client must mask every frame it sends.
    auto head = peer.read_exact(2);
    if (!head)
        return std::nullopt;
    std::size_t length = static_cast<unsigned char>((*head)[1]) & 0x7F;
    // 126 announces a two-byte length and 127 an eight-byte one. Both are big-endian, so the loop
    // shifts what it has and adds the next byte: 0x01, 0x2C gives 1 * 256 + 44 = 300.
    if (length >= 126) {
        auto extended = peer.read_exact(length == 126 ? 2 : 8);
        if (!extended)
            return std::nullopt;
        length = 0;
        for (char c : *extended)
            length = (length << 8) | static_cast<unsigned char>(c);
    }
    auto mask = peer.read_exact(4);
    // A missing mask makes the payload missing too, so the one check below covers both reads and
    // the mask can be dereferenced in the loop.
    auto payload = mask ? peer.read_exact(length) : std::nullopt;
    if (!payload)
        return std::nullopt;
    // The four mask bytes repeat over the payload: byte 5 is combined with mask byte 1. The same
    // XOR masks and unmasks.
    for (std::size_t i = 0; i < payload->size(); ++i)
        (*payload)[i] = static_cast<char>((*payload)[i] ^ (*mask)[i % 4]);
    return ClientFrame { static_cast<unsigned char>((*head)[0]) & 0x0F, std::move(*payload) };
}

// Reads what the client sends until its close frame, so that closing our end cannot reset the
// connection before the client has read everything.
void wait_for_client_close(Peer& peer)
{
    // Also ends when the connection drops, since read_client_frame then gives nullopt. Frames
    // before the close are read and thrown away.
    while (auto frame = read_client_frame(peer)) {
        if (frame->opcode == 8)
            return;
    }
}

// Lets a script wait for the test between two steps.
class Gate {
public:
    Gate()
    {
        auto [sender, receiver] = runtime::Channel<int>::make();
        m_sender.emplace(std::move(sender));
        m_receiver = std::make_shared<runtime::Channel<int>::Receiver>(std::move(receiver));
    }
    // Each open sends one value and each wait takes one, so one open lets one wait through. It
    // must not follow close(), which empties the optional dereferenced here.
    void open() { m_sender->send(1); }
    // Every wait, now and later, ends.
    void close() { m_sender.reset(); }
    // False once the test is over.
    bool wait() const { return m_receiver->receive().has_value(); }

private:
    std::optional<runtime::Channel<int>::Sender> m_sender;
    std::shared_ptr<runtime::Channel<int>::Receiver> m_receiver;
};

class Streams : public BridgeTest {
protected:
    // Each test calls this first. The order matters: the dashboard needs the server's port and the
    // started bridge, and the capture of standard error begins last, so that output from the setup
    // does not count against the test.
    void serve(std::function<void(Peer&)> script, vantrel::Limits limits = {})
    {
        m_server.emplace(std::move(script), net::testing::test_pki().server);
        start_bridge(limits);
        show_dashboard(m_server->port());
        show_chat();
        // The page's streams and sockets say nothing on standard error, whatever they meet and
        // however they end, the app's exit included. The dashboard's visit loads the device key
        // on a thread of its own and names the key's backend there: that comes first.
        app().state<computer::Computer>().key();
        ::testing::internal::CaptureStderr();
        // Set only once the capture runs, because TearDown may fetch the captured text only after
        // a capture was started. A test that stops before this point is torn down without that
        // check.
        m_capturing = true;
    }

    // A Vantrel that reads the handshake and answers nothing while the test runs.
    void serve_silence(vantrel::Limits limits)
    {
        // The request is read first, so the client has sent its whole handshake and is waiting for
        // the answer. The script then holds the connection open until the gate lets it go.
        serve(
            [this](Peer& peer) {
                if (peer.read_request())
                    gate.wait();
            },
            limits);
    }

    ScriptedServer& server() { return *m_server; }

    // The result is only the stream's id or a refusal. What the stream delivers, a failed
    // connection included, arrives as frames on the named channel.
    tl::expected<Json, std::string> events(std::string const& path, std::string const& channel_id)
    {
        return driver().invoke("local-chat", "vantrel_events", { { "path", path }, { "channel", channel(channel_id) } });
    }

    // The body is the raw message. The socket's id and the kind of frame travel in headers, since
    // a body of bytes has no room for named arguments.
    tl::expected<Json, std::string> send_frame(std::string bytes, framework::Headers headers)
    {
        return driver().invoke_bytes("local-chat", "vantrel_socket_send", std::move(bytes),
            framework::headless::InvokeOptions { std::nullopt, std::move(headers) });
    }

    // Asks the app's own state rather than the page, so a test can tell that a stream was really
    // released and did not merely fall silent.
    bool is_open(std::uint64_t id) { return app().state<vantrel::Vantrel>().is_open(id); }

    // A script still waiting ends, so the server can stop.
    void TearDown() override
    {
        gate.close();
        BridgeTest::TearDown();
        // Checked after the base class has torn down, so anything written while the app exits is
        // caught as well.
        if (m_capturing) {
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        }
    }

    // Outlives the server, whose scripts wait on it.
    Gate gate;

private:
    std::optional<ScriptedServer> m_server;
    bool m_capturing = false;
};

// The texts of a stream's "text" frames, joined.
std::string joined_text(std::vector<Json> const& frames)
{
    // Where the text is divided between frames depends on how the bytes arrive, so tests compare
    // the joined text instead of single frames.
    std::string text;
    for (auto const& frame : frames) {
        if (frame.value("kind", "") == "text")
            text += frame["text"].get<std::string>();
    }
    return text;
}

TEST_F(Streams, AnEventStreamAsksOnlyForEventsAndEndsWithTheBody)
{
    serve([](Peer& peer) {
        if (peer.read_request())
            peer.write(event_stream_head() + chunk("data: one\n\n") + chunk(""));
    });
    auto id = events("/api/chat/threads/7/events?after=3", "c1");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 1);
    auto frames = drain("c1");
    // The open frame, at least one text frame and the end; the text may come in more than one
    // piece.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front(), open_frame(200));
    EXPECT_EQ(joined_text(frames), "data: one\n\n");
    EXPECT_EQ(frames.back(), end_frame());
    EXPECT_FALSE(is_open(1));

    auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    // The head is compared byte for byte, which also fixes the order of the headers and rules out
    // others, such as a user agent. With no cookie stored, the cookie header is still sent, empty.
    EXPECT_EQ(requests[0].head,
        fmt::format("GET /api/chat/threads/7/events?after=3 HTTP/1.1\r\nHost: {}:{}\r\ncookie: \r\n"
                    "origin: https://{}:{}\r\naccept: text/event-stream\r\n\r\n",
            vantrel_host, server().port(), vantrel_host, server().port()));
}

// Cut at every byte: a character split between two pieces comes whole with the later one, and
// none comes as a replacement character.
TEST_F(Streams, ACharacterSplitBetweenPiecesArrivesWhole)
{
    std::string const body = "data: \xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80\n\n";
    // Written by the test and read by the script on another thread. It is set before the request
    // is made and stays the same until the stream has ended, so both halves are cut at the same
    // place.
    std::atomic<std::size_t> cut { 0 };
    serve([&](Peer& peer) {
        if (!peer.read_request() || !peer.write(event_stream_head() + chunk(body.substr(0, cut))) || !gate.wait())
            return;
        peer.write(chunk(body.substr(cut)) + chunk(""));
    });
    // The characters of two, three and four bytes start at 6, 9 and 13. The cuts from 6 to 18
    // therefore fall before, inside and after each of them.
    for (std::size_t at = 6; at < body.size(); ++at) {
        SCOPED_TRACE(at);
        cut = at;
        auto const channel_id = fmt::format("cut-{}", at);
        ASSERT_TRUE(events("/api/events", channel_id));
        // What the first piece holds of whole characters.
        auto const whole_first = utf8::StreamDecoder().feed(body.substr(0, at));
        auto before = driver().receive_channel("local-chat", channel_id).messages;
        // Waits until all the whole characters of the first piece have come. The size check below
        // ends the test if too much text arrives, since the two texts could then never become
        // equal.
        while (joined_text(before) != whole_first) {
            auto more = driver().receive_channel("local-chat", channel_id);
            ASSERT_FALSE(more.closed);
            before.insert(before.end(), more.messages.begin(), more.messages.end());
            ASSERT_LE(joined_text(before).size(), whole_first.size());
        }
        // The second piece is sent only now, after the first was seen, so the two cannot reach the
        // decoder as one.
        gate.open();
        auto after = drain(channel_id);
        EXPECT_EQ(before.front(), open_frame(200));
        // The later text starts at the first byte held back, not at the cut: for cut 7 it starts
        // at byte 6, with the whole two-byte character.
        EXPECT_EQ(joined_text(after), body.substr(whole_first.size()));
        EXPECT_EQ(after.back(), end_frame());
    }
}

TEST_F(Streams, ABadByteBecomesAReplacementAndTheStreamGoesOn)
{
    serve([](Peer& peer) {
        if (peer.read_request())
            peer.write(event_stream_head() + chunk("data: x\xFFy\n\n") + chunk("data: z\n\n") + chunk(""));
    });
    ASSERT_TRUE(events("/api/events", "c1"));
    auto frames = drain("c1");
    // \xFF can never occur in UTF-8, so it alone turns into U+FFFD, written EF BF BD. The letters
    // beside it and the next chunk are untouched.
    EXPECT_EQ(joined_text(frames), "data: x\xEF\xBF\xBDy\n\ndata: z\n\n");
    EXPECT_EQ(frames.back(), end_frame());
}

TEST_F(Streams, ANon200AnswerGivesItsStatusAndTheEnd)
{
    serve([](Peer& peer) {
        if (peer.read_request())
            peer.write("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"error\":\"signedout\"}");
    });
    ASSERT_TRUE(events("/api/events", "c1"));
    // Comparing all the frames shows that the answer's body is not passed on: the page learns the
    // status and nothing else.
    EXPECT_EQ(drain("c1"), (std::vector<Json> { open_frame(401), end_frame() }));
}

TEST_F(Streams, WhatTheBridgeCannotPassIsA502AndTheEnd)
{
    serve([](Peer&) { });
    // Outside the Vantrel's "/api/".
    auto id = events("/login", "c1");
    // The call itself succeeds and gives an id; the refusal comes through the channel, in the same
    // form as an answer from a server.
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(drain("c1"), (std::vector<Json> { open_frame(502), end_frame() }));
    // The main window no longer shows the chat's Vantrel.
    driver().finish_load("main", "https://example.org/");
    driver().pump();
    ASSERT_TRUE(events("/api/events", "c2"));
    EXPECT_EQ(drain("c2"), (std::vector<Json> { open_frame(502), end_frame() }));
    // Neither stream may have reached the network: both were refused before a connection was made.
    EXPECT_EQ(server().connections(), 0);
}

TEST_F(Streams, OnlyTheChatPageReachesTheVantrel)
{
    serve([](Peer&) { });
    driver().finish_load("local-chat", "quenderly://localhost/index.html");
    driver().pump();
    std::string const refusal = "Only Quenderly for Mac's own chat reaches the Vantrel through the app.";
    EXPECT_EQ(events("/api/events", "c1").error(), refusal);
    EXPECT_EQ(socket("/api/screen", {}, "c2").error(), refusal);
    EXPECT_EQ(send_frame("x", { { "socket", "1" } }).error(), refusal);
    EXPECT_EQ(driver().invoke("local-chat", "vantrel_close", { { "id", 1 } }).error(), refusal);
    // Arguments are decoded before the check.
    EXPECT_EQ(driver().invoke("local-chat", "vantrel_close", { { "id", "1" } }).error(),
        "invalid args `id` for command `vantrel_close`: invalid type: string \"1\", expected u64");
    // Ids start at 1, so this shows that neither the refused stream nor the refused socket left
    // anything open.
    EXPECT_FALSE(is_open(1));
}

TEST_F(Streams, ASocketCarriesTheOriginTheOfferedProtocolsAndNoCookies)
{
    serve([](Peer& peer) {
        if (accept_socket(peer, "chat.v2") && peer.write(ws_close(1000, "done")))
            wait_for_client_close(peer);
    });
    // Stored so that the missing cookie header below means something: there is a cookie for this
    // host that could have been sent.
    store_cookie(host_cookie("session", "s1", "/"));
    auto id = socket("/api/chat/agents/4/screen/live?x=1#top", { "chat.v2", "qv-ticket.abc" }, "s1");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(drain("s1"), (std::vector<Json> { socket_open("chat.v2"), socket_close(1000, "done") }));
    auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& head = requests[0].head;
    // The query is kept, but the fragment "#top" is not sent, as it has no place in a request
    // line.
    EXPECT_TRUE(head.starts_with("GET /api/chat/agents/4/screen/live?x=1 HTTP/1.1\r\n")) << head;
    EXPECT_EQ(header_of(head, "origin"), fmt::format("https://{}:{}", vantrel_host, server().port()));
    EXPECT_EQ(header_of(head, "sec-websocket-protocol"), "chat.v2, qv-ticket.abc");
    EXPECT_EQ(header_of(head, "cookie"), std::nullopt);
    EXPECT_EQ(header_of(head, "user-agent"), std::nullopt);
    EXPECT_EQ(requests[0].server_name, vantrel_host);
}

TEST_F(Streams, NoProtocolsOfferNoneAndBadOnesAreRefusedBeforeAnyId)
{
    serve([](Peer& peer) {
        if (accept_socket(peer) && peer.write(ws_close(1000, "")))
            wait_for_client_close(peer);
    });
    // In turn: a line break that would add a header, a comma, which separates the offered
    // protocols, a space, an empty name, a name given twice, and a control character after a good
    // name. One bad entry refuses the whole list.
    std::vector<std::string> const refused[] = {
        { "a\r\nx-injected: 1" }, { "a,b" }, { "a b" }, { "" }, { "ok", "ok" }, { "ok", "bad\n" },
    };
    for (auto const& protocols : refused) {
        SCOPED_TRACE(::testing::PrintToString(protocols));
        EXPECT_EQ(socket("/api/screen", protocols, "x").error(), "failed to parse header value");
    }
    EXPECT_EQ(socket("/login", {}, "x").error(), "Not a Vantrel API address.");
    EXPECT_EQ(server().connections(), 0);

    auto id = socket("/api/screen", {}, "s1");
    ASSERT_TRUE(id) << id.error();
    // Still the first id: the refused calls above used none up.
    EXPECT_EQ(*id, 1);
    // No protocol chosen: the open frame says "".
    EXPECT_EQ(drain("s1"), (std::vector<Json> { socket_open(""), socket_close(1000, "") }));
    EXPECT_EQ(header_of(server().requests().at(0).head, "sec-websocket-protocol"), std::nullopt);
}

TEST_F(Streams, ASocketWithoutAShownVantrelIsRefused)
{
    serve([](Peer&) { });
    driver().finish_load("main", "https://example.org/");
    driver().pump();
    // Unlike an event stream, which reports the same state as a 502 on its channel, a socket is
    // refused by the call itself and gets no id.
    EXPECT_EQ(socket("/api/screen", {}, "x").error(), "The window shows no Vantrel for this chat.");
}

// Pings go unseen; the close frame's code and reason, or 1005, or 1006, come once, last.
TEST_F(Streams, TheServersMessagesThenOneCloseFrame)
{
    std::atomic<int> ending { 0 };
    serve([&](Peer& peer) {
        if (!accept_socket(peer, "p\xE9"))
            return;
        // The three frames go out in one write, with the ping between the messages. The binary
        // payload needs its length given, because it starts with a zero byte that would otherwise
        // end the string.
        peer.write(ws_frame(1, "hello") + ws_frame(9, "ping") + ws_frame(2, std::string("\x00\xFF\x01", 3)));
        switch (ending.load()) {
        case 0:
            peer.write(ws_close(1000, "bye"));
            break;
        case 1:
            // A close frame without a payload has no code. The page is told 1005, which stands for
            // exactly that and is never sent in a frame.
            peer.write(ws_frame(8, ""));
            break;
        case 2:
            peer.write(ws_close(4321, "app"));
            break;
        default:
            break;  // dropped without a close frame
        }
        // The last case must return at once, because the return is what drops the connection;
        // waiting here would leave both ends waiting for each other.
        if (ending < 3)
            wait_for_client_close(peer);
    });
    std::pair<int, Json> const endings[] = {
        { 0, socket_close(1000, "bye") },
        { 1, socket_close(1005, "") },
        { 2, socket_close(4321, "app") },
        { 3, socket_close(1006, "") },
    };
    for (auto const& [which, close] : endings) {
        SCOPED_TRACE(which);
        // Set before the socket is opened, so the script for this connection already reads the
        // right ending.
        ending = which;
        auto const channel_id = fmt::format("s{}", which);
        auto id = socket("/api/screen", { "p" }, channel_id);
        ASSERT_TRUE(id) << id.error();
        // A protocol that is not visible ASCII reads as none.
        EXPECT_EQ(drain(channel_id),
            (std::vector<Json> { socket_open(""), text_frame("hello"), bytes_frame(std::string("\x00\xFF\x01", 3)), close }));
        EXPECT_FALSE(is_open(static_cast<std::uint64_t>(*id)));
    }
}

TEST_F(Streams, AHandshakeThatNeverCompletesEndsAs1006)
{
    vantrel::Limits limits;
    limits.socket_handshake_time = 300ms;
    serve_silence(limits);
    ASSERT_TRUE(socket("/api/screen", {}, "s1"));
    // No open frame comes first, since the handshake was never answered.
    EXPECT_EQ(drain("s1"), (std::vector<Json> { socket_close(1006, "") }));
}

TEST_F(Streams, FramesGoBothWaysInOrder)
{
    std::vector<ClientFrame> received;
    std::mutex received_mutex;
    serve([&](Peer& peer) {
        if (!accept_socket(peer))
            return;
        // The close is sent only after all three frames were stored, so once drain has seen it,
        // the test can count on a full list.
        for (int i = 0; i < 3; ++i) {
            auto frame = read_client_frame(peer);
            if (!frame)
                return;
            std::lock_guard lock(received_mutex);
            received.push_back(*frame);
        }
        peer.write(ws_close(1000, ""));
        wait_for_client_close(peer);
    });
    auto id = socket("/api/screen", {}, "s1");
    ASSERT_TRUE(id);
    // The predicate accepts any frame, so this returns with the first one, the open frame, and the
    // sends below happen on an open socket.
    ASSERT_EQ(read_until("s1", [](Json const&) { return true; }), std::vector<Json> { socket_open("") });
    std::string const binary("\x00\x01\xFE\xFF", 4);
    EXPECT_EQ(send_frame("h\xC3\xA9llo", { { "socket", "+1" }, { "kind", "text" } }), Json(nullptr));
    EXPECT_EQ(send_frame(binary, { { "socket", "1" }, { "kind", "binary" } }), Json(nullptr));
    EXPECT_EQ(send_frame("Text", { { "socket", "1" }, { "kind", "Text" } }), Json(nullptr));
    EXPECT_EQ(drain("s1"), std::vector<Json> { socket_close(1000, "") });
    std::lock_guard lock(received_mutex);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].opcode, 1);
    EXPECT_EQ(received[0].payload, "h\xC3\xA9llo");
    EXPECT_EQ(received[1].opcode, 2);
    EXPECT_EQ(received[1].payload, binary);
    EXPECT_EQ(received[2].opcode, 2);  // "Text" is no text kind
    EXPECT_EQ(received[2].payload, "Text");
}

TEST_F(Streams, TheSendHeadersDecideWhichSocketAndWhatKind)
{
    serve([&](Peer& peer) {
        if (accept_socket(peer))
            gate.wait();
    });
    ASSERT_TRUE(socket("/api/screen", {}, "s1"));
    ASSERT_EQ(read_until("s1", [](Json const&) { return true; }), std::vector<Json> { socket_open("") });
    struct Case {
        framework::Headers headers;
        std::string bytes;
        tl::expected<Json, std::string> answer;
    };
    auto const which = tl::unexpected(std::string("Which socket?"));
    // A leading plus and leading zeros are accepted, as in "+1" and "0001". Signs alone or
    // doubled, spaces and trailing letters are not, nor is 18446744073709551616, which is 2^64 and
    // so one more than 64 bits can hold. A well-formed id that is not open gets a different
    // answer.
    Case const cases[] = {
        { { { "socket", "1" } }, "x", Json(nullptr) },
        { { { "socket", "+1" } }, "x", Json(nullptr) },
        { { { "socket", "0001" } }, "x", Json(nullptr) },
        { {}, "x", which },
        { { { "socket", "" } }, "x", which },
        { { { "socket", "-1" } }, "x", which },
        { { { "socket", "+" } }, "x", which },
        { { { "socket", "++1" } }, "x", which },
        { { { "socket", "1x" } }, "x", which },
        { { { "socket", " 1" } }, "x", which },
        { { { "socket", "18446744073709551616" } }, "x", which },
        { { { "socket", "2" } }, "x", tl::unexpected(std::string("That socket is closed.")) },
        { { { "socket", "1" }, { "kind", "text" } }, "ok\xE2\x82", tl::unexpected(std::string("incomplete utf-8 byte sequence from index 2")) },
        { { { "socket", "1" }, { "kind", "text" } }, "a\xE2\x82z", tl::unexpected(std::string("invalid utf-8 sequence of 2 bytes from index 1")) },
        { { { "socket", "1" }, { "kind", "Text" } }, "\xFF", Json(nullptr) },
    };
    // All cases use the same socket in turn. The last one still succeeds, so a refused send, bad
    // UTF-8 included, leaves the socket open.
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.headers.fields()));
        EXPECT_EQ(send_frame(c.bytes, c.headers), c.answer);
    }
    // A JSON body is no frame.
    EXPECT_EQ(driver().invoke("local-chat", "vantrel_socket_send", { { "bytes", "x" } }, { std::nullopt, { { "socket", "1" } } }),
        tl::unexpected(std::string("A frame is bytes.")));
    gate.open();
}

// Closed by the page: the socket says nothing more to the page, the Vantrel gets a close frame,
// and later sends find the socket closed.
TEST_F(Streams, CloseThenSend)
{
    std::atomic<int> closing_code { 0 };
    serve([&](Peer& peer) {
        if (!accept_socket(peer))
            return;
        auto frame = read_client_frame(peer);
        // The code is in the first two bytes, high byte first: 0x03, 0xE8 gives 1000. Only the
        // first frame is looked at, so if anything came before the close frame, the code would
        // stay 0 and the test would fail.
        if (frame && frame->opcode == 8 && frame->payload.size() >= 2)
            closing_code = (static_cast<unsigned char>(frame->payload[0]) << 8) | static_cast<unsigned char>(frame->payload[1]);
        // The answer has a reason of its own, so it would be noticed if it were passed on to the
        // page.
        if (peer.write(ws_close(1000, "echo")))
            peer.wait_for_close();
    });
    auto id = socket("/api/screen", {}, "s1");
    ASSERT_TRUE(id);
    ASSERT_EQ(read_until("s1", [](Json const&) { return true; }), std::vector<Json> { socket_open("") });
    EXPECT_EQ(driver().invoke("local-chat", "vantrel_close", { { "id", 1 } }), Json(nullptr));
    EXPECT_EQ(send_frame("late", { { "socket", "1" } }), tl::unexpected(std::string("That socket is closed.")));
    EXPECT_EQ(drain("s1"), std::vector<Json> {});
    // The script stores the code on its own thread, so the test has to wait for it. 0 means that
    // no close frame has come yet.
    EXPECT_TRUE(pump_until([&] { return closing_code.load() != 0; }));
    EXPECT_EQ(closing_code, 1000);
    // Closing an id again, or one never given, changes nothing.
    EXPECT_EQ(driver().invoke("local-chat", "vantrel_close", { { "id", 1 } }), Json(nullptr));
    EXPECT_EQ(driver().invoke("local-chat", "vantrel_close", { { "id", 99 } }), Json(nullptr));
}

// Sends queue up while the handshake waits; past the queue's limit the socket ends.
TEST_F(Streams, AFullOutgoingQueueEndsTheSocket)
{
    vantrel::Limits limits;
    // Two sends of 8 bytes make 16 and fit; the third would make 24. That send is refused and the
    // whole socket ends, instead of one message being dropped from the middle.
    limits.socket_queue_bytes = 20;
    serve_silence(limits);
    ASSERT_TRUE(socket("/api/screen", {}, "s1"));
    EXPECT_EQ(send_frame("12345678", { { "socket", "1" } }), Json(nullptr));
    EXPECT_EQ(send_frame("12345678", { { "socket", "1" } }), Json(nullptr));
    EXPECT_EQ(send_frame("12345678", { { "socket", "1" } }), tl::unexpected(std::string("That socket is closed.")));
    EXPECT_EQ(drain("s1"), std::vector<Json> { socket_close(1006, "") });
    EXPECT_EQ(send_frame("1", { { "socket", "1" } }), tl::unexpected(std::string("That socket is closed.")));
}

TEST_F(Streams, AMessageOverTheLimitEndsTheSocket)
{
    vantrel::Limits limits;
    limits.socket_message_bytes = 64;
    serve(
        [&](Peer& peer) {
            // The limit itself is still allowed: 64 bytes arrive, 65 end the socket. The script
            // sends no close frame, so the 1006 comes from the client's side.
            if (accept_socket(peer) && peer.write(ws_frame(1, std::string(64, 'a')) + ws_frame(2, std::string(65, 'b'))))
                wait_for_client_close(peer);
        },
        limits);
    ASSERT_TRUE(socket("/api/screen", {}, "s1"));
    EXPECT_EQ(drain("s1"), (std::vector<Json> { socket_open(""), text_frame(std::string(64, 'a')), socket_close(1006, "") }));
}

TEST_F(Streams, IdsAreSharedBySocketsAndEventStreams)
{
    serve([](Peer& peer) {
        auto request = peer.read_request();
        if (!request)
            return;
        if (request->head.find("/api/events") != std::string::npos) {
            peer.write(event_stream_head() + chunk(""));
            return;
        }
        peer.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_EQ(socket("/api/screen", {}, "s1"), Json(1));
    // A refused upgrade looks to the page like a lost connection: 1006 and no open frame, without
    // the 404. The failed socket has used up id 1, so the event stream gets 2.
    EXPECT_EQ(drain("s1"), std::vector<Json> { socket_close(1006, "") });
    EXPECT_EQ(events("/api/events", "e1"), Json(2));
    EXPECT_EQ(drain("e1"), (std::vector<Json> { open_frame(200), end_frame() }));
}

// A page that reloads while messages pour in: the old streams end and nothing more of them
// arrives, neither text nor an end or close frame.
TEST_F(Streams, AReloadMidBurstEndsEverythingSilently)
{
    std::atomic<bool> writes_failed { false };
    // The Vantrel below never reads, so it never answers the socket's close frame either.
    vantrel::Limits limits;
    limits.socket_handshake_time = 500ms;
    serve([&](Peer& peer) {
        auto request = peer.read_request();
        if (!request)
            return;
        bool const is_socket = request->head.find("/api/screen") != std::string::npos;
        peer.write(is_socket ? accept_answer(*request) : event_stream_head());
        // Ends only when a write fails, which is how the script notices that the client has
        // dropped the connection.
        for (int i = 0;; ++i) {
            auto const text = fmt::format("data: {}\n\n", i);
            if (!peer.write(is_socket ? ws_frame(1, text) : chunk(text))) {
                writes_failed = true;
                return;
            }
        }
    }, limits);
    for (bool const is_socket : { false, true }) {
        SCOPED_TRACE(is_socket ? "socket" : "events");
        // Reset before the stream opens, so a failure left from the first round cannot pass for
        // one in the second.
        writes_failed = false;
        auto const channel_id = is_socket ? "s1" : "e1";
        auto id = is_socket ? socket("/api/screen", {}, channel_id) : events("/api/events", channel_id);
        ASSERT_TRUE(id);
        // The line break after the 3 keeps "data: 30" from matching. By then the burst is well
        // under way, and more messages are still coming.
        read_until(channel_id, [](Json const& frame) { return frame.value("text", "").find("data: 3\n") != std::string::npos; });
        // Until the new page commits, the old one still listens: whatever it gets is text.
        driver().start_load("local-chat", chat_page);
        // The stream is gone as soon as the load starts, before the new page is there.
        EXPECT_FALSE(is_open(static_cast<std::uint64_t>(*id)));
        for (auto const& frame : drain(channel_id))
            EXPECT_EQ(frame.value("kind", ""), "text") << frame;
        // The server's writes must fail too: the connection was closed, not just hidden from the
        // page.
        EXPECT_TRUE(pump_until([&] { return writes_failed.load(); }));
        driver().finish_load("local-chat", chat_page);
        driver().pump();
    }
}

} // namespace
} // namespace quenderly::testing
