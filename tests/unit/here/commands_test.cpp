// The chat's page commands: show_local_chat, hide_local_chat, here_shown and here_ready.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "lib/shell_window.h"
#include "lib/zoom.h"
#include "runtime/runtime.h"

namespace quenderly::testing {
namespace {

using policy::ChatSurface;

constexpr char not_shown_text[] = "Only the Vantrel the window shows opens its chat here.";
constexpr char dashboard_text[] = "This Vantrel's Chat opens on the dashboard.";

// With the full wait, longer than the driver waits for an answer: what answers comes from a
// decision, never from the wait running out, however slow the machine.
class ChatCommands : public ChatTest {
protected:
    void SetUp() override
    {
        ChatTest::SetUp();
        start_chat();
        load_chat_page();
    }
};

// With a wait short enough to run out within a test.
class ChatWaitRunsOut : public ChatTest {
protected:
    void SetUp() override
    {
        ChatTest::SetUp();
        start_chat(std::chrono::milliseconds(300));
        load_chat_page();
    }
};

TEST_F(ChatCommands, OnlyTheMainWindowsDashboardOpensTheChat)
{
    decide(ChatSurface::Local);
    lib::open_app_window(app(), dashboard);
    driver().pump();
    ASSERT_TRUE(app().webview("window-1").has_value());
    driver().finish_load("window-1", dashboard);

    EXPECT_EQ(invoke("window-1", "show_local_chat", { { "shown", nlohmann::json::object() } }),
        tl::unexpected(std::string(not_shown_text)));
    EXPECT_FALSE(chat().visible);
    // The chat page has no such command.
    EXPECT_FALSE(invoke("local-chat", "show_local_chat", { { "shown", nlohmann::json::object() } }).has_value());

    load_main("quenderly://localhost/index.html");
    EXPECT_EQ(show("hello"), tl::unexpected(std::string(not_shown_text)));
    EXPECT_FALSE(chat().vantrel.has_value());
}

TEST_F(ChatCommands, MalformedArgumentsGetTheDecodersTextFirst)
{
    struct Case {
        char const* label;
        nlohmann::json args;
        char const* text;
    };
    Case const cases[] = {
        { "main", nlohmann::json::object(),
            "invalid args `shown` for command `show_local_chat`: command show_local_chat missing required key shown" },
        { "window-1", { { "shown", { { "link", 3 } } } },
            "invalid args `shown` for command `show_local_chat`: invalid type: number, expected struct Link" },
        { "main", { { "shown", { { "link", { { "draft", "d" } } } } } },
            "invalid args `shown` for command `show_local_chat`: missing field `query`" },
    };
    lib::open_app_window(app(), dashboard);
    driver().finish_load("window-1", dashboard);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto answer = invoke(c.label, "show_local_chat", c.args);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.text);
    }
    // Before the check of the caller, too: the chat view shows no page of its own here.
    driver().finish_load(here::label, "quenderly://localhost/index.html");
    auto ready = invoke("local-chat", "here_ready", { { "shown", "one" } });
    ASSERT_FALSE(ready.has_value());
    EXPECT_TRUE(ready.error().starts_with("invalid args `shown` for command `here_ready`: ")) << ready.error();
}

TEST_F(ChatCommands, ADecisionMadeBeforeAnswersAtOnce)
{
    struct Case {
        ChatSurface surface;
        tl::expected<nlohmann::json, std::string> answer;
        bool visible;
    };
    Case const cases[] = {
        { ChatSurface::Local, nlohmann::json(nullptr), true },
        { ChatSurface::Dashboard, tl::unexpected(std::string(dashboard_text)), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.surface));
        here::close(app());
        load_main(dashboard);
        decide(c.surface);
        EXPECT_EQ(show("hello"), c.answer);
        EXPECT_EQ(chat().visible, c.visible);
    }
}

