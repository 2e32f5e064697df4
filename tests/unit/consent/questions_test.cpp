// Questions and run notices on the headless backend: worker threads ask, the test answers as the
// user would, and the main loop runs on the test's own thread.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "consent/consent.h"
#include "framework/headless/headless.h"
#include "support/pump.h"
#include "unit/framework/fixture.h"

namespace quenderly::consent {
namespace {

using framework::testing::HeadlessApp;
using quenderly::testing::pump_until;

// For test URLs that must parse; a mistyped one stops the program here instead of failing later as
// a wrong answer.
url::URL vantrel(char const* text)
{
    auto parsed = url::parse(text);
    QUENDERLY_VERIFY(parsed.has_value());
    return *parsed;
}

class Questions : public ::testing::Test {
protected:
    // The notifications and the record of refusals need Consent among the app's managed state, so
    // it is registered while the app is built.
    Questions()
        : m_app([](framework::Builder& builder) { builder.notifications().manage<Consent>(); })
    {
    }

    framework::App const& app() const { return m_app.app(); }
    framework::headless::Driver& driver() { return m_app.driver(); }
    HeadlessApp& headless() { return m_app; }

    // Asks on a thread of its own, as the program's workers do.
    std::future<bool> ask(nlohmann::json change, AskedBy asked_by, char const* url = "https://web.acme.example/")
    {
        // The future of std::async waits for its thread when destroyed, so each question must get
        // an answer or a test hangs at its end. url is kept as a bare pointer, which is fine for
        // string literals.
        return std::async(std::launch::async, [this, change = std::move(change), asked_by, url] {
            return allows(app(), vantrel(url), "local", change, asked_by);
        });
    }

