// The linking flow against a scripted Vantrel that answers what each case needs, including
// answers the real one never gives.
#include <atomic>

#include "link_fixture.h"
#include "scripted_server.h"

namespace quenderly::computer::testing {
namespace {

using Instant = service::Clock::Instant;

// Every code-bearing answer carries this value, and the failure cases search stderr for it, so it
// has to be a string that can't turn up there by chance.
constexpr char const* device_code = "secret-device-code-0123456789";

// Answers the link request with `asked` and each poll with the next of `polls` (the last one
// repeats); records when each poll came, on the test clock.
class Scripted : public LinkTest {
protected:
    // Call this before load() or origin(): the port exists only once the server does. The answers
    // are stored before the server starts because its handler reads them.
    void serve(std::string asked, std::vector<std::string> polls)
    {
        m_asked = std::move(asked);
        m_polls = std::move(polls);
        auto certificate = pki::issue_server_certificate(server::testing::test_ca(), { "localhost" }, { "127.0.0.1" });
        ASSERT_TRUE(certificate.has_value());
        m_server.emplace(
            [this](net::testing::Peer& peer) {
                auto request = peer.read_request();
                if (!request)
                    return;
                // The head begins with the request line, so the space after the path makes this an
                // exact match. Any other request gets the link answer.
                bool poll = request->head.starts_with("POST /api/v1/auth/device/token ");
                std::string body;
                {
                    // The lock covers only choosing the answer. Kept through the wait below, it
                    // would block polls() and holding() in the test for as long as a request is
                    // held.
                    std::lock_guard lock(m_mutex);
                    if (poll) {
                        poll_times.push_back(clock->now());
                        // This poll is already in poll_times, so the size is its number counted
                        // from 1. With three answers, poll 2 takes index 1 and poll 4 is capped to
                        // index 2, the last. The list must not be empty if a poll can come.
                        body = m_polls[std::min(poll_times.size(), m_polls.size()) - 1];
                    } else {
                        ++link_requests;
                        body = m_asked;
                    }
                    // Set under the same lock that records the poll, so once holding() is true,
                    // polls() already counts the held request.
                    m_holding = body == hold;
                }
                if (body == hold) {
                    peer.wait_for_close();
                    std::lock_guard lock(m_mutex);
                    m_holding = false;
                    ++m_hung_up;
                    return;
                }
                // An empty answer stands for a network failure: the connection closes without one.
                if (!body.empty())
                    peer.write(net::testing::reply("200 OK", { { "Content-Type", "application/json" } }, body));
            },
            *certificate);
        start();
        sign_in_with_key("localhost");
    }

    std::string origin() const { return fmt::format("https://localhost:{}/", m_server->port()); }

    // The link request answered with a code and these members besides.
    static std::string asked_with(json members)
    {
        members["device_code"] = device_code;
        members["user_code"] = "BCDF-GHJK";
        return members.dump();
    }

    std::size_t polls()
    {
        std::lock_guard lock(m_mutex);
        return poll_times.size();
    }

    // Whether a request answered by `hold` is waiting for its answer.
    bool holding()
    {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }

    // How many held requests the client gave up.
    int hung_up_count()
    {
        std::lock_guard lock(m_mutex);
        return m_hung_up;
    }

    // Runs the loop until the mark that takes the code away is there.
    bool wait_for_unmark()
    {
        // Only the newest mark is looked at, so a removal followed by another mark doesn't count.
        return pump_until([&] { return !marks().empty() && marks().back().find("removeAttribute") != std::string::npos; }, 20s);
    }

    // Loads the dashboard, waits for the code and lets the first poll through.
    void first_poll()
    {
        // The sleep has to be seen before the clock moves, or the advance could pass before there
        // is a sleep to end. 5 s is the wait when the answer names no interval. On return the poll
        // may still be under way, so callers wait for what follows from it.
        load(origin() + "dashboard");
        ASSERT_TRUE(wait_for_code());
        ASSERT_TRUE(sleeping_for(5s));
        advance(5s);
    }

    // Answers nothing and keeps the connection open until the client closes it.
    static constexpr char const* hold = "hold";

