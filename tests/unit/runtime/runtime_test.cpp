#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/one_shot.h"
#include "runtime/runtime.h"

namespace quenderly::runtime {
namespace {

TEST(Runtime, SpawnRunsTasksOnWorkerThreads)
{
    Runtime runtime(2, 2);
    auto [sender, receiver] = OneShot<std::thread::id>::make();
    runtime.spawn([sender = std::make_shared<OneShot<std::thread::id>::Sender>(std::move(sender))] {
        std::move(*sender).send(std::this_thread::get_id());
    });
    auto worker = std::move(receiver).receive();
    ASSERT_TRUE(worker.has_value());
    EXPECT_NE(*worker, std::this_thread::get_id());
}

TEST(Runtime, RunBlockingHandsWorkToThePoolAndReturnsItsResult)
{
    Runtime runtime(2, 4);
    constexpr int tasks = 16;  // more than the workers: each task waits on the pool in turn
    std::latch done(tasks);
    std::atomic<int> sum { 0 };
    std::atomic<int> ran_on_worker { 0 };
    for (int t = 0; t < tasks; ++t) {
        runtime.spawn([&, t] {
            auto const worker = std::this_thread::get_id();
            int value = runtime.run_blocking([&, t] {
                if (std::this_thread::get_id() == worker)
                    ++ran_on_worker;
                return t;
            });
            sum += value;
            done.count_down();
        });
    }
    done.wait();
    EXPECT_EQ(sum.load(), tasks * (tasks - 1) / 2);
    EXPECT_EQ(ran_on_worker.load(), 0);
}

TEST(Runtime, RunBlockingAcceptsWorkWithoutAResult)
{
    Runtime runtime(2, 2);
    int touched = 0;
    runtime.run_blocking([&] { touched = 1; });
    EXPECT_EQ(touched, 1);
}

TEST(Runtime, DestructionFinishesBlockingWorkAlreadyHandedOver)
{
    std::atomic<int> finished { 0 };
    {
        Runtime runtime(2, 2);
        for (int i = 0; i < 50; ++i)
            runtime.spawn_blocking([&] { ++finished; });
    }
    EXPECT_EQ(finished.load(), 50);
}

TEST(Runtime, GlobalIsOneInstance)
{
    EXPECT_EQ(&global(), &global());
    EXPECT_EQ(global().run_blocking([] { return 11; }), 11);
}

} // namespace
} // namespace quenderly::runtime
