/*
 * Checks a cell that is settled once, by a decision for one chat surface or by an end without one,
 * and that tells its watchers the outcome. A watcher hears it whether it registers before or after
 * that moment, so callers need not order the two. A decision can still be replaced, but an ended
 * cell takes no value any more. The last test makes these calls from many threads at once.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "here/surface.h"

namespace quenderly::here {
namespace {

using Outcome = Surface::Outcome;
using policy::ChatSurface;

TEST(Surface, TheFirstDecisionWinsAndReachesEveryWatcherOnce)
{
    Surface surface;
    std::vector<Outcome> seen;
    (void)surface.watch([&](Outcome outcome) { seen.push_back(outcome); });
    (void)surface.watch([&](Outcome outcome) { seen.push_back(outcome); });
    EXPECT_TRUE(surface.decide(ChatSurface::Local));
    EXPECT_FALSE(surface.decide(ChatSurface::Dashboard));
    // One entry per watcher: the refused second decision reached neither of them.
    EXPECT_EQ(seen, (std::vector { Outcome::Local, Outcome::Local }));
    EXPECT_EQ(surface.value(), ChatSurface::Local);

    // A watcher that comes later hears at once.
    (void)surface.watch([&](Outcome outcome) { seen.push_back(outcome); });
    EXPECT_EQ(seen.size(), 3u);
}

TEST(Surface, AnEndTellsTheWatchersAndNothingDecidesAfterIt)
{
    Surface surface;
    std::vector<Outcome> seen;
    (void)surface.watch([&](Outcome outcome) { seen.push_back(outcome); });
    surface.end();
    EXPECT_FALSE(surface.decide(ChatSurface::Local));
    surface.replace(ChatSurface::Dashboard);
    // There was no decision to replace, so replace() left the ended cell empty.
    EXPECT_EQ(surface.value(), std::nullopt);
    (void)surface.watch([&](Outcome outcome) { seen.push_back(outcome); });
    // The first entry comes from end() itself, the second from the watcher added after it.
    EXPECT_EQ(seen, (std::vector { Outcome::Ended, Outcome::Ended }));
}

TEST(Surface, AMissingPageReplacesADecision)
{
    Surface surface;
    ASSERT_TRUE(surface.decide(ChatSurface::Local));
    surface.replace(ChatSurface::Dashboard);
    EXPECT_EQ(surface.value(), ChatSurface::Dashboard);
    // Ending a decided cell keeps what it holds.
    surface.end();
    EXPECT_EQ(surface.value(), ChatSurface::Dashboard);
}

TEST(Surface, AWatcherThatLeftHearsNothing)
{
    Surface surface;
    int calls = 0;
    auto id = surface.watch([&](Outcome) { ++calls; });
    surface.unwatch(id);
    surface.decide(ChatSurface::Dashboard);
    EXPECT_EQ(calls, 0);
}

TEST(Surface, RacingDecisionsAndEndsTellEachWatcherOnceTheSameOutcome)
{
    for (int round = 0; round < 50; ++round) {
        Surface surface;
        constexpr int watchers = 8;
        // Atomics cannot be moved, so the vectors get their full size here and never grow. The
        // counts start at 0, which is what a watcher that was never told would show.
        std::vector<std::atomic<int>> calls(watchers);
        std::vector<std::atomic<int>> outcomes(watchers);
        std::vector<std::jthread> threads;
        for (int i = 0; i < watchers; ++i) {
            // The index is captured by value because the loop changes it while the threads run.
            // The rest is captured by reference and outlives the threads, which are joined within
            // the round.
            threads.emplace_back([&, i] {
                (void)surface.watch([&, i](Outcome outcome) {
                    ++calls[i];
                    outcomes[i] = static_cast<int>(outcome);
                });
            });
        }
        threads.emplace_back([&] { surface.decide(ChatSurface::Local); });
        threads.emplace_back([&] { surface.end(); });
        // Destroying a jthread joins it, so all ten threads have finished before the results are
        // read.
        threads.clear();
        // Either the decision or the end may win the race, so the watchers are compared with each
        // other and not with a fixed outcome.
        auto first = outcomes[0].load();
        for (int i = 0; i < watchers; ++i) {
            EXPECT_EQ(calls[i].load(), 1) << "round " << round;
            EXPECT_EQ(outcomes[i].load(), first) << "round " << round;
        }
    }
}

} // namespace
} // namespace quenderly::here
