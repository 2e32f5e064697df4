#include <future>
#include <string>
#include <vector>

#include "fixture.h"

namespace quenderly::service::testing {
namespace {

using Seconds = std::chrono::seconds;

// The back-off the supervisor waits out next, read off the clock once it sleeps that long.
std::optional<Seconds> next_back_off(TestClock& clock)
{
    auto until = clock.next_sleeper(500ms);
    if (!until)
        return std::nullopt;
    auto delay = std::chrono::duration_cast<Seconds>(*until - clock.now());
    clock.advance_to(*until);
    return delay;
}

// Runs `stop` on a thread of its own, so the test can move the clock while it waits, and
// returns once the stop has read the clock for its deadline.
std::future<void> stop_later(Supervisor& supervisor, TestClock& clock)
{
    auto stopping = std::async(std::launch::async, [&supervisor] {
        TestClock::Watched watched;
        supervisor.stop();
    });
    EXPECT_TRUE(clock.wait_watched_call());
    return stopping;
}

// Sends on a thread of its own and returns once the send has read the clock for its deadline.
std::future<bool> send_later(Supervisor& supervisor, TestClock& clock, json line)
{
    auto sending = std::async(std::launch::async, [&supervisor, line = std::move(line)] {
        TestClock::Watched watched;
        return supervisor.send(line);
    });
    EXPECT_TRUE(clock.wait_watched_call());
    return sending;
}

bool finished(std::future<void> const& future)
{
    return future.wait_for(patience) == std::future_status::ready;
}

TEST_F(ServiceTest, FirstLineIsNullWithNothingToConfigureAfterEveryStart)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "serve" }), host, m_clock);
    ASSERT_TRUE(wait_received(1));
    EXPECT_TRUE(supervisor.send({ { "t", "exit" } }));
    EXPECT_EQ(next_back_off(*m_clock), Seconds(1));
    ASSERT_TRUE(wait_received(3));
    EXPECT_EQ(received(), (std::vector<std::string> { "null", R"({"t":"exit"})", "null" }));
}

TEST_F(ServiceTest, BacksOffUpToAMinuteAndStopsAtOnceDuringTheBackOff)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "exit", "3" }), host, m_clock);
    for (int delay : { 1, 2, 4, 8, 16, 32, 60, 60 }) {
        EXPECT_EQ(next_back_off(*m_clock), Seconds(delay));
        ASSERT_TRUE(host->wait_configs(host->configs() + 1)) << "no start after " << delay << " s";
    }
    ASSERT_TRUE(m_clock->next_sleeper(500ms).has_value());
    auto starts = host->configs();
    supervisor.stop(); // the clock stands still: only a back-off that ends at the stop returns
    EXPECT_EQ(host->configs(), starts);
    EXPECT_EQ(stops().size(), 9u);
    EXPECT_EQ(stops().front(), "quenderly-shell: the computer service stopped (exit code 3)");
}

TEST_F(ServiceTest, FailedStartCountsAsARun)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start({ .program = "/nonexistent/service" }, host, m_clock);
    for (int delay : { 1, 2, 4 })
        EXPECT_EQ(next_back_off(*m_clock), Seconds(delay));
    supervisor.stop();
    EXPECT_EQ(host->configs(), 0);
    auto copied = errors();
    ASSERT_GE(copied.size(), 3u);
    EXPECT_EQ(copied.front(), "quenderly-shell: couldn't start the computer service: No such file or directory");
}

struct LongRunCase {
    int seconds;
    int next_delay;
};

class LongRun : public ServiceTest, public ::testing::WithParamInterface<LongRunCase> {};

TEST_P(LongRun, AMinutesRunStartsTheBackOffAgain)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "serve" }), host, m_clock);
    for (int delay : { 1, 2 }) {
        ASSERT_TRUE(wait_received(static_cast<std::size_t>(2 * delay - 1)));
        ASSERT_TRUE(supervisor.send({ { "t", "exit" } }));
        EXPECT_EQ(next_back_off(*m_clock), Seconds(delay));
    }
    ASSERT_TRUE(wait_received(5)); // null, exit, null, exit, null
    m_clock->advance(Seconds(GetParam().seconds));
    ASSERT_TRUE(supervisor.send({ { "t", "exit" } }));
    EXPECT_EQ(next_back_off(*m_clock), Seconds(GetParam().next_delay));
}

INSTANTIATE_TEST_SUITE_P(Service, LongRun, ::testing::Values(LongRunCase { 59, 4 }, LongRunCase { 60, 1 }),
    [](auto const& info) { return std::to_string(info.param.seconds) + "Seconds"; });

