// The bridge's pure helpers and its stream table.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vantrel/vantrel.h"

namespace quenderly::vantrel {
namespace {

// One path handed to target and the serialized URL expected back; nullopt means the path is
// refused.
struct TargetCase {
    char const* path;
    std::optional<std::string> target;
};

TEST(Target, StaysUnderTheVantrelsApi)
{
    auto root = url::parse("https://web.acme.quenderly.space:8443/");
    ASSERT_TRUE(root);
    // The prefix check has to hold for the resolved path, not the raw text. "/api/a/../b" resolves
    // to /api/b and passes, while "/api/../x" resolves to /x and is refused. URL parsing reads %2e
    // as a dot and, for https, a backslash as a slash. So "/api/\..\x" has an empty segment after
    // /api/ for the ".." to remove and stays at /api/x, but in "/api\..\x" the ".." removes api
    // itself. "//api/x" would name api as a host.
    TargetCase const cases[] = {
        { "/api/chat/page?thread=7", "https://web.acme.quenderly.space:8443/api/chat/page?thread=7" },
        { "/api/a/../b", "https://web.acme.quenderly.space:8443/api/b" },
        { "/api/x#part", "https://web.acme.quenderly.space:8443/api/x#part" },
        { "/api/", "https://web.acme.quenderly.space:8443/api/" },
        { "/api/../x", std::nullopt },
        { "/api/%2e%2e/x", std::nullopt },
        { "/api/%2E./x", std::nullopt },
        { "/api/\\..\\x", "https://web.acme.quenderly.space:8443/api/x" },
        { "/api\\..\\x", std::nullopt },
        { "/api", std::nullopt },
        { "/apix/y", std::nullopt },
        { "//api/x", std::nullopt },
        { "api/x", std::nullopt },
        { "/login", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto found = target(*root, c.path);
        // Serializing inside the optional lets one comparison cover both outcomes, a refusal and
        // an exact URL.
        EXPECT_EQ(found ? std::optional(found->serialize()) : std::nullopt, c.target);
    }
}

TEST(DataType, TurnsRunnableTypesIntoText)
{
    // Matching ignores case, parameters and surrounding spaces, but a type that isn't replaced
    // comes back exactly as given, including its case and charset. image/svg+xml passes through,
    // so a "+xml" ending alone doesn't cause a replacement.
    std::pair<char const*, char const*> const cases[] = {
        { "Text/HTML; charset=utf-8", "text/plain" },
        { "  text/css  ", "text/plain" },
        { "text/xml", "text/plain" },
        { "application/xml", "text/plain" },
        { "application/xhtml+xml", "text/plain" },
        { "application/wasm", "text/plain" },
        { "text/javascript", "text/plain" },
        { "application/x-javascript", "text/plain" },
        { "application/ECMAScript; x=1", "text/plain" },
        { "application/json; charset=UTF-8", "application/json; charset=UTF-8" },
        { "image/svg+xml", "image/svg+xml" },
        { "Text/Plain; Charset=X", "Text/Plain; Charset=X" },
        { "text/event-stream", "text/event-stream" },
        { "", "" },
    };
    for (auto const& [given, seen] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(data_type(given), seen);
    }
}

TEST(Failed, IsTheSameSmallJsonForEveryCode)
{
    auto answer = failed(404, "not_found");
    EXPECT_EQ(answer.status, 404);
    ASSERT_EQ(answer.headers.fields().size(), 1u);
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_EQ(answer.body, R"({"error":"not_found","message":"Quenderly couldn't reach your Vantrel just now."})");
    // A different status and code change the error field but leave the message as it was.
    EXPECT_EQ(failed(503, "vantrel_not_shown").body,
        R"({"error":"vantrel_not_shown","message":"Quenderly couldn't reach your Vantrel just now."})");
}

TEST(StreamTable, IdsStartAtOneAndAreNeverReused)
{
    Vantrel bridge;
    auto [first, first_stream] = bridge.open();
    auto [second, second_stream] = bridge.open();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_TRUE(bridge.is_open(1));
    bridge.close(1);
    EXPECT_FALSE(bridge.is_open(1));
    EXPECT_TRUE(first_stream->is_closed());
    // Closing also cancels the stream's token, so work that watches the token can notice the
    // close.
    EXPECT_TRUE(first_stream->cancellation().is_cancelled());
    EXPECT_FALSE(second_stream->is_closed());
    // Id 1 is free again by now, yet the next id is 3.
    EXPECT_EQ(bridge.open().first, 3u);
}

TEST(StreamTable, CloseOfAnUnknownOrEndedIdChangesNothing)
{
    Vantrel bridge;
    auto [id, stream] = bridge.open();
    bridge.close(99);
    EXPECT_TRUE(bridge.is_open(id));
    bridge.close(id);
    bridge.close(id);
    EXPECT_FALSE(bridge.is_open(id));
}

TEST(StreamTable, EndAllClosesEveryStreamAndLeavesTheTableEmpty)
{
    Vantrel bridge;
    // Ending an empty table must be harmless and must not use up an id.
    bridge.end_all();
    auto [one, first] = bridge.open();
    auto [two, second] = bridge.open();
    bridge.end_all();
    EXPECT_FALSE(bridge.is_open(one));
    EXPECT_FALSE(bridge.is_open(two));
    EXPECT_TRUE(first->is_closed());
    EXPECT_TRUE(second->is_closed());
    bridge.close(one);
    // The id counter survives end_all: after 1 and 2 the next is 3.
    EXPECT_EQ(bridge.open().first, 3u);
}

TEST(StreamTable, ConcurrentOpensNeverShareAnId)
{
    Vantrel bridge;
    constexpr int per_thread = 500;
    // Sized before the threads start and not resized while they run, so each thread can append to
    // its own inner vector without a lock.
    std::vector<std::vector<std::uint64_t>> taken(4);
    {
        // The jthreads join when this block ends, so the ids are complete before they are read
        // below.
        std::vector<std::jthread> threads;
        for (auto& ids : taken)
            threads.emplace_back([&bridge, &ids] {
                for (int i = 0; i < per_thread; ++i)
                    ids.push_back(bridge.open().first);
            });
    }
    std::vector<std::uint64_t> all;
    for (auto const& ids : taken)
        all.insert(all.end(), ids.begin(), ids.end());
    std::ranges::sort(all);
    // After sorting, a shared id would show up as two equal neighbours.
    EXPECT_EQ(std::ranges::adjacent_find(all), all.end());
    EXPECT_EQ(all.front(), 1u);
    // 4 threads times 500 opens gives 2000 ids; being distinct and running from 1 to 2000, they
    // also leave no gaps.
    EXPECT_EQ(all.back(), 4u * per_thread);
}

// A stand-in for a stream's task that keeps sending to the page from its own thread: once close
// has returned, not one more message gets through, not even one that was on its way.
TEST(StreamTable, NothingReachesThePageAfterClose)
{
    for (bool end_all : { false, true }) {
        SCOPED_TRACE(end_all ? "end_all" : "close");
        Vantrel bridge;
        auto [id, stream] = bridge.open();
        std::atomic<bool> closed { false };
        std::atomic<int> attempts { 0 };
        std::atomic<int> delivered { 0 };
        std::atomic<int> after_close { 0 };
        std::atomic<bool> stop { false };
        // The loop takes no stop token, so the stop flag is what ends it; joining without setting
        // that flag would hang.
        std::jthread task([&, stream = stream] {
            while (!stop) {
                stream->send_to_page([&] {
                    // A slow send in flight while close is called.
                    std::this_thread::yield();
                    ++delivered;
                    if (closed)
                        ++after_close;
                });
                // Counted whether or not the callback ran, so the count keeps rising once the
                // stream is closed.
                ++attempts;
            }
        });
        // Wait for 100 deliveries so that the close lands while the task is busy sending.
        while (delivered < 100)
            std::this_thread::yield();
        if (end_all)
            bridge.end_all();
        else
            bridge.close(id);
        // Set once the close call has returned. A callback that adds to delivered after this point
        // also sees the flag and adds to after_close, so a delivery slipping in before at_close is
        // read is still caught.
        closed = true;
        auto const at_close = delivered.load();
        // The task goes on trying for a while.
        auto const tried = attempts.load();
        // Another 1000 attempts give a late message a real chance to appear before the counts are
        // compared.
        while (attempts < tried + 1000)
            std::this_thread::yield();
        stop = true;
        task.join();
        EXPECT_EQ(after_close, 0);
        EXPECT_EQ(delivered, at_close);
        // A closed stream reports the refusal through its return value.
        EXPECT_FALSE(stream->send_to_page([] {}));
    }
}

} // namespace
} // namespace quenderly::vantrel