    int link_requests { 0 };
    // Written by the handler under m_mutex. Read it directly only when no further poll can come;
    // otherwise use polls().
    std::vector<Instant> poll_times;

private:
    std::mutex m_mutex;
    bool m_holding { false };
    int m_hung_up { 0 };
    std::string m_asked;
    std::vector<std::string> m_polls;
    // Declared last so that it is destroyed first, while the mutex and the answers its handler
    // uses still exist.
    std::optional<net::testing::ScriptedServer> m_server;
};

struct IntervalCase {
    char const* name;
    // Held as JSON rather than a number, so that a case can send text or a fraction.
    json interval;
    std::chrono::seconds slept;
};

class Interval : public Scripted, public ::testing::WithParamInterface<IntervalCase> {};

// The wait is checked before and after a poll, so an interval corrected only for the first sleep
// would fail.
TEST_P(Interval, KeptBetweenASecondAndAnHour)
{
    serve(asked_with({ { "interval", GetParam().interval } }), { R"({"error":"authorization_pending"})" });
    load(origin() + "dashboard");
    ASSERT_TRUE(wait_for_code());
    EXPECT_TRUE(sleeping_for(GetParam().slept));
    // Zero here, as the clock hasn't moved since the code was shown. One advance of the expected
    // wait must then give exactly one poll.
    auto before = polls();
    advance(GetParam().slept);
    EXPECT_TRUE(sleeping_for(GetParam().slept));
    EXPECT_EQ(polls(), before + 1);
}

// Whole numbers from zero up are clamped: 0 becomes 1 s and the huge one 3600 s, while 7 stays. A
// negative number, text or a fraction isn't clamped or rounded but replaced by the default of 5 s,
// so -3 gives 5 s and not 1 s.
INSTANTIATE_TEST_SUITE_P(ComputerLink, Interval,
    ::testing::Values(IntervalCase { "zero", 0, 1s }, IntervalCase { "huge", 1'000'000'000'000LL, 3600s },
        IntervalCase { "negative", -3, 5s }, IntervalCase { "text", "7", 5s }, IntervalCase { "fraction", 2.5, 5s },
        IntervalCase { "seven", 7, 7s }),
    [](auto const& info) { return std::string(info.param.name); });

// Each slow_down adds 5 s for good: the waits go 5, 10, 15, and the pending answer to the third
// poll leaves the fourth wait at 15.
TEST_F(Scripted, SlowDownLengthensEachLaterInterval)
{
    serve(asked_with({}), { R"({"error":"slow_down"})", R"({"error":"slow_down"})", R"({"error":"authorization_pending"})" });
    load(origin() + "dashboard");
    ASSERT_TRUE(wait_for_code());
    auto shown = clock->now();
    for (auto span : { 5s, 10s, 15s, 15s }) {
        ASSERT_TRUE(sleeping_for(span)) << span.count();
        advance(span);
    }
    // The loop ends on an advance, so the fourth poll may not have arrived yet. After it the clock
    // stands still and no other poll comes, which lets poll_times be read without the lock.
    ASSERT_TRUE(pump_until([&] { return polls() == 4; }));
    EXPECT_EQ(poll_times[0] - shown, 5s);
    EXPECT_EQ(poll_times[1] - poll_times[0], 10s);
    EXPECT_EQ(poll_times[2] - poll_times[1], 15s);
    EXPECT_EQ(poll_times[3] - poll_times[2], 15s);
}

// The largest 64-bit unsigned number of seconds doesn't fit a signed 64-bit count. A deadline that
// wrapped into the past would end the flow at the first poll; a second 5 s sleep shows that it
// goes on.
TEST_F(Scripted, AnExpiryThatCannotBeRepresentedStillPolls)
{
    serve(asked_with({ { "expires_in", std::numeric_limits<std::uint64_t>::max() } }), { R"({"error":"authorization_pending"})" });
    first_poll();
    EXPECT_TRUE(sleeping_for(5s));
    EXPECT_EQ(polls(), 1u);
}

TEST_F(Scripted, CurlIgnoresTheUsersCurlrc)
{
    // Were it read, every request would go to a proxy that is not there.
    write_file(root() / "home/.curlrc", "proxy = \"http://127.0.0.1:9\"\n");
    serve(asked_with({}), { R"({"error":"authorization_pending"})" });
    load(origin() + "dashboard");
    // The code can only appear if the link request reached the scripted server directly.
    EXPECT_TRUE(wait_for_code());
}

// With 12 s to live and a poll every 5 s, the failures at 5 and 10 s are passed over and the one
// at 15 s ends the flow. The last sleep is still a full 5 s, not cut to the 2 s left.
TEST_F(Scripted, FailedPollsGoOnUntilTheDeadlineThenSayWhy)
{
    ::testing::internal::CaptureStderr();
    serve(asked_with({ { "expires_in", 12 } }), { "" });
    load(origin() + "dashboard");
    ASSERT_TRUE(wait_for_code());
    auto shown = clock->now();
    for (int poll = 1; poll <= 3; ++poll) {
        ASSERT_TRUE(sleeping_for(5s)) << poll;
        advance(5s);
        ASSERT_TRUE(pump_until([&] { return polls() == static_cast<std::size_t>(poll); })) << poll;
    }
    bool unmarked = wait_for_unmark();
    // Taken before the assertion, so that the capture ends even if the test stops there and the
    // text can be shown with the failure.
    auto said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unmarked) << said;
    EXPECT_EQ(poll_times.back() - shown, 15s) << "the first poll past the deadline ends it";
    EXPECT_NE(said.find(fmt::format("quenderly-shell: {} didn't link this Mac: curl: (52) Empty reply from server\n", origin())),
        std::string::npos)
        << said;
}

struct LeftWhile {
    char const* name;
    bool in_flight;  // the poll's request is out, its answer not in
};

class Leaving : public Scripted, public ::testing::WithParamInterface<LeftWhile> {};

TEST_P(Leaving, EndsTheFlowWithoutWaitingForTheClockOrCurl)
{
    serve(asked_with({}), { hold });
    load(origin() + "dashboard");
    ASSERT_TRUE(wait_for_code());
    ASSERT_TRUE(sleeping_for(5s));
    if (GetParam().in_flight) {
        advance(5s);
        // Leaving before the server holds the poll would test a different moment from the one this
        // case is for.
        ASSERT_TRUE(pump_until([&] { return holding(); }, 20s));
    }
    // Taken before the page changes, to watch this visit's flow; it reports expired once the flow
    // is gone.
    auto flow = visit_flow();
    driver().start_load("main", "https://example.com/");
    // The clock stays where it is and the held poll gets no answer: only leaving can end the flow,
    // well before curl's own limit of 30 s.
    EXPECT_TRUE(pump_until([&] { return flow.expired(); }, 20s));
    if (GetParam().in_flight) {
        EXPECT_TRUE(pump_until([&] { return hung_up_count() == 1; }, 20s)) << "curl was killed";
    }
    // Leaving sends no last poll: the count is what it was before the page changed.
    EXPECT_EQ(polls(), GetParam().in_flight ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(store()));
}

INSTANTIATE_TEST_SUITE_P(ComputerLink, Leaving,
    ::testing::Values(LeftWhile { "while_sleeping", false }, LeftWhile { "while_polling", true }),
    [](auto const& info) { return std::string(info.param.name); });

struct FailedAsk {
    char const* name;
    std::string asked;
    std::string said;  // after "couldn't ask <url> to link this Mac: "
};

class AskFails : public Scripted, public ::testing::WithParamInterface<FailedAsk> {};

// No polls are scripted, since an answer without a usable code must end the flow before the first
// one.
TEST_P(AskFails, SaysWhyWithoutTheDeviceCode)
{
    ::testing::internal::CaptureStderr();
    serve(GetParam().asked, {});
    load(origin() + "dashboard");
    bool unmarked = wait_for_unmark();
    auto said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unmarked) << said;
    EXPECT_NE(said.find(fmt::format("quenderly-shell: couldn't ask {} to link this Mac: {}\n", origin(), GetParam().said)), std::string::npos)
        << said;
    EXPECT_EQ(said.find(device_code), std::string::npos);
    // The single mark is the one that takes the code away.
    EXPECT_EQ(marks().size(), 1u) << "no code was ever shown";
    EXPECT_EQ(polls(), 0u);
}