TEST_F(ServiceTest, CallIdsGoOnAcrossRestarts)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "serve" }), host, m_clock);
    auto caller = supervisor.caller();
    ASSERT_TRUE(host->wait_configs(1));
    auto first = caller.call({ { "body", "a" } }, 60s);
    ASSERT_TRUE(first.has_value()) << first.error().detail;
    EXPECT_EQ(*first, json::parse(R"({"t":"called","id":1,"status":200,"body":"a"})"));

    ASSERT_TRUE(supervisor.send({ { "t", "exit" } }));
    EXPECT_EQ(next_back_off(*m_clock), Seconds(1));
    ASSERT_TRUE(host->wait_configs(2));
    auto second = caller.call({ { "body", "b" }, { "id", 99 }, { "t", "mine" } }, 60s);
    ASSERT_TRUE(second.has_value()) << second.error().detail;
    EXPECT_EQ(second->at("id"), 2);
    EXPECT_EQ(received().back(), R"({"body":"b","id":2,"t":"call"})");
}

TEST_F(ServiceTest, CallsFailWithTheirThreeSentences)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "serve" }), host, m_clock);
    auto caller = supervisor.caller();
    ASSERT_TRUE(host->wait_configs(1));

    auto timed_out = HeldCall(caller, *m_clock).time_out();
    ASSERT_TRUE(timed_out && !timed_out->has_value());
    EXPECT_EQ(timed_out->error().detail, "The agent didn't answer in time.");

    auto ended = caller.call({ { "body", { { "exit", true } } } }, 60s);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().detail, "The computer service restarted.");

    supervisor.stop();
    auto stopped = caller.call({ { "body", "late" } }, 60s);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().detail, "The computer service isn't running.");
    EXPECT_FALSE(caller.send({ { "t", "reconnect" } }));
}

TEST_F(ServiceTest, ChildThatIgnoresTheEndOfItsInputIsKilledWithItsGroupFiveSecondsAfterTheStop)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "--grandchild", "linger" }), host, m_clock);
    ASSERT_TRUE(wait_received(1));
    auto child = logged("pid");
    auto grandchild = logged("grandchild");
    ASSERT_EQ(child.size(), 1u);
    ASSERT_EQ(grandchild.size(), 1u);

    auto stopping = stop_later(supervisor, *m_clock);
    m_clock->advance(4900ms);
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(runs(child[0]));
    m_clock->advance(100ms);
    ASSERT_TRUE(finished(stopping));
    EXPECT_FALSE(runs(child[0]));
    EXPECT_TRUE(eventually([&] { return !runs(grandchild[0]); }));
    EXPECT_EQ(stops(), std::vector<std::string> { "quenderly-shell: the computer service stopped (signal 9 (SIGKILL))" });
}

TEST_F(ServiceTest, ChildThatEndsWithItsInputStopsWithoutWaiting)
{
    auto host = std::make_shared<RecordingHost>();
    std::vector<pid_t> child;
    {
        auto supervisor = Supervisor::start(double_launch({ "serve" }), host, m_clock);
        ASSERT_TRUE(wait_received(1));
        child = logged("pid");
    } // dropping the supervisor stops it; the clock never moves
    ASSERT_EQ(child.size(), 1u);
    EXPECT_FALSE(runs(child[0]));
    EXPECT_EQ(stops(), std::vector<std::string> { "quenderly-shell: the computer service stopped (exit code 0)" });
}

// A clock that stands still, and whose waits end only when the supervisor is woken (or after half
// a minute): what ends them is the child's end itself, not a look at the clock.
class StillClock final : public Clock {
public:
    Instant now() const override { return {}; }
    void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Instant) const override
    {
        changed.wait_for(lock, 30s);
    }
};

TEST_F(ServiceTest, StopEndsAsTheChildEndsNotAtTheNextLook)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "serve" }), host, std::make_shared<StillClock>());
    ASSERT_TRUE(wait_received(1));
    auto stopping = std::async(std::launch::async, [&] { supervisor.stop(); });
    EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
    stopping.wait();
    EXPECT_EQ(stops(), std::vector<std::string> { "quenderly-shell: the computer service stopped (exit code 0)" });
}

TEST_F(ServiceTest, StopWhileStartingClosesTheNewInputAtOnce)
{
    auto host = std::make_shared<RecordingHost>(json { { "t", "config" } });
    m_clock->hold_next_now(); // the supervising thread, before its first start
    auto supervisor = Supervisor::start(double_launch({ "--grandchild", "linger" }), host, m_clock);
    ASSERT_TRUE(m_clock->wait_held());
    auto stopping = stop_later(supervisor, *m_clock);
    m_clock->release();

    ASSERT_TRUE(host->wait_configs(1));
    ASSERT_TRUE(eventually([&] { return logged("grandchild").size() == 1; }));
    m_clock->advance(5s);
    ASSERT_TRUE(finished(stopping));
    EXPECT_EQ(received(), std::vector<std::string> {}); // the configuration line was never written
    EXPECT_TRUE(eventually([&] { return !runs(logged("grandchild")[0]); }));
    EXPECT_EQ(stops(), std::vector<std::string> { "quenderly-shell: the computer service stopped (signal 9 (SIGKILL))" });
}

const json reconnect { { "t", "reconnect" } };

