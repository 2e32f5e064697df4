// The agent's screen over a WebSocket: who may open one (a ticket, the Vantrel's Origin), what
// it shows (the user's own lines, the whole screen first), pings, and the goodbye at shutdown.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/websocket_client.h"
#include "raw_peer.h"
#include "vantrel_fixture.h"

namespace quenderly::server::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Names the same agent as the path where ticket() gets its tickets, which is this one without
// "/live".
constexpr char const* live_path = "/api/chat/agents/scribe/screen/live";

// A screen socket opened with the shell's WebSocket client; what it hears is collected.
class ScreenWatcher {
public:
    // Returns before the socket is open, or refused: connect only starts it, and the handlers
    // below record what follows. Call opened(), messages() or closed() to wait for the outcome.
    ScreenWatcher(Vantrel const& vantrel, std::vector<std::string> protocols, std::string const& path = live_path)
        : m_state(std::make_shared<State>())
    {
        net::SocketOptions options;
        // Gives loopback for every name, so that the URL can carry the server's host name without
        // any DNS.
        options.resolver = [](std::string_view) -> Result<std::vector<std::string>> { return std::vector<std::string> { "127.0.0.1" }; };
        m_client.emplace(options);
        auto request = net::SocketRequest::to(fmt::format("wss://{}:{}{}", host, vantrel.port(), path));
        // Checked from left to right: the request is only used once it is known to exist.
        if (!request || !request->add_header("Origin", vantrel.origin()) || !request->offer_protocols(protocols))
            throw std::runtime_error("could not make the socket's request");
        net::SocketHandler handler;
        // The handlers hold the shared state and not the watcher, so a call that is still running
        // while the watcher is destroyed finds its mutex and lists alive.
        handler.on_open = [state = m_state](std::string const& protocol) {
            std::lock_guard lock(state->mutex);
            state->protocol = protocol;
            state->opened = true;
            state->changed.notify_all();
        };
        handler.on_message = [state = m_state](net::SocketMessage message) {
            std::lock_guard lock(state->mutex);
            state->messages.push_back(std::move(message));
            state->changed.notify_all();
            return net::Flow::Continue;
        };
        handler.on_close = [state = m_state](net::SocketClose close) {
            std::lock_guard lock(state->mutex);
            state->close = close;
            state->changed.notify_all();
        };
        m_socket.emplace(m_client->connect(std::move(*request), std::move(handler), m_cancellation));
    }

    // The client says goodbye by itself; a cancelled socket's handler hears nothing more.
    ~ScreenWatcher() { m_cancellation.cancel(); }

    // The protocol the server chose; none when the socket never opened.
    std::optional<std::string> opened()
    {
        // A close ends the wait as well, so a refused handshake is known at once and not after 10
        // s. A socket that opened and closed since still gives its protocol.
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, 10s, [&] { return m_state->opened || m_state->close; });
        return m_state->opened ? std::optional(m_state->protocol) : std::nullopt;
    }

    // Waits up to 10 s for the count of messages; gives those there are.
    std::vector<net::SocketMessage> messages(std::size_t count)
    {
        // The count is of all messages since the socket opened, not of new ones: messages(4) after
        // messages(2) gives the first two again. A close or the time-out can leave fewer, so
        // callers assert the size before they index. What is returned is a copy made under the
        // lock, as more may arrive.
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, 10s, [&] { return m_state->messages.size() >= count || m_state->close; });
        return m_state->messages;
    }

    // Waits up to 10 s; none when the socket is still open then.
    std::optional<net::SocketClose> closed()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, 10s, [&] { return m_state->close.has_value(); });
        return m_state->close;
    }

    // Tests wait for opened() before they send.
    void send(std::string text) const { m_socket->send({ net::MessageKind::Text, std::move(text) }); }

private:
    // The handlers write here while the test's thread waits, so each access holds the mutex and
    // each write notifies. A close wakes all three kinds of wait.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool opened = false;
        std::string protocol;
        std::vector<net::SocketMessage> messages;
        std::optional<net::SocketClose> close;
    };

    std::shared_ptr<State> m_state;
    // Optional because its options are put together in the constructor's body. The socket is
    // declared last and so is destroyed first, before the client that made it.
    std::optional<net::WebSocketClient> m_client;
    net::Cancellation m_cancellation;
    std::optional<net::Socket> m_socket;
};

// Runs a server with Alice already signed in. Derived fixtures only pass other limits; tests that
// need Bob sign him in themselves.
class ScreenSocket : public ::testing::Test {
protected:
    explicit ScreenSocket(VantrelOptions options = {})
        : vantrel(std::move(options))
        , alice(vantrel.sign_in("alice", alice_password))
    {
    }