// An answer that is JSON but lacks a usable user code is quoted with the device code replaced by
// an ellipsis. The 600 nested arrays and the long string are both well-formed, so only their depth
// and their size get them refused.
INSTANTIATE_TEST_SUITE_P(ComputerLink, AskFails,
    ::testing::Values(FailedAsk { "no_user_code", json { { "device_code", device_code }, { "interval", 5 } }.dump(), R"({"device_code":"…","interval":5})" },
        FailedAsk { "user_code_not_text", json { { "device_code", device_code }, { "user_code", 7 } }.dump(), R"({"device_code":"…","user_code":7})" },
        FailedAsk { "not_json", "<html>busy</html>", "the answer isn't JSON" },
        FailedAsk { "too_deep", std::string(600, '[') + std::string(600, ']'), "the answer isn't JSON" },
        FailedAsk { "two_mebibytes", "\"" + std::string(2 * 1024 * 1024, 'x') + "\"", "the answer is too large" }),
    [](auto const& info) { return std::string(info.param.name); });

// Unlike a failed connection, an error such as this one isn't retried: the first poll ends the
// flow and the error's code becomes the reason given.
TEST_F(Scripted, AnErrorEndsTheFlowWithItsCode)
{
    ::testing::internal::CaptureStderr();
    serve(asked_with({}), { R"({"error":"access_denied"})" });
    first_poll();
    bool unmarked = wait_for_unmark();
    auto said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unmarked) << said;
    EXPECT_NE(said.find(fmt::format("quenderly-shell: {} didn't link this Mac: access_denied\n", origin())), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(store()));
}

