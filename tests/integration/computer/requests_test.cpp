// The chat page's requests to this Mac's agents, through the page commands of the assembled
// shell on the headless backend, with the stand-in service answering each call as the test says.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_fixture.h"
#include "computer/computer.h"
#include "computer/exchange.h"
#include "computer/link_store.h"
#include "platform/key_store.h"
#include "support/files.h"
#include "support/service_bundle.h"
#include "vantrel/vantrel.h"
#include "unit/service/fixture.h"

namespace quenderly::computer::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quenderly::testing::pump_until;
using quenderly::testing::read_file;
using quenderly::testing::write_file;

// Reached through an address with a port: the state names the host alone.
constexpr char vantrel_root[] = "https://web.acme.quenderly.com:8443/";
// Compared whole with the refusals, so the wording is pinned for two situations: no service is
// running, and the link has been erased from the store.
constexpr char not_linked[] = "This Mac isn't linked to a Vantrel yet.";
// Loaded into the view labelled "local-chat" in place of the chat page, so that a command comes
// from the right view but the wrong page.
constexpr char app_page[] = "quenderly://localhost/index.html";

class Requests : public quenderly::testing::ChatTest {
protected:
    // Adds files, environment and a stored link but no application, so a test can still change the
    // store or set STAND_IN_CALLED before it calls open().
    void SetUp() override
    {
        ChatTest::SetUp();
        // The default action of SIGPIPE ends the process. Ignored, a write to a service that has
        // already exited returns an error, and the test goes on to see how the shell reports it.
        std::signal(SIGPIPE, SIG_IGN);
        auto home = root() / "home";
        // The login shell finds one agent tool, Codex, and nothing of the machine's own.
        write_file(home / "bin/codex", "#!/bin/sh\necho 'codex-cli 0.9.1'\n");
        // A shell passes over a file on PATH that has no execute permission, so without this Codex
        // would not be found.
        std::filesystem::permissions(home / "bin/codex", std::filesystem::perms::owner_all);
        // PATH is replaced, not extended. An agent tool installed elsewhere on the machine would
        // otherwise count as installed and break the state test, which expects Codex alone.
        write_file(home / ".profile", "PATH=\"$HOME/bin:/usr/bin:/bin\"; export PATH\n");
        ::setenv("SHELL", "/bin/sh", 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("STAND_IN_LOG", (root() / "stand-in.log").c_str(), 1);
        // setenv outlasts the test that called it within one process. Without this, a
        // STAND_IN_CALLED set for one call case would still answer the calls of the next test.
        for (auto const* name : { "STAND_IN_FIFO", "STAND_IN_IGNORE_END", "STAND_IN_STOP_READING", "STAND_IN_GRANDCHILD", "STAND_IN_CALLED" })
            ::unsetenv(name);
        modify_json(store(), [](Links& links) {
            // With a link already stored, the visit starts the service without showing a user
            // code. The connected list starts empty, so the entry for Codex that later tests rely
            // on comes from the visit's own detection.
            links[vantrel_root] = Link { .computer_id = "cmp_acme", .access = "local", .terminal_sessions = true, .connected = {}, .all_listed = false };
            return true;
        });
    }


    // The shell on the Vantrel's dashboard with the chat page loaded; with a service bundle, once
    // the service has read its configuration.
    void open(bool with_service = true)
    {
        // The bundle has to be in place before the dashboard loads below. Without it no service
        // starts, and the wait at the end is left out as well.
        if (with_service)
            quenderly::testing::make_service_bundle(root() / "resources");
        auto key = device_key::DeviceKey::load_or_create(platform::KeyStore(root() / "keys"));
        ASSERT_TRUE(key.has_value()) << key.error().detail;
        Options options;
        // The callback is moved into the managed state and outlives this function, so it holds its
        // own share of the key and not a reference to the local.
        options.load_key = [key = *key]() -> Result<std::shared_ptr<device_key::DeviceKey const>> { return key; };
        // The test keeps its share of this clock, which is how it can make a call's time limit
        // pass without waiting for it.
        options.clock = clock;
        build();
        // Registered before the set-up hook, which keeps them.
        app().manage<Computer>(
            SignInHooks { .idle = [](framework::App const&) { return true; }, .show = [](framework::App const&, url::URL const&) { } },
            std::move(options));
        app().manage<here::Here>();
        // Every lookup fails at once, so no test depends on name resolution or on a network.
        app().manage<quenderly::vantrel::Vantrel>([](std::string_view) -> Result<std::vector<std::string>> {
            return fail(ErrorCode::Network, "not resolved in tests");
        });
        start();
        load_main(vantrel_root);
        load_chat_page();
        if (with_service) {
            // From here on configs() is 1. Tests count from that: a second line means that a
            // change, or another visit, has sent a new configuration.
            ASSERT_TRUE(pump_until([&] { return configs() == 1; }, 20s)) << log();
        }
    }

    std::filesystem::path store() const { return root() / "config" / store_name; }
    std::string log() const { return read_file(root() / "stand-in.log"); }
    // Reads the log file again on each call, so the counts below can be used as conditions for
    // pump_until.
    std::size_t count(std::string const& text) const { return quenderly::testing::occurrences(root() / "stand-in.log", text); }
    std::size_t configs() const { return count("\"t\":\"config\""); }
    std::size_t calls() const { return count("\"t\":\"call\""); }
    // The configuration lines the services read, in order.
    std::vector<json> config_lines() const
    {
        std::vector<json> lines;
        auto all = log();
        // Keys are written in sorted order, so a configuration line starts with "access" and a
        // call line with "body"; the search therefore passes over calls. The offset 5 skips "read
        // ": with a match at 10 and the line's end at 40, the text taken is 25 characters from 15
        // on.
        for (auto at = all.find("read {\"access\""); at != std::string::npos; at = all.find("read {\"access\"", at + 1))
            lines.push_back(json::parse(all.substr(at + 5, all.find('\n', at) - at - 5)));
        return lines;
    }
    // Needs at least one configuration line in the log, since back() of an empty vector is
    // undefined. Callers wait on configs() first.
    json last_config() const { return config_lines().back(); }

    tl::expected<json, std::string> run_start(json body)
    {
        return invoke("local-chat", "computer_call", { { "engine", "codex" }, { "method", "POST" }, { "path", "/v1/runs" }, { "body", std::move(body) } });
    }

    // Answers the next question the shell asks with button (none: closed without one) while a
    // command waits for it; meanwhile, once the question shows, runs before.
    void answer_next_question(std::optional<std::size_t> button, std::function<void()> before = {})
    {
        // Lives on the heap because answer_next_question() returns before the question exists. The
        // timeout source owns it from then on.
        struct Pending {
            framework::headless::Driver* driver;
            // Index of the question to wait for, which is the number of questions asked so far.
            // With none asked it is 0, and the timer waits until the list holds more than 0.
            std::size_t which;
            std::optional<std::size_t> button;
            std::function<void()> before;
        };
        auto* pending = new Pending { &driver(), driver().alerts().size(), button, std::move(before) };
        // Has to be set before the command is invoked, because the command does not return until
        // its question is answered. The last argument frees the pending data when the source is
        // removed; plain g_timeout_add has no such hook.
        g_timeout_add_full(G_PRIORITY_DEFAULT, 5,
            [](gpointer data) -> gboolean {
                auto* pending = static_cast<Pending*>(data);
                if (pending->driver->alerts().size() <= pending->which)
                    return G_SOURCE_CONTINUE;
                // The question is still open while this runs. The callback may run the main loop
                // itself: GLib does not dispatch a source again while its own callback is active,
                // so the question is not answered twice.
                if (pending->before)
                    pending->before();
                pending->driver->answer_alert(pending->which, pending->button);
                return G_SOURCE_REMOVE;
            },
            pending, [](gpointer data) { delete static_cast<Pending*>(data); });
    }

    // Ends the visit from the main loop once the service has read a call.
    void quit_once_called()
    {
        // The source holds a bare pointer to the fixture and removes itself after the first call
        // it sees. The test therefore has to make a call that reaches the service before it ends.
        g_timeout_add(5,
            [](gpointer self) -> gboolean {
                auto* test = static_cast<Requests*>(self);
                if (test->calls() == 0)
                    return G_SOURCE_CONTINUE;
                quit(test->app());
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Shared with the application through Options in open(). A test moves it with advance(), from
    // another thread when the main one is blocked in a command.
    std::shared_ptr<service::testing::TestClock> clock { std::make_shared<service::testing::TestClock>() };
};

// Puts another page into the chat view and sends all three commands from it. Besides the message,
// the test checks that nothing happened: no call, no write to the store, no question.
TEST_F(Requests, OnlyTheChatPageReachesTheAgents)
{
    open();
    // The access table lets the chat view's other pages through; each command refuses them.
    driver().finish_load("local-chat", app_page);
    struct Case {
        char const* command;
        json args;
        char const* text;
    };
    // The arguments are well formed on purpose. They are decoded before the caller is checked, so
    // a bad one would bring a decoding error and hide the refusal under test.
    Case const cases[] = {
        { "computer_call", { { "engine", "codex" }, { "method", "GET" }, { "path", "/v1/capabilities" } },
            "Only Quenderly for Mac's own page reaches this Mac's agents." },
        { "here_state", json::object(), "Only Quenderly for Mac's own page sees this Mac's agents." },
        { "choose_here", { { "change", { { "access", "off" } } } },
            "Only Quenderly for Mac's own page chooses who may start work on this Mac." },
    };
    auto stored = read_file(store());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(invoke("local-chat", c.command, c.args), tl::unexpected(std::string(c.text)));
    }
    EXPECT_EQ(calls(), 0u);
    // The choice sent above would turn the stored "local" into "off" if it were let through, so
    // equal bytes show that the refusal came first.
    EXPECT_EQ(read_file(store()), stored);
    EXPECT_TRUE(driver().alerts().empty());
}

// The page is again one that the commands refuse, yet the errors speak of the arguments. That is
// what shows the order of the two checks.
TEST_F(Requests, ArgumentsAreDecodedBeforeTheCallerIsChecked)
{
    open();
    driver().finish_load("local-chat", app_page);
    auto answer = invoke("local-chat", "computer_call", { { "engine", "codex" }, { "method", "GET" }, { "path", 3 } });
    ASSERT_FALSE(answer.has_value());
    // Only the beginning is compared, up to the colon. What follows is the decoder's own text
    // about the number given where a string belongs.
    EXPECT_TRUE(answer.error().starts_with("invalid args `path` for command `computer_call`: ")) << answer.error();
    answer = invoke("local-chat", "choose_here", json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "invalid args `change` for command `choose_here`: command choose_here missing required key change");
}

TEST_F(Requests, WithoutARunningServiceThisMacIsNotLinked)
{
    ::testing::internal::CaptureStderr();
    open(false);  // a build without the computer service
    (void)::testing::internal::GetCapturedStderr();
    for (auto const* command : { "computer_call", "here_state", "choose_here" }) {
        SCOPED_TRACE(command);
        // here_state takes no arguments. The other two need valid ones, or the answer would be a
        // decoding error and not the missing link.
        json args = json::object();
        if (std::string_view(command) == "computer_call")
            args = { { "engine", "codex" }, { "method", "GET" }, { "path", "/v1/capabilities" } };
        if (std::string_view(command) == "choose_here")
            args = { { "change", { { "access", "off" } } } };
        EXPECT_EQ(invoke("local-chat", command, args), tl::unexpected(std::string(not_linked)));
    }
    // The refused choice asked for "off". The link still says "local", so nothing is stored while
    // no service runs.
    EXPECT_EQ(read_json(store()).at(vantrel_root).access, "local");
}

TEST_F(Requests, StateShowsTheStoredLinkAndTheAgentsWithoutPaths)
{
    open();
    auto state = invoke("local-chat", "here_state");
    ASSERT_TRUE(state.has_value()) << state.error();
    auto about = About::of_this_mac(app());
    EXPECT_EQ((*state)["access"], "local");
    // Compares the whole object, so an added key fails too; the order of the keys does not matter.
    EXPECT_EQ((*state)["computer"], (json { { "app_version", about.app_version }, { "id", "cmp_acme" }, { "name", about.name }, { "os", about.os } }));
    EXPECT_EQ((*state)["terminal_sessions"], true);
    EXPECT_EQ((*state)["vantrel"], "web.acme.quenderly.com");
    // The state lists every agent of the table, whether installed or not.
    ASSERT_EQ((*state)["agents"].size(), agents::table.size());
    for (auto const& agent : (*state)["agents"]) {
        SCOPED_TRACE(agent.dump());
        EXPECT_FALSE(agent.contains("path"));
        bool codex = agent["harness"] == "codex";
        EXPECT_EQ(agent["installed"], codex);
        // Entered into the link as taking messages when the visit found it.
        EXPECT_EQ(agent["connected"], codex);
    }
    // The five keys are access, agents, computer, terminal_sessions and vantrel. Another key given
    // to the page would fail here.
    EXPECT_EQ(state->size(), 5u);

    // A link gone from the store is no link.
    modify_json(store(), [](Links& links) { return links.erase(vantrel_root) > 0; });
    // The visit has not changed and nothing stopped the service, so this refusal comes from the
    // store being consulted again for the request.
    EXPECT_EQ(invoke("local-chat", "here_state"), tl::unexpected(std::string(not_linked)));
}

struct CallCase {
    char const* name;
    json args;                      // beside "engine": "codex"
    char const* called;             // the service's answer line; none: never reaches it
    // Leaves out "id" where the service answers, because the two calls get different ids; the test
    // adds it.
    json answer;
    std::size_t notices;            // after the same call twice with the window focused
};

// GoogleTest finds this by its name and argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(CallCase const& c, std::ostream* out)
{
    *out << c.name;
}

class Calls : public Requests, public ::testing::WithParamInterface<CallCase> {};

// Makes the same call twice in one session. The answer has to come back whole both times, while an
// accepted run start is announced the first time only.
TEST_P(Calls, AnswerWholeAndAnnounceAcceptedRunStartsOncePerSession)
{
    // Set before open(), because the service inherits the environment it is started with.
    if (GetParam().called)
        ::setenv("STAND_IN_CALLED", GetParam().called, 1);
    open();
    driver().set_focused("main", true);
    auto args = GetParam().args;
    args["engine"] = "codex";
    for (int time = 0; time < 2; ++time) {
        auto answer = invoke("local-chat", "computer_call", args);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        auto expected = GetParam().answer;
        // Calls are numbered from 1 within a service, so the answers carry 1 and then 2 in the
        // place of %ID%. A request the shell refuses itself has no id.
        if (GetParam().called)
            expected["id"] = time + 1;
        EXPECT_EQ(*answer, expected);
    }
    EXPECT_EQ(calls(), GetParam().called ? 2u : 0u);
    // The condition never holds, so this just runs the loop for 100 ms, which gives a surplus
    // second notification time to show up before the count.
    pump_until([] { return false; }, 100ms);
    EXPECT_EQ(driver().notifications().size(), GetParam().notices);
}

// Both calls of a case send this same sessionId, which is why two accepted starts make one
// notification.
json const run_body { { "folder", "~" }, { "sessionId", "s1" } };

// The folder cases are answered by the shell itself, 400 for a path that is not absolute or under
// "~" and 404 for one that does not exist, and never reach the service. Of the others, only
// accepted_201 announces a run: a status written as 200.0 is passed on but does not count as
// accepted, 500 is a failure, and no_run is a GET.
INSTANTIATE_TEST_SUITE_P(ComputerRequests, Calls,
    ::testing::Values(
        CallCase { "relative_folder", { { "method", "POST" }, { "path", "/v1/runs" }, { "body", { { "folder", "work" } } } }, nullptr,
            { { "body", { { "error", "invalid_run" } } }, { "status", 400 } }, 0 },
        CallCase { "missing_folder", { { "method", "POST" }, { "path", "/v1/runs" }, { "body", { { "folder", "~/gone" } } } }, nullptr,
            { { "body", { { "error", "folder_not_found" } } }, { "status", 404 } }, 0 },
        CallCase { "accepted_201", { { "method", "POST" }, { "path", "/v1/runs" }, { "body", run_body } },
            R"({"t":"called","id":%ID%,"status":201,"body":{"runId":"r1"},"extra":[1]})",
            { { "t", "called" }, { "status", 201 }, { "body", { { "runId", "r1" } } }, { "extra", { 1 } } }, 1 },
        CallCase { "status_as_float", { { "method", "POST" }, { "path", "/v1/runs" }, { "body", run_body } },
            R"({"t":"called","id":%ID%,"status":200.0,"body":{}})", { { "t", "called" }, { "status", 200.0 }, { "body", json::object() } }, 0 },
        CallCase { "refused_500", { { "method", "POST" }, { "path", "/v1/runs" }, { "body", run_body } },
            R"({"t":"called","id":%ID%,"status":500,"body":null})", { { "t", "called" }, { "status", 500 }, { "body", nullptr } }, 0 },
        CallCase { "no_run", { { "method", "GET" }, { "path", "/v1/runs/r1" }, { "query", "after=3" } },
            R"({"t":"called","id":%ID%,"status":200,"body":{"events":[]}})",
            { { "t", "called" }, { "status", 200 }, { "body", { { "events", json::array() } } } }, 0 }),
    [](auto const& info) { return std::string(info.param.name); });

// Compares the logged lines as text. A body or query that the page left out goes to the service as
// null, and the ids count up from 1.
TEST_F(Requests, TheServiceGetsTheRequestAsThePageGaveIt)
{
    ::setenv("STAND_IN_CALLED", R"({"t":"called","id":%ID%,"status":200,"body":{}})", 1);
    open();
    ASSERT_TRUE(invoke("local-chat", "computer_call", { { "engine", "codex" }, { "method", "GET" }, { "path", "/v1/runs/r1" }, { "query", "after=3" } })
                    .has_value());
    ASSERT_TRUE(invoke("local-chat", "computer_call", { { "engine", "pi" }, { "method", "DELETE" }, { "path", "/v1/x" }, { "body", { { "a", 1 } } } })
                    .has_value());
    auto text = log();
    EXPECT_NE(text.find(R"(read {"body":null,"engine":"codex","id":1,"method":"GET","path":"/v1/runs/r1","query":"after=3","t":"call"})"),
        std::string::npos)
        << text;
    // The login shell finds no "pi" here, and the request is passed on all the same; judging the
    // engine and the path is left to the service.
    EXPECT_NE(text.find(R"(read {"body":{"a":1},"engine":"pi","id":2,"method":"DELETE","path":"/v1/x","query":null,"t":"call"})"),
        std::string::npos)
        << text;
}

TEST_F(Requests, AServiceThatDoesNotAnswerInAMinuteTimesOut)
{
    open();
    // The call's wait is the one that sleeps a minute on the test clock.
    std::thread mover([&] {
        // The invoke below blocks the main thread, so the clock is moved from this one. It moves
        // only if the sleeper's end lies exactly one limit ahead, so that a shorter wait elsewhere
        // is not taken for the call's.
        if (clock->next_sleeper(page_call_limit - 1s) == clock->now() + page_call_limit)
            clock->advance(page_call_limit);
    });
    auto answer = invoke("local-chat", "computer_call", { { "engine", "codex" }, { "method", "GET" }, { "path", "/v1/capabilities" } });
    // Joined before any check, since destroying a thread that is still joinable ends the process.
    mover.join();
    EXPECT_EQ(answer, tl::unexpected(std::string("The agent didn't answer in time.")));
    // The clock may move before the stand-in has noted the line it read.
    EXPECT_TRUE(pump_until([&] { return calls() == 1; }));
}

// Makes the same poll twice. The first is in flight when the service goes and is told of a
// restart; the second finds no service and is told there is no link.
TEST_F(Requests, PollsEndOnceTheServiceStops)
{
    open();
    // While a poll waits, the visit ends (as when the Vantrel drops this Mac's link).
    quit_once_called();
    // Measured on the real clock, because the test clock stands still here. The poll therefore has
    // to end through the service stopping and not through its time limit.
    auto began = std::chrono::steady_clock::now();
    auto poll = [&] { return invoke("local-chat", "computer_call", { { "engine", "codex" }, { "method", "GET" }, { "path", "/v1/runs/r1" } }); };
    EXPECT_EQ(poll(), tl::unexpected(std::string("The computer service restarted.")));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(poll(), tl::unexpected(std::string(not_linked)));
}

struct ChooseCase {
    char const* name;
    json change;
    // Three states: the outer optional is empty when no question may appear, the inner one is
    // empty when the question is closed without a button, and otherwise it holds the button, 0 to
    // allow and 1 to refuse.
    std::optional<std::optional<std::size_t>> asked;  // the answer to the question, when one is asked
    std::optional<std::string> refused;
    char const* access;       // stored afterwards
    bool sent;                // a new configuration line, marked chosen
};

void PrintTo(ChooseCase const& c, std::ostream* out)
{
    *out << c.name;
}

class Choices : public Requests, public ::testing::WithParamInterface<ChooseCase> {};

TEST_P(Choices, ApplyAskAndTellTheService)
{
    open();
    // Read after open(), because the visit itself writes the agents it found into the link.
    auto before = read_file(store());
    if (GetParam().asked)
        answer_next_question(*GetParam().asked);
    auto answer = invoke("local-chat", "choose_here", { { "change", GetParam().change } });
    EXPECT_EQ(driver().alerts().size(), GetParam().asked ? 1u : 0u);
    if (GetParam().refused) {
        EXPECT_EQ(answer, tl::unexpected(*GetParam().refused));
        EXPECT_EQ(read_file(store()), before) << "the store keeps its bytes";
    } else {
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["access"], GetParam().access);
        EXPECT_EQ((*answer)["vantrel"], "web.acme.quenderly.com");
    }
    EXPECT_EQ(read_json(store()).at(vantrel_root).access, GetParam().access);
    if (GetParam().sent) {
        ASSERT_TRUE(pump_until([&] { return configs() == 2; }, 20s));
        EXPECT_EQ(last_config()["chosen"], true);
        EXPECT_EQ(last_config()["access"], GetParam().access);
    } else {
        // Gives a configuration line that should not be sent time to arrive before the count is
        // checked.
        pump_until([] { return false; }, 200ms);
        EXPECT_EQ(configs(), 1u);
        if (!GetParam().refused) {
            EXPECT_EQ(read_file(store()), before) << "nothing changed";
        }
    }
}

// Only widening to "anywhere" asks. An unknown agent is found before the question, and it drops
// the whole change, including a valid entry beside it. A wrong type is treated in two ways: for
// terminal_sessions, or for the change itself, it is passed over and the answer succeeds, while
// for an agent it is refused. Turning Codex on changes nothing, since the visit had already
// entered it.
INSTANTIATE_TEST_SUITE_P(ComputerRequests, Choices,
    ::testing::Values(ChooseCase { "off_without_asking", { { "access", "off" } }, std::nullopt, std::nullopt, "off", true },
        ChooseCase { "anywhere_refused", { { "access", "anywhere" } }, std::optional<std::size_t>(1), "Kept as it was on this Mac.", "local", false },
        ChooseCase { "anywhere_closed", { { "access", "anywhere" } }, std::optional<std::size_t>(), "Kept as it was on this Mac.", "local", false },
        ChooseCase { "anywhere_allowed", { { "access", "anywhere" } }, std::optional<std::size_t>(0), std::nullopt, "anywhere", true },
        ChooseCase { "agent_already_on", { { "harnesses", { { "codex", true } } } }, std::nullopt, std::nullopt, "local", false },
        ChooseCase { "not_a_boolean", { { "terminal_sessions", "yes" } }, std::nullopt, std::nullopt, "local", false },
        ChooseCase { "not_an_object", json::array({ 1 }), std::nullopt, std::nullopt, "local", false },
        ChooseCase { "invalid_before_asking", { { "access", "anywhere" }, { "harnesses", { { "zed", true } } } }, std::nullopt,
            "That isn't an agent here.", "local", false },
        ChooseCase { "unknown_access", { { "access", "everywhere" } }, std::nullopt, "That isn't an access.", "local", false },
        ChooseCase { "unknown_agent", { { "harnesses", { { "codex", false }, { "zed", true } } } }, std::nullopt, "That isn't an agent here.", "local",
            false },
        ChooseCase { "agent_answer_not_boolean", { { "harnesses", { { "codex", 1 } } } }, std::nullopt, "Say whether each agent takes messages.",
            "local", false }),
    [](auto const& info) { return std::string(info.param.name); });

// A Vantrel whose widening the user refused is heard again once the user sets the level in the
// chat; a choice that leaves the level as it is does not end the quiet.
TEST_F(Requests, SettingTheLevelInTheChatLetsARefusedVantrelAskAgain)
{
    open();
    auto& refusals = app().state<consent::Consent>().refusals();
    // One instant serves for the refusal and for every later question, so the quiet cannot end
    // merely because time went by.
    auto now = std::chrono::steady_clock::now();
    refusals.refused(vantrel_root, now);
    ASSERT_FALSE(refusals.may_ask(vantrel_root, now));

    // A real change, since the stored link has terminal sessions on; it still leaves the access
    // level alone.
    ASSERT_TRUE(invoke("local-chat", "choose_here", { { "change", { { "terminal_sessions", false } } } }).has_value());
    EXPECT_FALSE(refusals.may_ask(vantrel_root, now));
    ASSERT_TRUE(invoke("local-chat", "choose_here", { { "change", { { "access", "off" } } } }).has_value());
    EXPECT_TRUE(refusals.may_ask(vantrel_root, now));
}

// The user allows a wider access while main has moved on to another linked Vantrel: the choice
// is stored for the Vantrel it was made on, and the other Vantrel's service does not get it.
TEST_F(Requests, AChoiceStaysWithItsVantrelWhenTheVisitMovesOnMeanwhile)
{
    // Stored before open(), so the second dashboard is already linked and its service starts
    // without a code.
    modify_json(store(), [](Links& links) {
        links[quenderly::testing::other_dashboard] =
            Link { .computer_id = "cmp_other", .access = "local", .terminal_sessions = true, .connected = {}, .all_listed = false };
        return true;
    });
    open();
    // Button 0 allows the wider access. The wait inside makes sure that the other Vantrel's
    // service has its configuration before the answer is given, so the choice lands after the
    // visit has moved.
    answer_next_question(0, [this] {
        load_main(quenderly::testing::other_dashboard);
        ASSERT_TRUE(pump_until([&] { return configs() == 2; }, 20s)) << log();
    });
    // The answer tells of the visit now in force.
    auto answer = invoke("local-chat", "choose_here", { { "change", { { "access", "anywhere" } } } });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["vantrel"], "web.other.quenderly.com");
    EXPECT_EQ((*answer)["access"], "local");
    EXPECT_EQ(read_json(store()).at(vantrel_root).access, "anywhere");
    EXPECT_EQ(read_json(store()).at(quenderly::testing::other_dashboard).access, "local");

    // Time for a third configuration line, which would mean that the choice had been sent to the
    // wrong service.
    pump_until([] { return false; }, 300ms);
    auto lines = config_lines();
    ASSERT_EQ(lines.size(), 2u) << log();
    EXPECT_EQ(lines[1]["computer_id"], "cmp_other");
    EXPECT_EQ(lines[1]["access"], "local");
    // The mark belongs to configurations sent because of a choice; this line is the one the second
    // service started with.
    EXPECT_FALSE(lines[1].contains("chosen"));
}

} // namespace
} // namespace quenderly::computer::testing