// Fills the pipe of a service that reads nothing, first with large lines, then with reconnect
// lines for the room left in the last page; each fits whole or not at all. A refusal may also
// mean that the configuration line is being written: only a few in a row say the pipe is full.
void fill_pipe(Supervisor const& supervisor)
{
    for (auto const& line : { json { { "t", "filler" }, { "text", std::string(3000, 'f') } }, reconnect }) {
        for (int refusals = 0; refusals < 3;) {
            if (supervisor.send(line, Wait::No)) {
                refusals = 0;
            } else {
                ++refusals;
                std::this_thread::sleep_for(1ms);
            }
        }
    }
}

TEST_F(ServiceTest, ServiceThatStopsReadingHoldsNoSenderLong)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "deaf" }), host, m_clock);
    ASSERT_TRUE(host->wait_configs(1));
    fill_pipe(supervisor);
    EXPECT_FALSE(supervisor.send(reconnect, Wait::No));

    auto sending = send_later(supervisor, *m_clock, reconnect);
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);
    m_clock->advance(5s);
    ASSERT_EQ(sending.wait_for(patience), std::future_status::ready);
    EXPECT_FALSE(sending.get());

    auto stopping = stop_later(supervisor, *m_clock);
    m_clock->advance(5s);
    EXPECT_TRUE(finished(stopping));
}

TEST_F(ServiceTest, StopIsNotHeldByASendWaitingForRoom)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "deaf" }), host, m_clock);
    ASSERT_TRUE(host->wait_configs(1));
    fill_pipe(supervisor);
    auto sending = send_later(supervisor, *m_clock, reconnect);
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);

    auto stopping = stop_later(supervisor, *m_clock);
    // The waiting send gives up with the stop, before any time has passed on the clock.
    ASSERT_EQ(sending.wait_for(patience), std::future_status::ready);
    EXPECT_FALSE(sending.get());
    m_clock->advance(5s);
    EXPECT_TRUE(finished(stopping));
    EXPECT_EQ(stops(), std::vector<std::string> { "quenderly-shell: the computer service stopped (signal 9 (SIGKILL))" });
}

TEST_F(ServiceTest, LineCutShortByTheTimeLimitClosesTheChannel)
{
    auto host = std::make_shared<RecordingHost>();
    auto go = m_folder.path() / "go";
    auto supervisor = Supervisor::start(double_launch({ "--wait-for", go.string(), "linger" }), host, m_clock);
    ASSERT_TRUE(host->wait_configs(1));
    // Far more than the pipe holds: the line is cut short while the service does not read.
    auto sending = send_later(supervisor, *m_clock, { { "t", std::string(1 << 20, 'h') } });
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);
    m_clock->advance(5s);
    ASSERT_EQ(sending.wait_for(patience), std::future_status::ready);
    EXPECT_FALSE(sending.get());
    EXPECT_FALSE(supervisor.send(reconnect, Wait::No));

    quenderly::testing::write_file(go, "");
    // What the service reads ends inside the cut line: nothing follows it.
    ASSERT_TRUE(wait_received(2));
    auto lines = received();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "null");
    EXPECT_LT(lines[1].size(), std::size_t(1) << 20);
    EXPECT_EQ(lines[1].find("reconnect"), std::string::npos);
    auto stopping = stop_later(supervisor, *m_clock);
    m_clock->advance(5s);
    EXPECT_TRUE(finished(stopping));
}

TEST_F(ServiceTest, ALineTheServiceKeepsReadingIsNotCutWhateverItTakes)
{
    auto host = std::make_shared<RecordingHost>();
    auto first = m_folder.path() / "first";
    auto rest = m_folder.path() / "rest";
    auto supervisor = Supervisor::start(
        double_launch({ "--wait-for", first.string(), "--sip", "300000", rest.string(), "serve" }), host, m_clock);
    ASSERT_TRUE(host->wait_configs(1));
    auto sending = send_later(supervisor, *m_clock, { { "t", std::string(1 << 20, 'h') } });
    m_clock->advance(4s);
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);

    // Part of the line is read 4 s in. The sender's next look at the clock comes after it saw
    // the room (or just before it does, with the room there).
    quenderly::testing::write_file(first, "");
    ASSERT_TRUE(eventually([&] { return !logged("sipped").empty(); }));
    m_clock->hold_next_now();
    ASSERT_TRUE(m_clock->wait_held());
    m_clock->release();
    // 6 s after the line began, 2 s after the service last read: the line goes on.
    m_clock->advance(2s);
    EXPECT_EQ(sending.wait_for(300ms), std::future_status::timeout);

    quenderly::testing::write_file(rest, "");
    ASSERT_EQ(sending.wait_for(patience), std::future_status::ready);
    ASSERT_TRUE(sending.get());
    ASSERT_TRUE(supervisor.send(reconnect, Wait::Yes));
    ASSERT_TRUE(wait_received(2));
    EXPECT_EQ(received().back(), R"({"t":"reconnect"})");
}

} // namespace
} // namespace quenderly::service::testing
