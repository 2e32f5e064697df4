/*
 * Drives the sign-in listener over real loopback sockets and checks what it answers, which request
 * yields the code and what ends the wait. A Waiter opens the listener and runs wait_for_code on a
 * thread of its own, while the test plays the browser through Client objects that connect to its
 * port, send raw bytes and read until the connection closes. The parameterised cases cover the
 * rules for a request; the tests after them cover early leavers, budgets, the number of
 * connections served together, cancelling, the deadline and the text of the pages.
 */
#include <cerrno>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sign_in/sign_in.h"

namespace quenderly::sign_in {
namespace {

using namespace std::chrono_literals;

// Guards every wait in these tests so that a fault fails the test instead of hanging it.
constexpr auto guard = 10s;

// 32 characters long, which the StatePrefix case relies on: it sends the first 31. With a state of
// 31 or fewer, substr(0, 31) would give the whole of it and that case would send a correct
// callback.
std::string const state = "StateOfThisAttempt_0123456789abc";
std::string const good_code = "GoodCode-0123456789_abcdef";

// Ends with the empty line that completes a request head, so the client can keep its side open and
// still expect an answer.
std::string get(std::string const& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// The query goes in as it stands, so a case that needs percent-encoding writes it out itself.
std::string callback(std::string const& query)
{
    return get("/callback?" + query);
}

// A browser's side of one connection.
class Client {
public:
    // Blocks until the system has completed the connection, which it does in the listen queue,
    // before anyone accepts. A failure is only recorded, for the test to look up through
    // connected().
    explicit Client(std::uint16_t port)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
        // Limits each blocking recv to ten seconds, so answer() gives up on a silent listener
        // instead of hanging.
        timeval timeout { std::chrono::duration_cast<std::chrono::seconds>(guard).count(), 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    // The object owns its descriptor; a copy would close the same number a second time.
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;
    ~Client() { close(); }

    bool connected() const { return m_connected; }

    // False once the listener has closed its side.
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE
            // would end the whole test program.
            auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Closes the sending direction alone: the listener reads an end of stream, and its answer can
    // still come back.
    void end_stream() { ::shutdown(m_fd, SHUT_WR); }

    // Aborts the connection: the listener's side sees a reset rather than an orderly end.
    void reset()
    {
        // Lingering switched on with zero seconds makes close discard what is unsent and send a
        // reset.
        linger abort { 1, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Marks the descriptor as gone, so that the destructor, running after reset(), doesn't
        // close a number the system may have given to another socket by then.
        m_fd = -1;
    }

    // Everything the listener sends until it closes the connection.
    std::string answer()
    {
        std::string received;
        char buffer[4096];
        for (;;) {
            auto got = ::recv(m_fd, buffer, sizeof buffer, 0);
            // An orderly end, a reset and the receive time-out all stop the loop alike. An empty
            // result therefore means that no bytes came, not how the connection ended.
            if (got <= 0)
                return received;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Whether the listener has closed the connection, waiting at most `time`.
    bool closed_by_listener(std::chrono::milliseconds time)
    {
        pollfd entry { m_fd, POLLIN, 0 };
        if (::poll(&entry, 1, static_cast<int>(time.count())) <= 0)
            return false;
        char byte;
        // poll reports an end of stream as readable too, so a look at the next byte tells data
        // from a close. MSG_PEEK leaves that byte in place for answer().
        return ::recv(m_fd, &byte, 1, MSG_PEEK) <= 0;
    }

private:
    int m_fd;
    bool m_connected { false };
};

// The waiting side, on its own thread as in the program.
class Waiter {
public:
    // The limits are, in order, the deadline of the whole wait, the budget of one connection and
    // the number of connections served together.
    explicit Waiter(WaitLimits limits = { 20s, 2s, 16 })
        : m_listener(open_listener())
    {
        // The task holds a pointer to this object and references to its members, so the Waiter
        // must stay where it was built. The atomic member rules out copying and moving it.
        m_result = std::async(std::launch::async, [this, limits] { return wait_for_code(m_listener, state, m_cancelled, limits); });
    }
    // Raises the flag before waiting; otherwise a test that failed early would sit here until the
    // deadline. The future is no longer valid once result() has taken its value, and must not be
    // waited on then.
    ~Waiter()
    {
        m_cancelled = true;
        if (m_result.valid())
            m_result.wait();
    }

    std::uint16_t port() const { return m_listener.port(); }
    void cancel() { m_cancelled = true; }

    // The wait's result; fails the test if it does not end within `time`.
    std::optional<std::string> result(std::chrono::milliseconds time = guard)
    {
        // A wait that is still running gives the same empty value as one that ended without a
        // code; the recorded failure sets them apart. After a success the future is used up, so a
        // test may take the result once.
        if (m_result.wait_for(time) != std::future_status::ready) {
            ADD_FAILURE() << "the wait did not end";
            return std::nullopt;
        }
        return m_result.get();
    }

private:
    static Listener open_listener()
    {
        auto listener = Listener::open();
        EXPECT_TRUE(listener.has_value()) << listener.error().detail;
        return std::move(*listener);
    }

    // Members are destroyed in reverse order: the future goes first, and the listener and the flag
    // its task uses outlive it.
    Listener m_listener;
    std::atomic<bool> m_cancelled { false };
    std::future<std::optional<std::string>> m_result;
};

// What the client does after sending. CloseWriteSide is for requests without a CRLF empty line,
// where the end of the stream tells the listener that no more will come; KeepOpen shows that it
// answers without one.
enum class Then { CloseWriteSide, KeepOpen };

// One request and what must come of it. An empty code means that the wait has to go on afterwards.
// The name becomes part of the test's name, so it must be unique and hold no spaces or
// punctuation.
struct CallbackCase {
    std::string name;
    std::string request;
    Answer answer;
    std::optional<std::string> code; // given by the wait after this request
    Then then { Then::KeepOpen };
};

// googletest finds this through the argument's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(CallbackCase const& c, std::ostream* out)
{
    *out << c.name;
}

// Repeats a five-character pattern and cuts it to size: for 16 the text grows to 20 and loses its
// last 4. The pattern has both letter cases, a digit, a hyphen and an underscore.
std::string code_of_length(std::size_t length)
{
    std::string code;
    while (code.size() < length)
        code += "Ab9-_";
    return code.substr(0, length);
}

std::vector<CallbackCase> callback_cases()
{
    // 16 and 128 are the shortest and longest codes accepted; the cases with 15 and 129 lie one
    // step outside.
    auto code16 = code_of_length(16);
    auto code128 = code_of_length(128);
    // Begins with an ampersand because it usually follows the code. Cases that put the state first
    // drop it with substr(1).
    auto with_state = "&state=" + state;
    // The text before the padding is 57 bytes, so the padding ends at byte 8249 and the code comes
    // after that. The first 8192 bytes hold the right state and no code.
    auto line_over_limit = "GET /callback?state=" + state + "&pad=" + std::string(8192, 'p') + "&code=" + good_code + " HTTP/1.1\r\n\r\n";
    // A wrong method or path gives NotFound; a callback whose state or code doesn't fit gives
    // BadRequest. Values are judged after percent-decoding, so %2E fails just as a plain dot does,
    // and the last of a repeated parameter counts.
    return {
        { "Code16", callback("code=" + code16 + with_state), Answer::Ok, code16 },
        { "Code128", callback("code=" + code128 + with_state), Answer::Ok, code128 },
        { "Code15", callback("code=" + code_of_length(15) + with_state), Answer::BadRequest, {} },
        { "Code129", callback("code=" + code_of_length(129) + with_state), Answer::BadRequest, {} },
        { "DotInCode", callback("code=" + good_code + "." + with_state), Answer::BadRequest, {} },
        { "PlusInCode", callback("code=" + good_code + "+x" + with_state), Answer::BadRequest, {} },
        { "PercentEncodedCode", callback("code=%47oodCode%2D0123456789%5Fabcdef" + with_state), Answer::Ok, good_code },
        { "PercentEncodedDot", callback("code=" + good_code + "%2E" + with_state), Answer::BadRequest, {} },
        { "PercentEncodedState", callback("state=StateOfThisAttempt%5F0123456789abc&code=" + good_code), Answer::Ok, good_code },
        { "StateFirst", callback(with_state.substr(1) + "&code=" + good_code), Answer::Ok, good_code },
        { "RepeatedCodeLastWins", callback("code=short&code=" + good_code + with_state), Answer::Ok, good_code },
        { "RepeatedCodeLastIsBad", callback("code=" + good_code + "&code=short" + with_state), Answer::BadRequest, {} },
        { "RepeatedStateLastWins", callback("code=" + good_code + "&state=old" + with_state), Answer::Ok, good_code },
        { "WrongStateOfSameLength", callback("code=" + good_code + "&state=" + std::string(state.size(), 'x')), Answer::BadRequest, {} },
        { "StatePrefix", callback("code=" + good_code + "&state=" + state.substr(0, 31)), Answer::BadRequest, {} },
        { "StateTooLong", callback("code=" + good_code + with_state + "x"), Answer::BadRequest, {} },
        { "NoState", callback("code=" + good_code), Answer::BadRequest, {} },
        { "NoCode", callback(with_state.substr(1)), Answer::BadRequest, {} },
        { "NoQuery", get("/callback"), Answer::BadRequest, {} },
        { "InvalidUtf8ElsewhereInQuery", callback("code=" + good_code + with_state + "&x=\xff\xfe"), Answer::Ok, good_code },
        { "InvalidUtf8InCode", callback("code=" + good_code + "\xff" + with_state), Answer::BadRequest, {} },
        { "PathResolvedFirst", get("/other/../callback?code=" + good_code + with_state), Answer::Ok, good_code },
        { "AbsoluteTarget", get("http://127.0.0.1/callback?code=" + good_code + with_state), Answer::Ok, good_code },
        { "Post", "POST /callback?code=" + good_code + with_state + " HTTP/1.1\r\n\r\n", Answer::NotFound, {} },
        { "LowerCaseGet", "get /callback?code=" + good_code + with_state + " HTTP/1.1\r\n\r\n", Answer::NotFound, {} },
        { "TabAfterGet", "GET\t/callback?code=" + good_code + with_state + " HTTP/1.1\r\n\r\n", Answer::NotFound, {} },
        { "TabIcon", get("/favicon.ico"), Answer::NotFound, {} },
        { "Root", get("/"), Answer::NotFound, {} },
        { "TrailingSlash", get("/callback/?code=" + good_code + with_state), Answer::NotFound, {} },
        { "OtherCase", get("/Callback?code=" + good_code + with_state), Answer::NotFound, {} },
        { "MethodOnly", "GET\r\n\r\n", Answer::NotFound, {} },
        { "MethodAndSpaceOnly", "GET \r\n\r\n", Answer::NotFound, {} },
        { "BareLineFeeds", "GET /callback?code=" + good_code + with_state + " HTTP/1.1\n\n", Answer::Ok, good_code, Then::CloseWriteSide },
        { "NoLineEndAtAll", "GET /callback?code=" + good_code + with_state, Answer::Ok, good_code, Then::CloseWriteSide },
        { "NothingThenEnd", "", Answer::NotFound, {}, Then::CloseWriteSide },
        // The head never ends within 8192 bytes: only those are judged.
        { "LongHeadJudgedOnItsStart", "GET /callback?code=" + good_code + with_state + " HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p'),
            Answer::Ok, good_code },
        { "CodeBeyondTheFirst8192Bytes", line_over_limit, Answer::BadRequest, {} },
    };
}

class Callback : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(Callback, AnswersAndGivesTheCodeOnlyWhenItFits)
{
    auto const& c = GetParam();
    Waiter waiter;
    {
        Client client(waiter.port());
        ASSERT_TRUE(client.connected());
        // The result is not checked: the listener may answer and close before the longest requests
        // are fully sent.
        client.send(c.request);
        if (c.then == Then::CloseWriteSide)
            client.end_stream();
        // This tests which answer was chosen; the Respond test checks the bytes of the answers
        // themselves.
        EXPECT_EQ(client.answer(), respond(c.answer));
    }
    if (c.code) {
        EXPECT_EQ(waiter.result(), c.code);
        return;
    }
    // The wait goes on: a correct callback afterwards still succeeds.
    Client next(waiter.port());
    next.send(callback("code=" + good_code + "&state=" + state));
    EXPECT_EQ(next.answer(), respond(Answer::Ok));
    EXPECT_EQ(waiter.result(), good_code);
}

// Names the tests after their cases, so a failure shows Code15 instead of an index.
INSTANTIATE_TEST_SUITE_P(SignIn, Callback, ::testing::ValuesIn(callback_cases()), [](auto const& info) { return info.param.name; });

TEST(Listener, OpensOnLoopbackWithASystemChosenPort)
{
    auto first = Listener::open();
    auto second = Listener::open();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->port(), 0);
    // Both listeners are open at once, so a fixed port would have made the second fail or given
    // the same number twice.
    EXPECT_NE(first->port(), second->port());

    sockaddr_in address {};
    socklen_t length = sizeof address;
    // Asks the socket itself where it is bound. The loopback address keeps other machines from
    // connecting, and port() must agree with the system.
    ASSERT_EQ(::getsockname(first->descriptor(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(address.sin_port), first->port());

    // Once the listener is gone, its port no longer answers.
    auto port = first->port();
    { auto gone = std::move(*first); }
    EXPECT_FALSE(Client(port).connected());
}

TEST(Listener, PeersThatLeaveEarlyDoNotEndTheWait)
{
    Waiter waiter;
    {
        Client silent(waiter.port());
        ASSERT_TRUE(silent.connected());
    }
    {
        Client partial(waiter.port());
        partial.send("GET /callb");
    }
    {
        // Reset before the answer is written: writing to it must not stop the program.
        Client impatient(waiter.port());
        // The state is wrong on purpose: with the right one this request could end the wait before
        // the browser connects.
        impatient.send(callback("code=" + good_code + "&state=wrong"));
        impatient.reset();
    }
    Client browser(waiter.port());
    browser.send(callback("code=" + good_code + "&state=" + state));
    EXPECT_EQ(browser.answer(), respond(Answer::Ok));
    EXPECT_EQ(waiter.result(), good_code);
}

TEST(Listener, SilentPeerIsDroppedAfterItsBudgetAndTheNextClientIsServed)
{
    // The silent client connects first and sends nothing, so the browser must get its answer in
    // spite of a peer that is ahead of it.
    Waiter waiter({ 20s, 300ms });
    Client silent(waiter.port());
    ASSERT_TRUE(silent.connected());
    Client browser(waiter.port());
    browser.send(callback("code=" + good_code + "&state=" + state));

    EXPECT_EQ(browser.answer(), respond(Answer::Ok));
    EXPECT_EQ(waiter.result(), good_code);
    // Dropped without an answer.
    EXPECT_EQ(silent.answer(), "");
}

TEST(Listener, IdleConnectionsDoNotDelayTheCallback)
{
    // Each idle connection holds its place for its whole budget; served one at a time, four of
    // them would hold the browser back for four budgets.
    Waiter waiter({ 20s, 5s });
    std::vector<std::unique_ptr<Client>> idle;
    // With a budget of 5 s, waiting out even one of these eight before serving the browser would
    // break the 2 s limit below.
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<Client>(waiter.port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    // The code is there, but neither the state nor the end of the line, so this must not be
    // answered or end the wait.
    idle.back()->send("GET /callback?code=" + good_code);  // and one stuck halfway
    auto const started = std::chrono::steady_clock::now();
    Client browser(waiter.port());
    browser.send(callback("code=" + good_code + "&state=" + state));
    EXPECT_EQ(browser.answer(), respond(Answer::Ok));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(waiter.result(), good_code);
    // They never got an answer.
    for (auto& client : idle)
        EXPECT_EQ(client->answer(), "");
}

TEST(Listener, ConnectionsPastTheServedSetAreClosedAtOnce)
{
    // With two places taken by idle connections, a third is closed at once instead of waiting
    // out their budgets; once a place is free the browser is served at once.
    Waiter waiter({ 20s, 5s, 2 });
    // The system hands over connections in the order they were completed, so the first two take
    // both places and the third is the one turned away.
    Client first(waiter.port());
    Client second(waiter.port());
    Client extra(waiter.port());
    // The extra client counts as connected as well, because the system completes the connection
    // before the listener can close it.
    ASSERT_TRUE(first.connected() && second.connected() && extra.connected());
    auto const started = std::chrono::steady_clock::now();
    EXPECT_TRUE(extra.closed_by_listener(2s));
    EXPECT_EQ(extra.answer(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // A place frees once its connection has had its answer.
    first.send(get("/favicon.ico"));
    // Reading to the end of the answer also waits for the close, so the place is being given up by
    // the time the browser connects.
    EXPECT_EQ(first.answer(), respond(Answer::NotFound));
    Client browser(waiter.port());
    browser.send(callback("code=" + good_code + "&state=" + state));
    EXPECT_EQ(browser.answer(), respond(Answer::Ok));
    // 4 s is less than the 5 s budget, so the browser can't owe its place to the second client
    // running out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(waiter.result(), good_code);
    EXPECT_EQ(second.answer(), "");
}

TEST(Listener, QueuesOnlyAFewConnections)
{
    // Nobody accepts here: the system completes only as many connections as the queue holds and
    // leaves the rest unanswered. A queue as long as the system allows took every one.
    auto listener = Listener::open();
    ASSERT_TRUE(listener.has_value());
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener->port());
    std::vector<pollfd> clients;
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so that connections left unanswered don't hold up the loop; EINPROGRESS is
        // the usual result. One poll then gives them half a second together.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        int connected = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address);
        ASSERT_TRUE(connected == 0 || errno == EINPROGRESS);
        clients.push_back({ fd, POLLOUT, 0 });
    }
    ::poll(clients.data(), clients.size(), 500);
    std::size_t established = 0;
    for (auto const& client : clients) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        // Both checks are needed: a failed connection is reported as writable too, and one still
        // pending has no error yet.
        if ((client.revents & POLLOUT) != 0 && error == 0)
            ++established;
        ::close(client.fd);
    }
    EXPECT_GT(established, 0u);
    // 64 attempts are twice this limit, so a queue that takes them all fails here. It is an upper
    // bound because a system may admit a few more than the length asked for.
    EXPECT_LE(established, 32u);
}

TEST(Listener, TricklingPeerIsDroppedAfterItsBudget)
{
    Waiter waiter({ 20s, 300ms });
    Client trickler(waiter.port());
    ASSERT_TRUE(trickler.connected());
    // One byte every 50 ms would keep a per-read time-out happy for ever; 200 bytes take 10 s.
    std::string const head = callback("code=" + good_code + "&state=" + state);
    bool dropped = false;
    for (std::size_t i = 0; i < 200 && !dropped; ++i) {
        // The index runs over the first eight characters, "GET /cal", again and again, so no line
        // end is sent and the request stays unfinished.
        trickler.send(std::string_view(head).substr(i % 8, 1));
        // This wait is also the pause between two bytes. With a budget of 300 ms the drop is due
        // after about six rounds.
        dropped = trickler.closed_by_listener(50ms);
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(trickler.answer(), "");

    Client browser(waiter.port());
    browser.send(head);
    EXPECT_EQ(browser.answer(), respond(Answer::Ok));
    EXPECT_EQ(waiter.result(), good_code);
}

TEST(Listener, CancellingEndsAnIdleWaitPromptly)
{
    // The default deadline is 20 s, so a wait that ends within the second allowed below was ended
    // by the flag.
    Waiter waiter;
    waiter.cancel();
    // One idle pass is 100 ms; a second is generous.
    EXPECT_EQ(waiter.result(1s), std::nullopt);
}

TEST(Listener, AFlagRaisedBeforeTheWaitGivesNoCode)
{
    auto listener = Listener::open();
    ASSERT_TRUE(listener.has_value());
    Client browser(listener->port());
    // The whole request is in place before the wait begins, so a wait that served a client before
    // looking at the flag would return the code.
    browser.send(callback("code=" + good_code + "&state=" + state));
    std::atomic<bool> cancelled { true };
    EXPECT_EQ(wait_for_code(*listener, state, cancelled), std::nullopt);
}

TEST(Listener, TheDeadlineEndsTheWait)
{
    // The first deadline has passed as the wait begins, the second passes while it idles. No
    // client connects and the flag stays down, so nothing else ends the wait before the guard.
    for (auto deadline : { 0ms, 250ms }) {
        SCOPED_TRACE(deadline.count());
        Waiter waiter({ deadline, 2s });
        EXPECT_EQ(waiter.result(), std::nullopt);
    }
}

TEST(Respond, WritesTheExactAnswers)
{
    // The texts are spelled out here because the other tests take their expected answers from
    // respond() and would follow a change in it unnoticed.
    struct Case {
        Answer answer;
        std::string_view status;
        std::string_view title;
        std::string_view message;
    };
    Case const cases[] = {
        { Answer::Ok, "200 OK", "You're signed in", "Go back to the Quenderly app: it continues by itself. You can close this tab." },
        { Answer::BadRequest, "400 Bad Request", "This sign-in isn't for this app",
            "It didn't start in the Quenderly app on this computer, or it was replaced by a newer one. Start signing in from the app again." },
        { Answer::NotFound, "404 Not Found", "Nothing here", "This address is only for signing in to Quenderly." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        std::string body = R"(<!doctype html><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>)";
        body += c.title;
        body += R"(</title><body style="font-family:system-ui,sans-serif;max-width:32rem;margin:15vh auto;padding:0 1rem;line-height:1.5"><h1 style="font-size:1.4rem">)";
        body += c.title;
        body += "</h1><p>";
        body += c.message;
        body += "</p></body>";
        // The length is counted from the body built above, in bytes, as the header requires. A
        // changed word in the page therefore shows up in the head as well, unless the length stays
        // the same.
        std::string head = "HTTP/1.1 " + std::string(c.status) + "\r\n"
            + "Content-Type: text/html; charset=utf-8\r\n"
            + "Content-Length: " + std::to_string(body.size()) + "\r\n"
            + "Cache-Control: no-store\r\n"
            + "Referrer-Policy: no-referrer\r\n"
            + "Connection: close\r\n"
            + "\r\n";
        EXPECT_EQ(respond(c.answer), head + body);
    }
}

} // namespace
} // namespace quenderly::sign_in