// Runs act on the main loop once a showing waits for the chat's surface: then it watches the cell,
// which a watch of our own tells by the ids the cell hands out. Gone with the test.
class OnceWaiting {
public:
    OnceWaiting(std::shared_ptr<here::Surface> cell, std::function<void()> act)
        : m_cell(std::move(cell))
        , m_last(probe())
        , m_act(std::move(act))
    {
        m_source = g_timeout_add(5, [](gpointer data) { return static_cast<OnceWaiting*>(data)->check(); }, this);
    }
    OnceWaiting(OnceWaiting const&) = delete;
    OnceWaiting& operator=(OnceWaiting const&) = delete;
    ~OnceWaiting()
    {
        if (m_source != 0)
            g_source_remove(m_source);
    }

private:
    std::uint64_t probe()
    {
        auto id = m_cell->watch([](here::Surface::Outcome) { });
        m_cell->unwatch(id);
        return id;
    }

    gboolean check()
    {
        auto id = probe();
        if (id == m_last + 1) {
            m_last = id;
            return G_SOURCE_CONTINUE;
        }
        m_source = 0;
        m_act();
        return G_SOURCE_REMOVE;
    }

    std::shared_ptr<here::Surface> m_cell;
    std::uint64_t m_last;
    std::function<void()> m_act;
    guint m_source { 0 };
};

TEST_F(ChatCommands, ADecisionDuringTheWaitAnswersThen)
{
    auto surface = chat().surface;
    OnceWaiting decides(surface, [surface] { surface->decide(ChatSurface::Local); });
    EXPECT_EQ(show("hello"), nlohmann::json(nullptr));
    EXPECT_TRUE(chat().visible);
    EXPECT_EQ(chat().shown, 1u);
}

TEST_F(ChatWaitRunsOut, NoDecisionEndsTheWaitWithTheDashboardText)
{
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(show("hello"), tl::unexpected(std::string(dashboard_text)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_FALSE(chat().visible);
    // A late decision finds nobody waiting.
    decide(ChatSurface::Local);
    driver().pump();
    EXPECT_FALSE(chat().visible);
}

TEST_F(ChatCommands, AResetWhileWaitingNeverShowsTheWrongVantrelsChat)
{
    OnceWaiting resets(chat().surface, [this] {
        driver().start_load("main", other_dashboard);
        driver().finish_load("main", other_dashboard);
        // The new Vantrel's chat opens here: still not for the showing of the old one.
        chat().surface->decide(ChatSurface::Local);
    });
    EXPECT_EQ(show("hello"), tl::unexpected(std::string(dashboard_text)));
    auto state = chat();
    EXPECT_EQ(state.vantrel->serialize(), other_dashboard);
    EXPECT_FALSE(state.visible);
    EXPECT_EQ(state.shown, 0u);
}

TEST_F(ChatCommands, ShowsNeverHoldTheRuntimesWorkers)
{
    // More showings than there are workers wait at once; tasks still run meanwhile.
    auto const showings = runtime::Runtime::default_workers() * 2 + 1;
    std::mutex mutex;
    std::vector<std::string> answers;
    auto main = app().webview("main");
    ASSERT_TRUE(main.has_value());
    for (unsigned i = 0; i < showings; ++i) {
        framework::Resolver resolver([&](tl::expected<std::string, std::string> answer) {
            std::lock_guard hold(mutex);
            answers.push_back(answer ? *answer : answer.error());
        }, "dropped");
        runtime::global().spawn([app = app(), main = *main, resolver] { here::show(app, main, here::Link { "q", {}, {} }, resolver); });
    }
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    std::atomic<bool> ran { false };
    runtime::global().spawn([&] { ran = true; });
    // Well before the showings' wait ends, which would free held workers too.
    auto const well_before = app().state<here::Here>().show_wait() / 2;
    ASSERT_TRUE(pump_until([&] { return ran.load(); }, std::chrono::duration_cast<std::chrono::milliseconds>(well_before)));

    // One answer decides for all of them, through the bridge's tasks. The Vantrel cannot be
    // reached here: the bridge's 502 leaves the chat to the page, which shows the failure itself.
    auto answer = driver().request({ .method = "GET", .url = "quenderly-chat://localhost/api/chat/page",
        .headers = {}, .body = {}, .webview_label = std::string(here::label) });
    EXPECT_EQ(answer.status, 502);
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard hold(mutex);
        return answers.size() == showings;
    }));
    for (auto const& each : answers)
        EXPECT_EQ(each, "null");
    EXPECT_EQ(chat().surface->value(), ChatSurface::Local);
    EXPECT_EQ(chat().shown, 1u);
}