    net::Response call(std::string method, std::string_view path, std::string const& cookie, std::string body = {}) const
    {
        return vantrel.send(std::move(method), path, { { "Origin", vantrel.origin() }, { "Cookie", cookie } }, std::move(body));
    }

    // Asks for a new ticket at each call, since one opens a single socket. An answer without a
    // ticket gives an empty string, and the handshake that uses it is then refused.
    std::string ticket(std::string const& cookie) const
    {
        auto issued = json_of(call("POST", "/api/chat/agents/scribe/screen", cookie));
        return issued.value("ticket", "");
    }

    // A message in a new thread with that title, answered in full.
    void chat_in(std::string const& cookie, std::string const& title)
    {
        auto made = json_of(call("POST", "/api/chat/threads", cookie, json { { "agent_id", "scribe" }, { "title", title } }.dump()));
        auto thread = made["thread"]["id"].get<std::string>();
        // 202 means that the message was taken, not answered yet. A failed ASSERT here leaves only
        // this helper; the test that called it goes on.
        ASSERT_EQ(call("POST", "/api/chat/threads/" + thread + "/messages", cookie, R"({"content":"hello"})").status, 202);
        // The answer is written in the background, so this asks until the thread no longer runs:
        // at most 1000 pauses of 10 ms, 10 s of sleep in all.
        for (int i = 0; i < 1000 && json_of(call("GET", "/api/chat/threads/" + thread + "?fields=thread", cookie))["thread"]["running"] == true; ++i)
            std::this_thread::sleep_for(10ms);
    }

    // The handshake as a browser sends it, through the HTTP client: refusals are plain answers.
    net::Response handshake(std::optional<std::string> origin, std::string const& protocols, bool upgrade = true) const
    {
        net::Headers headers;
        // Without these four headers it is a plain GET of the same path, which the server has to
        // tell from a socket's handshake. A fixed key will do, as nothing here looks at the
        // server's reply to it.
        if (upgrade) {
            headers = { { "Connection", "Upgrade" }, { "Upgrade", "websocket" }, { "Sec-WebSocket-Version", "13" },
                { "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==" } };
        }
        // None leaves the header out altogether, which is not the same as sending an empty one.
        if (origin)
            headers.emplace_back("Origin", *origin);
        if (!protocols.empty())
            headers.emplace_back("Sec-WebSocket-Protocol", protocols);
        // Cookies count for nothing here.
        headers.emplace_back("Cookie", alice);
        return vantrel.send("GET", live_path, std::move(headers));
    }

    // Declared before the cookie because members are made in this order, and signing in needs the
    // server to be up.
    Vantrel vantrel;
    std::string alice;
};

// Takes the bytes whatever the message's kind: the first screen comes as Binary, yet holds lines
// of text.
std::string text_of(net::SocketMessage const& message)
{
    return message.bytes;
}

TEST_F(ScreenSocket, ShowsTheUsersScreenThenEachNewLineAndAnswersPings)
{
    // Both chats are over before the socket opens, so their lines can only come with the first
    // message, the whole screen. Bob's is there to show that his are held back.
    chat_in(alice, "Plans");
    auto bob = vantrel.sign_in("bob", bob_password);
    chat_in(bob, "Secrets");

    // The ticket travels as a second offered protocol. The server picks only the screen's own
    // name, so the ticket is not sent back.
    ScreenWatcher watcher(vantrel, { "quenderly.screen.v1", "qv-ticket." + ticket(alice) });
    EXPECT_EQ(watcher.opened(), "quenderly.screen.v1");
    auto first = watcher.messages(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, net::MessageKind::Binary);
    auto screen = text_of(first[0]);
    // In the whole screen each line ends in a newline; the lines that follow one by one, checked
    // further down, come without it.
    EXPECT_NE(screen.find(" Reading a message in \"Plans\"\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" Answered in \"Plans\"\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Secrets"), std::string::npos) << "Bob's lines are Bob's";

    watcher.send(R"({"kind":"ping","n":3})");
    auto answered = watcher.messages(2);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[1].kind, net::MessageKind::Text);
    // Compared as parsed JSON, so the order of the keys and the spacing do not matter.
    EXPECT_EQ(json::parse(answered[1].bytes), json::parse(R"({"kind":"pong","n":3})"));

    chat_in(alice, "Later");
    chat_in(bob, "More secrets");
    // Four are the screen, the pong and Alice's two new lines. Bob's chat has ended by now, so a
    // line of his that had come through would make the count five or take one of these places.
    auto later = watcher.messages(4);
    ASSERT_EQ(later.size(), 4u);
    EXPECT_TRUE(later[2].bytes.ends_with(" Reading a message in \"Later\"")) << later[2].bytes;
    EXPECT_TRUE(later[3].bytes.ends_with(" Answered in \"Later\"")) << later[3].bytes;
    EXPECT_EQ(later[3].kind, net::MessageKind::Text);
}

