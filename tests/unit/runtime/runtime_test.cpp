/*
 * Checks how Runtime divides work between its worker threads and a pool for blocking calls, and
 * what happens to exceptions on either side. Results come back through a OneShot, a latch or the
 * return value of run_blocking, each of which makes the test thread wait for the work. Locals
 * captured by reference are declared so that they outlive the tasks using them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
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
    // The shared_ptr keeps the closure copyable although the sender is moved in, and lets a lambda
    // that is not mutable move the sender out.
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
            // Taken on the worker before the hand-over, to compare with the thread that runs the
            // inner lambda.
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
    // The tasks refer to locals of this test, so it must not go on until all 16 have counted down.
    done.wait();
    // The results 0 to 15 add up to 16 * 15 / 2 = 120.
    EXPECT_EQ(sum.load(), tasks * (tasks - 1) / 2);
    EXPECT_EQ(ran_on_worker.load(), 0);
}

TEST(Runtime, RunBlockingAcceptsWorkWithoutAResult)
{
    Runtime runtime(2, 2);
    // A plain int is enough, because run_blocking returns after the work is done.
    int touched = 0;
    runtime.run_blocking([&] { touched = 1; });
    EXPECT_EQ(touched, 1);
}

TEST(Runtime, DestructionFinishesBlockingWorkAlreadyHandedOver)
{
    std::atomic<int> finished { 0 };
    {
        // Destroyed at the closing brace, with most of the 50 jobs possibly still queued; each
        // must have run before the destructor returns.
        Runtime runtime(2, 2);
        for (int i = 0; i < 50; ++i)
            runtime.spawn_blocking([&] { ++finished; });
    }
    EXPECT_EQ(finished.load(), 50);
}

TEST(Runtime, ATaskThatThrowsIsReportedAndTheWorkersGoOn)
{
    struct Case {
        std::string name;
        std::function<void()> failing;
        std::string line;
    };
    Case const cases[] = {
        { "out of memory", [] { throw std::bad_alloc(); }, "quenderly-shell: a task failed: std::bad_alloc\n" },
        { "runtime error", [] { throw std::runtime_error("broken promise"); }, "quenderly-shell: a task failed: broken promise\n" },
        { "not an exception", [] { throw 7; }, "quenderly-shell: a task failed with an unknown exception\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One worker and one pool thread: after the failures, the same threads must still serve.
        Runtime runtime(1, 1);
        ::testing::internal::CaptureStderr();
        // The same failure goes once to a worker and once to the pool, hence the line expected
        // twice in the output.
        runtime.spawn(c.failing);
        runtime.spawn_blocking(c.failing);
        auto [sender, receiver] = OneShot<int>::make();
        // This task needs the worker and then the pool thread. Queued behind the failures on both,
        // its answer also tells that both lines were written before the capture ends.
        runtime.spawn([&runtime, sender = std::make_shared<OneShot<int>::Sender>(std::move(sender))] {
            std::move(*sender).send(runtime.run_blocking([] { return 5; }));
        });
        auto value = std::move(receiver).receive();
        auto output = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(value, 5);
        EXPECT_EQ(output, c.line + c.line);
    }
}

TEST(Runtime, RunBlockingThrowsWhatTheWorkThrew)
{
    Runtime runtime(1, 1);
    // The explicit int return type matters: a lambda that just throws is deduced as void, the form
    // that the next line covers.
    EXPECT_THROW(runtime.run_blocking([]() -> int { throw std::length_error("too long"); }), std::length_error);
    EXPECT_THROW(runtime.run_blocking([] { throw std::bad_alloc(); }), std::bad_alloc);
    // The one pool thread has thrown twice by now and must still serve.
    EXPECT_EQ(runtime.run_blocking([] { return 3; }), 3);
}

TEST(Runtime, GlobalIsOneInstance)
{
    // Compares addresses, so two equal but separate instances would fail.
    EXPECT_EQ(&global(), &global());
    EXPECT_EQ(global().run_blocking([] { return 11; }), 11);
}

} // namespace
} // namespace quenderly::runtime
