// Channels: messages the native side pushes to a page, in order, until the page is gone.

#include <algorithm>
#include <thread>

#include "common/base64.h"
#include "fixture.h"
#include "framework/commands.h"

namespace quenderly::framework {
namespace {

using testing::HeadlessApp;
using testing::pump;

using testing::chat_page;

class Channels : public ::testing::Test {
protected:
    Channels()
        : fixture([this](Builder& builder) {
            builder.register_scheme("quenderly-chat", [](App const&, SchemeRequest, SchemeResponder) { });
            builder.on_page_command([this](App const&, PageCommand command) {
                auto channel = arg<Channel>(command, "channel");
                if (!channel) {
                    command.resolver.reject(channel.error().detail);
                    return true;
                }
                channels.push_back(*channel);
                command.resolver.resolve(nullptr);
                return true;
            });
        })
    {
        auto main = fixture.open("main", "https://web.team.quenderly.com/");
        (void)main.add_child(WebviewBuilder("local-chat", Page::url(chat_page)), { 0, 0 }, { 10, 10 });
        fixture.driver().finish_load("local-chat", chat_page);
    }

    // The page creates channel id and passes it with a command.
    Channel open(std::string const& id)
    {
        auto answer = fixture.driver().invoke("local-chat", "vantrel_events", { { "path", "/api/x" }, { "channel", { { "$channel", id } } } });
        EXPECT_TRUE(answer) << answer.error();
        return channels.back();
    }

    // Everything the page receives until the channel closes.
    std::vector<nlohmann::json> drain(std::string const& id)
    {
        std::vector<nlohmann::json> all;
        for (;;) {
            auto batch = fixture.driver().receive_channel("local-chat", id);
            all.insert(all.end(), batch.messages.begin(), batch.messages.end());
            if (batch.closed)
                return all;
        }
    }

    std::vector<Channel> channels;
    HeadlessApp fixture;
};

TEST_F(Channels, MessagesFromAnotherThreadArriveInOrderThenTheChannelCloses)
{
    auto channel = open("doc-1");
    channels.clear();
    std::thread sender([channel = std::move(channel)]() mutable {
        for (int i = 0; i < 300; ++i) {
            if (i % 3 == 2)
                (void)channel.send_bytes(std::string(1, static_cast<char>(i)));
            else
                (void)channel.send({ { "kind", "text" }, { "n", i } });
        }
        // The last handle goes with this thread: the page learns that nothing more comes.
    });
    sender.join();
    auto received = drain("doc-1");
    ASSERT_EQ(received.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        if (i % 3 == 2)
            EXPECT_EQ(received[i]["bytes"], base64::encode(std::string(1, static_cast<char>(i))));
        else
            EXPECT_EQ(received[i]["n"], i);
    }
}

TEST_F(Channels, AMessageSentLaterReachesThePageWithoutBeingAskedFor)
{
    auto channel = open("doc-2");
    // Runs while the page below is waiting.
    ASSERT_TRUE(fixture.app().post([channel] { (void)channel.send("late"); }));
    auto batch = fixture.driver().receive_channel("local-chat", "doc-2");
    EXPECT_EQ(batch.messages, std::vector<nlohmann::json> { "late" });
    EXPECT_FALSE(batch.closed);
}

// A message from another thread waits for the main thread; if the page is replaced meanwhile,
// the next page must not be handed it.
TEST_F(Channels, WhatWasQueuedForAReplacedPageNeverReachesTheNextOne)
{
    auto channel = open("doc-8");
    ASSERT_TRUE(channel.send("shown"));
    std::thread([channel] { ASSERT_TRUE(channel.send("queued")); }).join();
    fixture.driver().finish_load("local-chat", chat_page);
    fixture.driver().pump();
    auto const scripts = fixture.driver().webview("local-chat").scripts;
    EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(), [](std::string const& script) { return script.find("shown") != std::string::npos; }), 1);
    for (auto const& script : scripts)
        EXPECT_EQ(script.find("queued"), std::string::npos) << script;
}

TEST_F(Channels, SendingFailsOnceThePageIsReplaced)
{
    auto channel = open("doc-3");
    ASSERT_TRUE(channel.send(1));
    fixture.driver().start_load("local-chat", chat_page);
    // Until the new page commits, the old one still listens.
    ASSERT_TRUE(channel.send(2));
    fixture.driver().finish_load("local-chat", chat_page);
    auto failed = channel.send(3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::NotFound);
    EXPECT_FALSE(channel.send_bytes("x"));
}

TEST_F(Channels, SendingFailsOnceTheWebviewIsClosed)
{
    auto channel = open("doc-4");
    ASSERT_TRUE(fixture.app().webview("local-chat")->close());
    EXPECT_FALSE(channel.send("gone"));
}

TEST_F(Channels, TheSameIdGivesTheSameChannel)
{
    auto first = open("doc-5");
    auto second = open("doc-5");
    ASSERT_TRUE(first.send("a"));
    ASSERT_TRUE(second.send("b"));
    auto batch = fixture.driver().receive_channel("local-chat", "doc-5");
    EXPECT_EQ(batch.messages, (std::vector<nlohmann::json> { "a", "b" }));
}

// Each megabyte goes as Base64 (4/3 of it) inside its wire form.
std::string const piece(1024 * 1024, 'x');
std::size_t const pieces_in_limit = channel_queue_limit / (base64::encode(piece).size() + 12);

// A page that does not run what it is handed takes nothing more: the native side's sends fail
// once the limit is held, instead of holding more and more for a page that never takes it.
TEST_F(Channels, ABusyPageIsHandedOnlyUpToTheLimit)
{
    auto channel = open("doc-7");
    fixture.driver().set_page_busy("local-chat", true);
    std::size_t sent = 0;
    while (channel.send_bytes(piece))
        ++sent;
    EXPECT_EQ(sent, pieces_in_limit);
    EXPECT_FALSE(channel.send("small"));
    // The page still gets what it was handed, then hears that the channel is over.
    auto batch = fixture.driver().receive_channel("local-chat", "doc-7");
    EXPECT_EQ(batch.messages.size(), sent);
    EXPECT_TRUE(batch.closed);
    fixture.driver().set_page_busy("local-chat", false);
    fixture.driver().pump();
    EXPECT_FALSE(channel.send("after"));
}

// What the page has run no longer counts against the limit.
TEST_F(Channels, WhatThePageHasRunMakesRoomForMore)
{
    auto channel = open("doc-9");
    fixture.driver().set_page_busy("local-chat", true);
    for (std::size_t i = 0; i < pieces_in_limit; ++i)
        ASSERT_TRUE(channel.send_bytes(piece)) << i;
    fixture.driver().set_page_busy("local-chat", false);
    fixture.driver().pump();
    for (std::size_t i = 0; i < pieces_in_limit; ++i)
        ASSERT_TRUE(channel.send_bytes(piece)) << i;
    auto batch = fixture.driver().receive_channel("local-chat", "doc-9");
    EXPECT_EQ(batch.messages.size(), 2 * pieces_in_limit);
    EXPECT_FALSE(batch.closed);
}

TEST_F(Channels, AnArgumentThatIsNoChannelIsRefused)
{
    auto answer = fixture.driver().invoke("local-chat", "vantrel_events", { { "channel", "doc-6" } });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "invalid args `channel` for command `vantrel_events`: invalid type: string \"doc-6\", expected a channel");
}

} // namespace
} // namespace quenderly::framework