TEST_F(ChatCommands, HideIsForTheMainWindowsPage)
{
    decide(ChatSurface::Local);
    ASSERT_EQ(show("hello"), nlohmann::json(nullptr));
    lib::open_app_window(app(), dashboard);
    driver().pump();
    EXPECT_EQ(invoke("window-1", "hide_local_chat"), tl::unexpected(std::string("Only the main window's page has the chat.")));
    EXPECT_TRUE(chat().visible);
    EXPECT_EQ(invoke("main", "hide_local_chat"), nlohmann::json(nullptr));
    EXPECT_FALSE(chat().visible);
    EXPECT_FALSE(chat().link.has_value());
}

TEST_F(ChatCommands, HereShownTellsHowTheChatIsShown)
{
    decide(ChatSurface::Local);
    ASSERT_EQ(show("hello"), nlohmann::json(nullptr));

    // The object keeps its fields' order on the way to the page.
    auto view = app().webview(here::label);
    ASSERT_TRUE(view.has_value());
    auto direct = here::shown(app(), *view);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->dump(),
        R"({"link":{"query":"hello","handoff":null,"draft":null},"shown":1,"vantrel":"https://web.acme.quenderly.com","titlebar":92.0,"zoom":1.0})");
    ASSERT_EQ(show("hello"), nlohmann::json(nullptr));
    auto first = invoke("local-chat", "here_shown");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, nlohmann::json::parse(
        R"({"link":{"query":"hello","handoff":null,"draft":null},"shown":1,"vantrel":"https://web.acme.quenderly.com","titlebar":92,"zoom":1})"));
    auto second = invoke("local-chat", "here_shown");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["link"], nullptr);

    ASSERT_TRUE(lib::zoom(app(), +1).has_value());
    ASSERT_TRUE(lib::zoom(app(), +1).has_value());
    EXPECT_EQ((*invoke("local-chat", "here_shown"))["titlebar"], 73.6);
    driver().set_fullscreen("main", true);
    EXPECT_EQ((*invoke("local-chat", "here_shown"))["titlebar"], nullptr);
}

TEST_F(ChatCommands, HereShownAfterAResetHasNoVantrel)
{
    load_main("quenderly://localhost/index.html");
    // A chat view left showing an own page, as one would be at the moment of the reset.
    auto main = app().window("main");
    ASSERT_TRUE(main.has_value());
    auto view = main->add_child(framework::WebviewBuilder(std::string(here::label), framework::Page::url(chat_url)),
        { 0, 0 }, { 100, 100 });
    ASSERT_TRUE(view.has_value());
    auto shown = invoke("local-chat", "here_shown");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ((*shown)["vantrel"], nullptr);
    EXPECT_EQ((*shown)["shown"], 0);
}

TEST_F(ChatCommands, OnlyTheChatPageReadsOrReports)
{
    // A page the access table lets call, that is not the chat page.
    driver().finish_load(here::label, "quenderly://localhost/index.html");
    EXPECT_EQ(invoke("local-chat", "here_shown"),
        tl::unexpected(std::string("Only Quenderly for Mac's own chat reads how it is shown.")));
    EXPECT_EQ(invoke("local-chat", "here_ready", { { "shown", 0 } }),
        tl::unexpected(std::string("Only Quenderly for Mac's own chat says it has drawn the chat.")));
    EXPECT_FALSE(chat().ready.has_value());
}

} // namespace
} // namespace quenderly::testing