    // Runs the loop until the question shows, then answers it as the user.
    template<typename T>
    T answer(std::future<T>& asked, std::optional<std::size_t> button)
    {
        // The number of alerts so far is the index the next one will get. That holds only if the
        // loop hasn't run since the question was asked, so don't pump between ask and answer.
        std::size_t which = driver().alerts().size();
        EXPECT_TRUE(pump_until([&] { return driver().alerts().size() > which; }));
        // No button stands for an alert that was closed without a choice.
        driver().answer_alert(which, button);
        // The loop keeps running while the answer travels back to the asking thread; get() is
        // called only once the future is ready, so it can't block the main thread.
        EXPECT_TRUE(pump_until([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return asked.get();
    }

private:
    HeadlessApp m_app;
};

enum class MainState { Visible, Hidden, Minimized, Absent };

struct MainCase {
    char const* name;
    MainState state;
};

class AllowsOverMain : public Questions, public ::testing::WithParamInterface<MainCase> { };

TEST_P(AllowsOverMain, OnlyTheFirstButtonAllows)
{
    auto state = GetParam().state;
    if (state != MainState::Absent)
        headless().open("main", "https://web.acme.example/");
    struct Answer {
        std::optional<std::size_t> button;
        bool allowed;
    };
    // Counts the questions so far and serves as the index into urls as well as the number of
    // attention requests expected.
    int asked = 0;
    // A Vantrel of its own each time: a refused one is not heard again for a while.
    char const* urls[] = { "https://web.acme.example/", "https://web.acme.example:8443/", "https://web.acme.example:8444/" };
    // Index 0 is the only answer that allows; the second button and closing the alert both refuse.
    for (auto const& [button, allowed] : std::vector<Answer> { { 0, true }, { 1, false }, { std::nullopt, false } }) {
        SCOPED_TRACE(button ? std::to_string(*button) : "closed");
        // Done again in each round, because the question before has brought the window back into
        // view.
        if (state == MainState::Hidden)
            (void)app().window("main")->hide();
        if (state == MainState::Minimized)
            (void)app().window("main")->minimize();
        // The three URLs differ only in their port. That is enough for the refusal in the second
        // round, at 8443, not to silence the third at 8444, while the message still names the same
        // host.
        auto question = ask({ { "access", "anywhere" } }, AskedBy::Vantrel, urls[asked]);
        EXPECT_EQ(answer(question, button), allowed);
        ++asked;

        auto shown = driver().alerts().back();
        EXPECT_EQ(shown.alert.title, "Let agents on this Mac take work from anywhere?");
        EXPECT_TRUE(shown.alert.message.starts_with("web.acme.example asks to pass work"));
        EXPECT_EQ(shown.alert.buttons, (std::vector<std::string> { "Allow", "Keep Only on This Mac" }));
        if (state == MainState::Absent) {
            EXPECT_EQ(shown.parent, std::nullopt);
            continue;
        }
        EXPECT_EQ(shown.parent, "main");
        // The question is never left on a window the user cannot see.
        auto main = driver().window("main");
        EXPECT_TRUE(main.visible);
        EXPECT_FALSE(main.minimized);
        // One request for each question, even when the window was visible all along.
        EXPECT_EQ(main.attention_requests, asked);
    }
}

// The names become part of the test names, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Consent, AllowsOverMain,
    ::testing::Values(MainCase { "Visible", MainState::Visible }, MainCase { "Hidden", MainState::Hidden },
        MainCase { "Minimized", MainState::Minimized }, MainCase { "Absent", MainState::Absent }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Questions, AskingHostNamesTheVantrelOrTheUser)
{
    headless().open("main", "https://web.acme.example/");
    auto by_user = ask({ { "harnesses", { { "codex", true } } } }, AskedBy::User);
    answer(by_user, 1);
    EXPECT_EQ(driver().alerts().back().alert.message, "You chose in This Mac's chat to let Codex take messages on this Mac.");

    // A Vantrel URL without a host.
    auto hostless = ask({ { "terminal_sessions", true } }, AskedBy::Vantrel, "data:text/plain,x");
    // A data: URL parses but has no host, so the message falls back to "Your Vantrel".
    answer(hostless, 1);
    EXPECT_TRUE(driver().alerts().back().alert.message.starts_with("Your Vantrel asks to list"));
}

TEST_F(Questions, AVantrelRefusedIsNotHeardForAWhileTheUserAlways)
{
    headless().open("main", "https://web.acme.example/");
    nlohmann::json const anywhere { { "access", "anywhere" } };
    auto first = ask(anywhere, AskedBy::Vantrel);
    EXPECT_FALSE(answer(first, 1));
    auto shown = driver().alerts().size();

    // The same Vantrel again, with another widening: refused without a question.
    EXPECT_FALSE(ask({ { "harnesses", { { "codex", true } } } }, AskedBy::Vantrel).get());
    // get() blocks the main thread without running the loop. It returns only because the refusal
    // needs no alert; a question would wait here for ever.
    EXPECT_FALSE(ask(anywhere, AskedBy::Vantrel).get());
    EXPECT_EQ(driver().alerts().size(), shown);

    // The user's own choice, and another Vantrel, are asked at once.
    auto by_user = ask(anywhere, AskedBy::User);
    EXPECT_TRUE(answer(by_user, 0));
    auto other = ask(anywhere, AskedBy::Vantrel, "https://web.other.example/");
    EXPECT_FALSE(answer(other, 1));
    // The two are the user's own question and the other Vantrel's; the silenced ones added none.
    EXPECT_EQ(driver().alerts().size(), shown + 2);

    // Once the user has set the level in the chat, the Vantrel is heard again.
    app().state<Consent>().refusals().chosen("https://web.acme.example/");
    auto again = ask(anywhere, AskedBy::Vantrel);
    EXPECT_TRUE(answer(again, 0));
}

TEST(Refusals, AMinuteDoublingWithEachRefusalUntilTheUserChooses)
{
    using namespace std::chrono_literals;
    Refusals refusals;
    // Time is passed in, so the test needs no waiting and any fixed point serves as the start.
    Refusals::Instant const start {};
    std::string const acme = "https://web.acme.example/";
    EXPECT_TRUE(refusals.may_ask(acme, start));

    struct Step {
        std::chrono::seconds refused_at;  // from start
        std::chrono::seconds quiet;       // how long the Vantrel is then not heard
    };
    // Each refusal falls on the instant the quiet before it ends: 0 + 60 = 60, 60 + 120 = 180, 180
    // + 240 = 420. The end itself is already open: after the refusal at 60, asking fails at 179
    // and succeeds at 180.
    for (auto const& [at, quiet] : { Step { 0s, 60s }, Step { 60s, 120s }, Step { 180s, 240s }, Step { 420s, 480s } }) {
        SCOPED_TRACE(at.count());
        refusals.refused(acme, start + at);
        EXPECT_FALSE(refusals.may_ask(acme, start + at + quiet - 1s));
        EXPECT_TRUE(refusals.may_ask(acme, start + at + quiet));
        EXPECT_TRUE(refusals.may_ask("https://web.other.example/", start + at));
    }
    refusals.chosen(acme);
    // The last quiet would have run until 420 + 480 = 900, but the user's choice ends it at once.
    EXPECT_TRUE(refusals.may_ask(acme, start + 420s));
    refusals.refused(acme, start + 420s);
    // The choice also resets the doubling: a refusal at 420 is quiet for 60 seconds again, until
    // 480.
    EXPECT_TRUE(refusals.may_ask(acme, start + 480s));
}

TEST_F(Questions, DialogAnswersTheChosenIndex)
{
    auto main = headless().open("main", "https://web.acme.example/");
    framework::alerts::Alert alert { .title = "Restart to Update?", .message = "Quenderly 1.2 is ready.", .buttons = { "A", "B", "C" } };
    auto asked = std::async(std::launch::async, [&] { return dialog(app(), main, alert); });
    // dialog gives back the index of the button itself and leaves its meaning to the caller,
    // unlike allows, which turns it into a yes or no.
    EXPECT_EQ(answer(asked, 2), std::optional<std::size_t>(2));
    auto shown = driver().alerts().back();
    EXPECT_EQ(shown.alert.title, alert.title);
    EXPECT_EQ(shown.alert.message, alert.message);
    EXPECT_EQ(shown.alert.buttons, alert.buttons);
    EXPECT_EQ(shown.parent, "main");
    // A dialog asks for no attention by itself.
    EXPECT_EQ(driver().window("main").attention_requests, 0);
}

TEST_F(Questions, AParentThatIsGoneLeavesTheAlertOnItsOwn)
{
    auto main = headless().open("main", "https://web.acme.example/");
    // The handle in main outlives its window, so dialog is given a parent that no longer exists
    // and must show the alert without one.
    driver().close_window("main");
    auto asked = std::async(std::launch::async, [&] { return dialog(app(), main, { .title = "t", .message = "m", .buttons = { "OK" } }); });
    EXPECT_EQ(answer(asked, 0), std::optional<std::size_t>(0));
    EXPECT_EQ(driver().alerts().back().parent, std::nullopt);
}

TEST_F(Questions, LoopEndingWhileAQuestionIsOpenAnswersNone)
{
    auto asked = std::async(std::launch::async, [&] { return dialog(app(), std::nullopt, { .title = "t", .message = "m", .buttons = { "A", "B" } }); });
    // The alert has to be open before the exit, or this would test the same path as
    // LoopEndingBeforeTheQuestionShowsAnswersNone.
    ASSERT_TRUE(pump_until([&] { return driver().alerts().size() == 1; }));
    app().exit(0);
    ASSERT_TRUE(pump_until([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(asked.get(), std::nullopt);
    // Nobody closed the alert: the waiting thread was released by the end of the loop, not by an
    // answer.
    EXPECT_TRUE(driver().alerts()[0].open);
}

TEST_F(Questions, LoopEndingBeforeTheQuestionShowsAnswersNone)
{
    // The exit runs first and drops the question's task, unrun.
    app().exit(0);
    auto asked = std::async(std::launch::async, [&] { return dialog(app(), std::nullopt, { .title = "t", .message = "m", .buttons = { "A" } }); });
    ASSERT_TRUE(pump_until([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(asked.get(), std::nullopt);
    EXPECT_TRUE(driver().alerts().empty());

    // Once the loop has ended a question is not even posted.
    auto late = std::async(std::launch::async, [&] { return dialog(app(), std::nullopt, { .title = "t", .message = "m", .buttons = { "A" } }); });
    // Waits without running the loop, which shows that the call returns by itself.
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(late.get(), std::nullopt);
}

TEST_F(Questions, DialogOnTheMainThreadStopsInsteadOfWaitingForItself)
{
    // This style runs the test afresh in a child process instead of only forking, which matters in
    // a program that has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The alert could only be shown by the thread that would be blocked waiting for it, so the
    // check named here stops the program first.
    EXPECT_DEATH((void)dialog(app(), std::nullopt, { .title = "t", .message = "m", .buttons = { "OK" } }), "is_main_thread");
}

consent::Run local_run(std::string session)
{
    return consent::Run { .engine = "claude-code", .session_id = std::move(session), .folder = "/srv/work", .chat_mode = "plan" };
}

TEST_F(Questions, StartedAnnouncesByTheRulesWithoutWaitingForTheMainThread)
{
    auto url = vantrel("https://web.acme.example/");
    struct Step {
        consent::Run run;
        StartedFrom from;
        MainWindow main_window;
        bool announced;
    };
    std::size_t shown = 0;
    // On this Mac, a run is announced the first time its session is seen, or whenever the main
    // window isn't focused: s1 is quiet only in the second step. From another device it is
    // announced each time, even for s1 with the window focused.
    for (auto const& step : std::vector<Step> {
             { local_run("s1"), StartedFrom::ThisMac, MainWindow::Focused, true },
             { local_run("s1"), StartedFrom::ThisMac, MainWindow::Focused, false },
             { local_run("s1"), StartedFrom::ThisMac, MainWindow::NotFocused, true },
             { local_run("s2"), StartedFrom::ThisMac, MainWindow::Focused, true },
             { local_run("s1"), StartedFrom::AnotherDevice, MainWindow::Focused, true },
             { local_run("s1"), StartedFrom::AnotherDevice, MainWindow::Focused, true },
         }) {
        // The caller returns while the main loop stands still.
        auto call = std::async(std::launch::async, [&] { started(app(), url, step.run, step.from, step.main_window); });
        ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Nothing has been shown although the call has returned: the notice is only queued until
        // the pump below.
        EXPECT_EQ(driver().notifications().size(), shown);
        driver().pump();
        if (step.announced)
            ++shown;
        // An ASSERT, because the checks after the loop index into the list.
        ASSERT_EQ(driver().notifications().size(), shown);
    }
    auto notifications = driver().notifications();
    EXPECT_EQ(notifications[0].title, "Claude Code started in /srv/work");
    EXPECT_EQ(notifications[0].body, "Plan \u00b7 in This Mac's chat");
    EXPECT_EQ(notifications.back().body, "Plan \u00b7 from another device, through web.acme.example");
}

TEST_F(Questions, StartedIgnoresANotificationThatCannotBeShown)
{
    driver().set_notifications_available(false);
    // Called on the main thread itself, which started allows because, unlike dialog, it doesn't
    // wait for the loop.
    started(app(), vantrel("https://web.acme.example/"), local_run("s1"), StartedFrom::AnotherDevice, MainWindow::NotFocused);
    driver().pump();
    EXPECT_TRUE(driver().notifications().empty());
}

} // namespace
} // namespace quenderly::consent