// One text frame from a client: masked, with a key of zeros, so the payload goes as it is.
std::string client_text_frame(std::string const& text)
{
    // 0x81 is a final text frame. 0x80 marks it as masked, and 126 says that the length follows in
    // two bytes, high byte first. The ping of 60 KB below is 61462 bytes long, 0xF016, so they are
    // F0 and 16. This form is for 126 to 65535 bytes; shorter texts need another header.
    std::string frame { '\x81', static_cast<char>(0x80 | 126), static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff) };
    frame.append(4, '\0');
    return frame + text;
}

class ScreenSocketSmallQueue : public ScreenSocket {
protected:
    // 64 KiB holds one pong of the test below, about 60 KiB, but not two.
    ScreenSocketSmallQueue()
        : ScreenSocket(VantrelOptions { .limits = { .stream_queue_bytes = 64 * 1024 } })
    {
    }
};

// A watcher that asks for pongs far faster than it reads them: once more waits for it than the
// queue's limit, the server lets it go instead of holding ever more.
TEST_F(ScreenSocketSmallQueue, AReaderThatFallsBehindIsCutOff)
{
    // A raw peer, because it reads only when told to: between the handshake's answer and the last
    // ping it takes nothing, and its small receive buffer soon fills.
    RawPeer slow(vantrel.port(), "127.0.0.1", RawPeer::Reading::Slowly);
    ASSERT_TRUE(slow.handshake());
    ASSERT_TRUE(slow.send(fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nOrigin: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Protocol: quenderly.screen.v1, qv-ticket.{}\r\n\r\n",
        live_path, host, vantrel.port(), vantrel.origin(), ticket(alice))));
    // A 101 has no Content-Length, so read_status stops at the blank line and does not wait for a
    // body.
    ASSERT_EQ(slow.read_status(), 101) << slow.last_answer();

    // Each pong carries its 60 KB "n" back: 400 of them are far more than the connection holds.
    auto ping = client_text_frame(json { { "kind", "ping" }, { "n", std::string(60 * 1024, 'n') } }.dump());
    // About 24 MB if all go out. A failed send is no error here: it is what the client sees once
    // the server has let it go, so only the close itself is checked.
    for (int sent = 0; sent < 400 && slow.send(ping); ++sent) { }
    // Drains the pongs that were already on their way, then has to find the end. Mere silence for
    // 10 s would give false.
    EXPECT_TRUE(slow.read_until_closed());

    // The screen still serves watchers that keep up.
    ScreenWatcher watcher(vantrel, { "quenderly.screen.v1", "qv-ticket." + ticket(alice) });
    EXPECT_EQ(watcher.opened(), "quenderly.screen.v1");
    watcher.send(R"({"kind":"ping","n":1})");
    auto answered = watcher.messages(2);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(json::parse(answered[1].bytes), json::parse(R"({"kind":"pong","n":1})"));
}

class ScreenSocketShortRequestTimer : public ScreenSocket {
protected:
    // Static, so that it can be used for the base class's options before this object exists, and
    // the test can measure its sleep by the same value.
    static constexpr auto request_timer = 200ms;
    ScreenSocketShortRequestTimer()
        : ScreenSocket(VantrelOptions { .limits = { .request_timeout = request_timer } })
    {
    }
};

// The socket keeps its own times: the request's timer, long run out, leaves it open.
TEST_F(ScreenSocketShortRequestTimer, ASocketOutlivesTheRequestTimer)
{
    ScreenWatcher watcher(vantrel, { "quenderly.screen.v1", "qv-ticket." + ticket(alice) });
    ASSERT_EQ(watcher.opened(), "quenderly.screen.v1");
    // Waits for the screen first, so that the sleep begins with a socket that is fully open.
    ASSERT_EQ(watcher.messages(1).size(), 1u);
    // 5 × 200 ms is a full second in real time. The pong afterwards shows that the socket still
    // works in both directions.
    std::this_thread::sleep_for(5 * request_timer);
    watcher.send(R"({"kind":"ping","n":1})");
    auto answered = watcher.messages(2);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(json::parse(answered[1].bytes), json::parse(R"({"kind":"pong","n":1})"));
}

// One handshake and the refusal it must get. Each row spoils a single thing in an otherwise good
// handshake, so the status and the error can be put down to that one thing.
struct HandshakeCase {
    char const* name;
    enum { Own, Foreign, None } origin;
    enum { Fresh, Used, Expired, Unknown, Missing, Twice } ticket;
    bool screen_protocol;
    bool upgrade;
    std::uint16_t status;
    char const* error;
    bool ticket_left; // the ticket still opens a socket afterwards
};

