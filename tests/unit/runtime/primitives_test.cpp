/*
 * Exercises the hand-over types that threads use to pass values: OneShot for a single value,
 * Channel for a queue with many senders, WatchCell for a replaceable value with subscribers, and
 * OnceCell for a value built once. Racing tests line their threads up on a barrier and hold them
 * in an inner block, whose end joins the jthreads before results are checked. Timeouts are tested
 * against a hand-moved clock where exact times matter and against the real clock elsewhere.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/once_cell.h"
#include "runtime/one_shot.h"
#include "runtime/watch_cell.h"

namespace quenderly::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversTheValueToAWaitingReceiver)
{
    auto [sender, receiver] = OneShot<std::string>::make();
    // send() consumes the sender, so the lambda owns it and must be mutable to move from it. The
    // value may arrive before or after the receiver starts to wait; both must work.
    std::jthread other([sender = std::move(sender)]() mutable { std::move(sender).send("hello"); });
    auto value = std::move(receiver).receive();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "hello");
}

TEST(OneShot, DroppedSenderWakesTheReceiverWithClosed)
{
    auto [sender, receiver] = OneShot<int>::make();
    // The empty lambda sends nothing; its captured sender is destroyed when the thread ends, and
    // that has to wake the receiver.
    std::jthread other([sender = std::move(sender)] {});
    auto value = std::move(receiver).receive();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().detail, "closed");
}

TEST(OneShot, ReplacingASenderClosesTheOldOne)
{
    auto [first, first_receiver] = OneShot<int>::make();
    auto [second, second_receiver] = OneShot<int>::make();
    // The assignment drops the sender that first held, which closes first_receiver. From here on
    // first feeds second_receiver, so the 7 arrives there.
    first = std::move(second);
    EXPECT_FALSE(std::move(first_receiver).receive().has_value());
    std::move(first).send(7);
    EXPECT_EQ(std::move(second_receiver).receive().value_or(0), 7);
}

// A clock that stands still until the test moves it; its waits return at once.
struct StillClock {
    // A pointer, so that copies of the clock share the test's one time value.
    std::chrono::steady_clock::time_point* now_value;
    std::chrono::steady_clock::time_point now() const { return *now_value; }
    // Entered and left with the lock held, as with a condition variable. Each call moves time on
    // by one second, so the caller must check the time again after every wait.
    void wait_until(std::condition_variable&, std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point) const
    {
        lock.unlock();
        *now_value += 1s;
        lock.lock();
    }
};

TEST(OneShot, TimedReceiveGivesUpWhenTheClockReachesTheDeadline)
{
    // The sender stays alive to the end of the test; if it were dropped, the receive would report
    // "closed" instead of a timeout.
    auto [sender, receiver] = OneShot<int>::make();
    auto start = std::chrono::steady_clock::time_point {};
    auto now = start;
    auto value = std::move(receiver).receive_until(start + 3s, StillClock { &now });
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().code, ErrorCode::Timeout);
    // Three waits take the clock from 0 to 3 s. Equality shows that the receiver stopped on
    // reaching the deadline, without one more wait.
    EXPECT_EQ(now, start + 3s);
    std::move(sender).send(1); // Sending after the receiver gave up goes nowhere.
}

TEST(OneShot, TimedReceiveTakesAValueOrAClose)
{
    auto [sender, receiver] = OneShot<int>::make();
    std::jthread other([sender = std::move(sender)]() mutable { std::move(sender).send(5); });
    // The 60 s is a limit for a broken build, not an expected delay. On failure value_or(0) gives
    // 0, which differs from the 5 sent.
    EXPECT_EQ(std::move(receiver).receive_until(std::chrono::steady_clock::now() + 60s).value_or(0), 5);

    auto [dropped, waiting] = OneShot<int>::make();
    std::jthread dropper([dropped = std::move(dropped)] {});
    auto closed = std::move(waiting).receive_until(std::chrono::steady_clock::now() + 60s);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().detail, "closed");
}

TEST(OneShot, TimedReceiveWaitsOnTheRealClock)
{
    auto [sender, receiver] = OneShot<int>::make();
    // Without a clock argument the wait uses real time; the idle sender is still in scope, so
    // nothing else can end it.
    auto value = std::move(receiver).receive_until(std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().code, ErrorCode::Timeout);
}

TEST(Channel, KeepsEachSendersOrderUnderContention)
{
    constexpr int producers = 8;
    constexpr int per_producer = 2000;
    auto [sender, receiver] = Channel<std::pair<int, int>>::make();
    {
        std::vector<std::jthread> threads;
        for (int p = 0; p < producers; ++p) {
            // Each thread holds its own copy of the sender, which goes away with the thread.
            threads.emplace_back([p, sender] {
                for (int i = 0; i < per_producer; ++i)
                    ASSERT_TRUE(sender.send({ p, i }));
            });
        }
        // Moves the original sender into a local that dies with this block. If it lived on, the
        // receive loop below would wait for ever after the last item. The block also joins the
        // producers before anything is received, so send() must not wait for room in the queue.
        auto drop = std::move(sender);
    }
    std::vector<int> next(producers, 0);
    int total = 0;
    while (auto item = receiver.receive()) {
        // next[p] is the number due from producer p. A lost, repeated or reordered item breaks the
        // match, while items of different producers may mix freely.
        ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
        ++next[item->first];
        ++total;
    }
    // receive() ended only because every sender copy was gone, after the queue drained.
    EXPECT_EQ(total, producers * per_producer);
}

TEST(Channel, ReceiveWaitsForALaterSend)
{
    auto [sender, receiver] = Channel<int>::make();
    // Holds the send back until the test thread is about to receive. The send may still win the
    // race, and 42 must arrive either way.
    std::latch receiving(1);
    std::jthread producer([&, sender = sender] {
        receiving.wait();
        sender.send(42);
    });
    receiving.count_down();
    EXPECT_EQ(receiver.receive(), 42);
}

TEST(Channel, CloseRefusesNewValuesButKeepsQueuedOnes)
{
    auto [sender, receiver] = Channel<int>::make();
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(sender.send(2));
    // Closing from the receiving side refuses the 3, but 1 and 2 are already queued and still come
    // out in order.
    receiver.close();
    EXPECT_FALSE(sender.send(3));
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_EQ(receiver.receive(), 2);
    // Closed and drained: no wait although a sender still exists.
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone)
{
    auto [sender, receiver] = Channel<int>::make();
    {
        // The moved-to receiver is destroyed at the brace, and the moved-from one must no longer
        // count as a receiver.
        auto gone = std::move(receiver);
    }
    EXPECT_FALSE(sender.send(1));
}

TEST(WatchCell, SetIfEmptyFillsOnlyOnceUnderRaces)
{
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        WatchCell<int> cell;
        constexpr int racers = 8;
        // Releases all eight threads together, to make them collide on the empty cell.
        std::barrier start(racers);
        std::atomic<int> winners { 0 };
        std::atomic<int> winner { -1 };
        {
            std::vector<std::jthread> threads;
            for (int r = 0; r < racers; ++r) {
                threads.emplace_back([&, r] {
                    start.arrive_and_wait();
                    if (cell.set_if_empty(r)) {
                        ++winners;
                        // If two threads got through, the count above would show it; with one
                        // winner, this must match the stored value.
                        winner = r;
                    }
                });
            }
        }
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(cell.get(), winner.load());
    }
}

TEST(WatchCell, SetReplacesButSetIfEmptyDoesNot)
{
    WatchCell<std::string> cell;
    EXPECT_EQ(cell.get(), std::nullopt);
    cell.set("local");
    EXPECT_FALSE(cell.set_if_empty("dashboard"));
    EXPECT_EQ(cell.get(), "local");
    cell.set("dashboard");
    EXPECT_EQ(cell.get(), "dashboard");
}

TEST(WatchCell, WaitReturnsAValueSetByAnotherThread)
{
    WatchCell<int> cell;
    // Declared after the cell, so it is joined before the cell is destroyed. The wait may start
    // before or after the value is set.
    std::jthread setter([&] { cell.set_if_empty(5); });
    EXPECT_EQ(cell.wait(), 5);
}

TEST(WatchCell, WaitForGivesUpOnAnEmptyCellAndSeesAFilledOne)
{
    WatchCell<int> cell;
    EXPECT_EQ(cell.wait_for(20ms), std::nullopt);
    cell.set(3);
    // A zero timeout must still return a value that is already there.
    EXPECT_EQ(cell.wait_for(0ms), 3);
}

TEST(WatchCell, SubscribersSeeLaterChangesUntilTheSubscriptionEnds)
{
    WatchCell<int> cell;
    cell.set(1);
    std::vector<int> seen;
    {
        // The 1 set earlier is not replayed to a new subscriber, and the 4 comes after the
        // subscription has ended, which leaves 2 and 3.
        auto subscription = cell.subscribe([&](int const& value) { seen.push_back(value); });
        cell.set(2);
        cell.set_if_empty(9);  // refused: no change to report
        cell.set(3);
    }
    cell.set(4);
    EXPECT_EQ(seen, (std::vector<int> { 2, 3 }));
}

TEST(WatchCell, CallbackMayEndItsOwnSubscription)
{
    WatchCell<int> cell;
    int calls = 0;
    // Optional, so that the callback can name the subscription before it exists. This works
    // because subscribe() does not call back at once on this empty cell.
    std::optional<WatchCell<int>::Subscription> subscription;
    subscription.emplace(cell.subscribe([&](int const&) {
        ++calls;
        // Ends the subscription from inside its own callback, which must neither deadlock nor
        // upset the delivery in progress. The second set then finds no subscriber.
        subscription->end();
    }));
    cell.set(1);
    cell.set(2);
    EXPECT_EQ(calls, 1);
}

TEST(WatchCell, RacingSettersNeverLeaveAWatcherOnAStaleValue)
{
    WatchCell<int> cell;
    std::atomic<int> inside { 0 };
    std::atomic<bool> overlapped { false };
    int last_seen = -1;  // written only inside callbacks, which never overlap
    auto subscription = cell.subscribe([&](int const& value) {
        // fetch_add returns the count before the call, so anything but 0 means another callback
        // was still running.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        last_seen = value;
        inside.fetch_sub(1);
    });
    {
        constexpr int setters = 6;
        std::barrier start(setters);
        std::vector<std::jthread> threads;
        for (int s = 0; s < setters; ++s) {
            threads.emplace_back([&, s] {
                start.arrive_and_wait();
                // Each value is distinct, since i stays below 500: setter 2 writes 2000 to 2499. A
                // late delivery of an older value therefore shows up in the final comparison.
                for (int i = 0; i < 500; ++i)
                    cell.set(s * 1000 + i);
            });
        }
    }
    EXPECT_FALSE(overlapped);
    // All setters are joined by now, so the last callback must have carried the value that the
    // cell ended up with.
    EXPECT_EQ(last_seen, cell.get());
}

TEST(OnceCell, RunsInitOnceForConcurrentCallers)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        OnceCell<std::string> cell;
        EXPECT_EQ(cell.get(), nullptr);
        constexpr int callers = 8;
        std::barrier start(callers);
        std::atomic<int> inits { 0 };
        // Sized in advance so that each thread writes its own slot without a lock. Comparing
        // addresses shows that callers share one object, not equal copies.
        std::vector<std::string const*> addresses(callers);
        {
            std::vector<std::jthread> threads;
            for (int c = 0; c < callers; ++c) {
                threads.emplace_back([&, c] {
                    start.arrive_and_wait();
                    addresses[c] = &cell.get_or_init([&] {
                        // Each caller would build a different string, and the count shows how many
                        // initialisers really ran.
                        ++inits;
                        return std::string("key ") + std::to_string(c);
                    });
                });
            }
        }
        EXPECT_EQ(inits.load(), 1);
        ASSERT_NE(cell.get(), nullptr);
        for (auto const* address : addresses)
            EXPECT_EQ(address, cell.get());
        // Later callers get the first value; their init never runs.
        EXPECT_EQ(&cell.get_or_init([&] { ++inits; return std::string("late"); }), cell.get());
        EXPECT_EQ(inits.load(), 1);
    }
}

TEST(OnceCellDeathTest, InitAskingTheSameCellIsABug)
{
    OnceCell<int> cell;
    // The inner call would wait for the outer one, which cannot finish without it. gtest runs the
    // statement in a separate process and looks for the given text in what that process prints to
    // stderr as it dies.
    EXPECT_DEATH(cell.get_or_init([&] { return cell.get_or_init([] { return 1; }) + 1; }), "m_initialiser");
}

} // namespace
} // namespace quenderly::runtime