TEST_F(Scripted, ALinkWithoutATextComputerIdIsNoLink)
{
    ::testing::internal::CaptureStderr();
    serve(asked_with({}), { R"({"computer_id":5,"access":"local"})" });
    first_poll();
    bool unmarked = wait_for_unmark();
    auto said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unmarked);
    // Both failure messages contain these words, so this rules out either of them.
    EXPECT_EQ(said.find("link this Mac"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(store()));
}

// Entries are judged one by one: the unknown name and the number are dropped without spoiling the
// rest, and pi is kept although it isn't connected.
TEST_F(Scripted, OnlyAgentsOfTheTableAreTakenOver)
{
    serve(asked_with({}), { json { { "computer_id", "cmp_1" },
                                { "harnesses",
                                    json::array({ { { "harness", "<b>evil</b>" }, { "connected", true } }, { { "harness", "codex" }, { "connected", true } },
                                        { { "harness", "pi" }, { "connected", false } }, { { "harness", 5 }, { "connected", true } } }) } }
                                .dump() });
    first_poll();
    // The store is read only after this log entry, which serves as the sign that the link has been
    // saved.
    ASSERT_TRUE(wait_for_log("read {"));
    auto link = read_json(store()).at(origin());
    EXPECT_EQ(link.connected, (std::map<std::string, bool> { { "codex", true }, { "pi", false } }));
    EXPECT_EQ(link.computer_id, "cmp_1");
}

struct Granted {
    char const* name;
    char const* access;
    bool asked;
    std::optional<std::size_t> button;  // the answer to the question; none: closed without one
    char const* stored;
};

class Access : public Scripted, public ::testing::WithParamInterface<Granted> {};

// Only "anywhere" raises the question, and nothing but the first button grants it: the second
// button, or closing the alert, stores "local".
TEST_P(Access, AnywhereIsAskedFirstOffIsNot)
{
    serve(asked_with({}), { json { { "computer_id", "cmp_1" }, { "access", GetParam().access } }.dump() });
    first_poll();
    if (GetParam().asked) {
        ASSERT_TRUE(pump_until([&] { return !driver().alerts().empty(); }, 20s));
        EXPECT_EQ(driver().alerts()[0].alert.title, "Let agents on this Mac take work from anywhere?");
        // The flow waits for this answer, so it must come before the wait for the log.
        driver().answer_alert(0, GetParam().button);
    }
    ASSERT_TRUE(wait_for_log("read {"));
    EXPECT_EQ(read_json(store()).at(origin()).access, GetParam().stored);
    EXPECT_EQ(driver().alerts().size(), GetParam().asked ? 1u : 0u);
}

// An access value that isn't known, such as "everywhere", is stored as "off" without a question,
// so it never grants more than was understood.
INSTANTIATE_TEST_SUITE_P(ComputerLink, Access,
    ::testing::Values(Granted { "anywhere_allowed", "anywhere", true, 0, "anywhere" },
        Granted { "anywhere_refused", "anywhere", true, 1, "local" },
        Granted { "anywhere_closed", "anywhere", true, std::nullopt, "local" }, Granted { "off", "off", false, std::nullopt, "off" },
        Granted { "unknown_lower", "everywhere", false, std::nullopt, "off" }),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
} // namespace quenderly::computer::testing