TEST_F(ScreenSocket, RefusesWithoutAGoodTicketOrTheVantrelsOrigin)
{
    // The last column also shows that a refusal does not use up the ticket: it is false only where
    // the ticket was spent or too old before the handshake.
    HandshakeCase const cases[] = {
        { "ForeignOrigin", HandshakeCase::Foreign, HandshakeCase::Fresh, true, true, 403, "cross_origin", true },
        { "NoOrigin", HandshakeCase::None, HandshakeCase::Fresh, true, true, 403, "cross_origin", true },
        { "NotASocket", HandshakeCase::Own, HandshakeCase::Fresh, true, false, 426, "upgrade_required", true },
        { "NoScreenProtocol", HandshakeCase::Own, HandshakeCase::Fresh, false, true, 400, "protocol_required", true },
        { "NoTicket", HandshakeCase::Own, HandshakeCase::Missing, true, true, 401, "invalid_ticket", true },
        { "UnknownTicket", HandshakeCase::Own, HandshakeCase::Unknown, true, true, 401, "invalid_ticket", true },
        { "TwoTickets", HandshakeCase::Own, HandshakeCase::Twice, true, true, 401, "invalid_ticket", true },
        { "UsedTicket", HandshakeCase::Own, HandshakeCase::Used, true, true, 401, "invalid_ticket", false },
        { "ExpiredTicket", HandshakeCase::Own, HandshakeCase::Expired, true, true, 401, "invalid_ticket", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has a ticket of its own, so what one row does to its ticket cannot change the
        // next.
        auto issued = ticket(alice);
        if (c.ticket == HandshakeCase::Used) {
            ScreenWatcher first(vantrel, { "quenderly.screen.v1", "qv-ticket." + issued });
            // Waits until the socket is open, so the ticket is surely spent before the handshake
            // below offers it again.
            ASSERT_TRUE(first.opened());
        }
        // Comes after the ticket was issued, so it is that ticket which grows too old.
        if (c.ticket == HandshakeCase::Expired)
            vantrel.advance(60s);
        std::vector<std::string> protocols;
        if (c.screen_protocol)
            protocols.push_back("quenderly.screen.v1");
        if (c.ticket == HandshakeCase::Unknown)
            protocols.push_back("qv-ticket.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        else if (c.ticket != HandshakeCase::Missing)
            protocols.push_back("qv-ticket." + issued);
        // The second ticket is new and good as well: it is offering two that is refused, not
        // either of them.
        if (c.ticket == HandshakeCase::Twice)
            protocols.push_back("qv-ticket." + ticket(alice));
        std::string offered;
        // Joins them as one header value, with a comma between: "quenderly.screen.v1, qv-ticket."
        // and the ticket.
        for (auto const& protocol : protocols)
            offered += (offered.empty() ? "" : ", ") + protocol;
        std::optional<std::string> origin;
        // The foreign origin shares the parent domain quenderly.space with the server: being a
        // neighbour under it is not enough.
        if (c.origin != HandshakeCase::None)
            origin = c.origin == HandshakeCase::Own ? vantrel.origin() : "https://web.evil.quenderly.space";

        // Sent as plain HTTP, because a watcher would only report that it did not open, not the
        // status and the error.
        auto answer = handshake(origin, offered, c.upgrade);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(json_of(answer).value("error", ""), c.error);
        // Tries the row's first ticket once more with everything else right, so that only the
        // state of the ticket decides whether it opens.
        ScreenWatcher after(vantrel, { "quenderly.screen.v1", "qv-ticket." + issued });
        EXPECT_EQ(after.opened().has_value(), c.ticket_left);
        if (!c.ticket_left) {
            // 1006 is never sent by a server: a client reports it by itself when a connection ends
            // without a close frame, as after a refused handshake.
            EXPECT_EQ(after.closed()->code, 1006);
        }
    }
}

TEST_F(ScreenSocket, ClosesGoingAwayWhenTheServerStops)
{
    ScreenWatcher watcher(vantrel, { "quenderly.screen.v1", "qv-ticket." + ticket(alice) });
    ASSERT_TRUE(watcher.opened());
    // The screen has come: the server has taken the socket, not just answered its handshake.
    ASSERT_EQ(watcher.messages(1).size(), 1u);
    // Stops the server while the watcher is still connected, so the close has to come from the
    // server's side.
    vantrel.server().stop();
    auto close = watcher.closed();
    ASSERT_TRUE(close);
    // 1001 is "going away", which the server has to send in a close frame. A connection that was
    // merely dropped would show as 1006.
    EXPECT_EQ(close->code, 1001);
}

} // namespace
} // namespace quenderly::server::testing
