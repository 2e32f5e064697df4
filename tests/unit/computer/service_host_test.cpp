// The service's files and launch, and the host the supervisor consults: the configuration line,
// signatures, settings with their one question at a time, a refused link and remote runs.
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "computer/link_store.h"
#include "computer/service_host.h"
#include "device_key/purpose.h"
#include "platform/key_store.h"
#include "server/crypto.h"
#include "support/files.h"
#include "support/service_bundle.h"
#include "support/temporary_folder.h"

namespace quenderly::computer {
namespace {

using nlohmann::json;
using quenderly::testing::read_file;
using quenderly::testing::service_files;
using quenderly::testing::TemporaryFolder;
using quenderly::testing::write_file;

// Links are stored under this exact text, trailing slash included, whereas the configuration line
// gives it as api without the slash.
constexpr char const* vantrel = "https://web.acme.quenderly.space/";

TEST(Bundle, AllSevenFilesOrNone)
{
    TemporaryFolder folder;
    quenderly::testing::make_service_bundle(folder.path());
    auto bundle = Bundle::in_app(folder.path());
    ASSERT_TRUE(bundle);
    auto root = (folder.path() / "computer").string();
    EXPECT_EQ(bundle->node, root + "/node/bin/node");
    EXPECT_EQ(bundle->main_script, root + "/service/src/main.mjs");
    EXPECT_EQ(bundle->runner, root + "/harness-runner/src/server.mjs");
    auto modules = root + "/adapters/node_modules/";
    // Only these three agents have an adapter in the bundle, and only Claude Code's entry also
    // names an SDK. Bundled adapters say nothing about which agents are installed; that comes from
    // agents::Found.
    EXPECT_EQ(bundle->adapters,
        json({ { "claude-code",
                   { { "executable", modules + "@agentclientprotocol/claude-agent-acp/dist/index.js" },
                       { "sdkPath", modules + "@anthropic-ai/claude-agent-sdk/sdk.mjs" } } },
            { "codex", { { "executable", modules + "@agentclientprotocol/codex-acp/dist/index.js" } } },
            { "pi", { { "executable", modules + "pi-acp/dist/index.js" } } } }));

    for (auto const& file : service_files()) {
        SCOPED_TRACE(file);
        // A fresh bundle in each round means that exactly one file is absent, so a file that
        // in_app didn't check would be named by the trace.
        TemporaryFolder partial;
        quenderly::testing::make_service_bundle(partial.path());
        std::filesystem::remove(partial.path() / "computer" / file);
        EXPECT_FALSE(Bundle::in_app(partial.path()));
        // A folder of that name is no file either.
        std::filesystem::create_directories(partial.path() / "computer" / file);
        // A check for mere existence would pass here, so in_app has to tell files from folders.
        EXPECT_FALSE(Bundle::in_app(partial.path()));
    }
}

// Builds a search result without searching the machine. An agent that isn't named in paths keeps
// its default path, which the configuration line reports as not installed; an id that isn't in the
// table is silently ignored.
agents::Found found_with(std::vector<std::pair<std::string, std::string>> paths, agents::Environment env)
{
    agents::Found found;
    // Ids go in by index, so the harnesses keep the table's order, and there must be at least as
    // many of them as the table has rows.
    for (std::size_t i = 0; i < agents::table.size(); ++i)
        found.harnesses[i].id = std::string(agents::table[i].id);
    for (auto const& [id, path] : paths) {
        for (auto& harness : found.harnesses) {
            if (harness.id == id)
                harness.path = path;
        }
    }
    found.env = std::move(env);
    return found;
}

struct LaunchCase {
    char const* name;
    agents::Found found;
    // Compared in order as well as by content. The expected lists are sorted by variable name, so
    // CODEX_PATH, though given last in the first case, comes before HOME.
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
};

TEST(Bundle, LaunchInTheLoginEnvironmentWithTheAgentsPaths)
{
    Bundle bundle { "/r/computer/node/bin/node", "/r/computer/service/src/main.mjs", "/r/runner", json::object() };
    // A found tool's path replaces the login environment's value, so "/old/codex" gives way to
    // "/bin/codex" in the first case but stays in the second, where no codex was found. Gemini CLI
    // is found too but adds no variable. The working folder is HOME, or "/" without one.
    LaunchCase const cases[] = {
        { "all three tools",
            found_with({ { "claude-code", "/bin/claude" }, { "codex", "/bin/codex" }, { "pi", "/bin/pi" }, { "gemini-cli", "/bin/gemini" } },
                { { "HOME", "/home/alice" }, { "PATH", "/bin" }, { "CODEX_PATH", "/old/codex" } }),
            { { "CLAUDE_CODE_EXECUTABLE", "/bin/claude" }, { "CODEX_PATH", "/bin/codex" }, { "HOME", "/home/alice" },
                { "PATH", "/bin" }, { "PI_ACP_PI_COMMAND", "/bin/pi" } },
            "/home/alice" },
        { "no codex keeps the login environment's own", found_with({ { "claude-code", "/bin/claude" } }, { { "CODEX_PATH", "/old/codex" }, { "HOME", "/h" } }),
            { { "CLAUDE_CODE_EXECUTABLE", "/bin/claude" }, { "CODEX_PATH", "/old/codex" }, { "HOME", "/h" } }, "/h" },
        { "no tools, no HOME", found_with({}, { { "PATH", "/bin" } }), { { "PATH", "/bin" } }, "/" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto launch = Bundle::launch(bundle, c.found);
        EXPECT_EQ(launch.program, bundle.node);
        EXPECT_EQ(launch.args, std::vector<std::string> { bundle.main_script });
        EXPECT_EQ(launch.env, c.env);
        EXPECT_EQ(launch.cwd, c.cwd);
    }
}

// Gives each test a signing key, a complete bundle and a store in a temporary folder, and plays
// the part of whoever the host calls back. Relinks and runs are simply recorded. Consent questions
// arrive on a thread of the host's while the test goes on, so ask, on that thread, and answer, on
// the test's, meet through m_mutex and m_changed.
class Host : public ::testing::Test {
protected:
    Host()
    {
        auto loaded = device_key::DeviceKey::load_or_create(platform::KeyStore(m_folder.path() / "keys"));
        // An exception fails the test from here, since gtest's ASSERT macros can't be used in a
        // constructor.
        if (!loaded)
            throw std::runtime_error(loaded.error().detail);
        key = *loaded;
        quenderly::testing::make_service_bundle(m_folder.path() / "resources");
        bundle = *Bundle::in_app(m_folder.path() / "resources");
    }

    // Hosts made in the same test share the store, the key and the bundle. The callbacks hold a
    // bare this, so the fixture must outlive every call made through them.
    std::shared_ptr<ServiceHost> make_host(agents::Found found = found_with({ { "codex", "/bin/codex" } }, {}))
    {
        return ServiceHost::make(ServiceHost::Parts {
            .config_dir = config_dir(),
            .url = url::parse(vantrel).value(),
            .about = { .name = "Alice's Laptop", .os = "Debian GNU/Linux 12 (bookworm)", .app_version = "0.2.0" },
            .found = std::move(found),
            .bundle = bundle,
            .signing_key = key,
            .callbacks = {
                .relink = [this] { ++relinks; },
                .server_consent = [this](std::string const& access, json const& widening) { return ask(access, widening); },
                .remote_run = [this](consent::Run const& run) { runs.push_back(run); },
            },
        });
    }

    std::filesystem::path config_dir() const { return m_folder.path() / "config"; }
    std::filesystem::path store() const { return config_dir() / store_name; }

    void store_link(Link link)
    {
        // Writes straight to the file, past the host. A host made earlier sees the link only
        // because it reads the store when it is needed.
        modify_json(store(), [&](Links& links) {
            links[vantrel] = link;
            return true;
        });
    }

    std::optional<Link> stored() const
    {
        auto links = read_json(store());
        auto found = links.find(vantrel);
        // Copies the link out, because the map it was found in ends with this call. Tests that use
        // stored()-> rely on a link being there.
        return found == links.end() ? std::nullopt : std::optional(found->second);
    }

    // The server consent callback: records the question and waits until the test answers.
    bool ask(std::string const& access, json const& widening)
    {
        std::unique_lock lock(m_mutex);
        questions.emplace_back(access, widening);
        m_changed.notify_all();
        // Answers are paired with questions by count: the second question waits for two answers
        // and takes answers[1]. This works because the host has only one question open at a time;
        // another one arriving during the wait would raise the number waited for.
        m_changed.wait(lock, [&] { return answers.size() >= questions.size(); });
        bool answer = answers[questions.size() - 1];
        // Tells answer() that this answer was picked up.
        ++answered;
        m_changed.notify_all();
        return answer;
    }

    std::size_t question_count()
    {
        std::lock_guard lock(m_mutex);
        return questions.size();
    }

    void wait_for_questions(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // Counts all questions since the test began, answered ones included, not just the open
        // one.
        m_changed.wait(lock, [&] { return questions.size() >= count; });
    }

    void answer(bool allow)
    {
        std::unique_lock lock(m_mutex);
        answers.push_back(allow);
        m_changed.notify_all();
        auto wanted = answers.size();
        // Returns once ask has taken the answer, which is before the host has acted on it. What
        // the host stores afterwards has to be awaited with eventually.
        m_changed.wait(lock, [&] { return answered >= wanted; });
    }

    std::shared_ptr<device_key::DeviceKey const> key;
    Bundle bundle;
    int relinks { 0 };
    std::vector<consent::Run> runs;
    std::vector<std::pair<std::string, json>> questions;
    std::vector<bool> answers;
    std::size_t answered { 0 };

private:
    TemporaryFolder m_folder;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Whether done holds within a minute; for what a question's thread does after its answer.
bool eventually(std::function<bool()> const& done)
{
    // Generous: a loaded machine runs the question's thread late.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // done may act as well as look: the widening test sends its settings again in each round until
    // the count shows that a question was asked. It runs at least once, since the deadline is only
    // checked after it has failed.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Link local_link()
{
    return Link { .computer_id = "cmp_1", .access = "local", .terminal_sessions = true, .connected = { { "codex", true } }, .all_listed = true };
}

TEST_F(Host, ConfigurationLineForTheStoredLink)
{
    // Made before any link is stored, so the null line and the full one come from the same host
    // and show that the store is read again for each line.
    auto host = make_host();
    EXPECT_EQ(host->config(), json(nullptr)) << "no link yet";
    store_link(local_link());
    auto modules = bundle.adapters.dump();
    // The text is compared, not the parsed value. nlohmann's objects are dumped with sorted keys
    // and no spaces, which puts "t" near the end, while the harnesses are an array and keep the
    // table's order. One piece needs the j delimiter because the quote after "(bookworm)" would
    // end a plain raw string.
    auto expected = std::string(R"({"access":"local","adapters":)") + modules + R"(,"api":"https://web.acme.quenderly.space",)"
        + R"("app_version":"0.2.0","computer_id":"cmp_1","data_dir":")" + (config_dir() / "computers").string() + R"(",)"
        + R"("harnesses":[{"connected":false,"harness":"claude-code","installed":false,"version":null},)"
        + R"({"connected":true,"harness":"codex","installed":true,"path":"/bin/codex","version":null},)"
        + R"({"connected":false,"harness":"gemini-cli","installed":false,"version":null},)"
        + R"({"connected":false,"harness":"opencode","installed":false,"version":null},)"
        + R"({"connected":false,"harness":"pi","installed":false,"version":null},)"
        + R"({"connected":false,"harness":"hermes","installed":false,"version":null},)"
        + R"({"connected":false,"harness":"openclaw","installed":false,"version":null}],)"
        + R"j("name":"Alice's Laptop","os":"Debian GNU/Linux 12 (bookworm)","public_key":")j" + key->public_key() + R"(",)"
        + R"("runner":")" + bundle.runner + R"(","t":"config","terminal_sessions":true})";
    EXPECT_EQ(host->config().dump(), expected);

    host->mark_chosen();
    // Calling config() uses the mark up, so these two calls can't be swapped or merged.
    EXPECT_EQ(host->config()["chosen"], true);
    EXPECT_FALSE(host->config().contains("chosen")) << "only the first line after the choice";
}

TEST_F(Host, QvOnlyWhenFoundAndPathsThatAreNotUtf8AreReplaced)
{
    store_link(local_link());
    auto found = found_with({}, {});
    EXPECT_FALSE(make_host(found)->config().contains("qv"));
    // The literal is split because c and e are hex digits and would be read as part of the \xff
    // escape. The lone byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
    found.qv = "/home/al\xff" "ce/.local/bin/qv";
    EXPECT_EQ(make_host(found)->config()["qv"], "/home/al\xEF\xBF\xBD" "ce/.local/bin/qv");
}

TEST_F(Host, SignsNoncesForTheComputerLinkOnly)
{
    ASSERT_TRUE(server::crypto::init());
    auto signature = make_host()->sign("nonce-123");
    ASSERT_TRUE(signature) << signature.error().detail;
    // Checks the signature against the nonce with a purpose's prefix in front. The prefix is part
    // of what is signed, so a signature for one purpose fails for another, and also for the bare
    // nonce.
    auto as = [&](device_key::Purpose purpose) {
        return server::crypto::verify_device_signature(key->public_key(), std::string(device_key::prefix(purpose)) + "nonce-123", *signature)
            .has_value();
    };
    EXPECT_TRUE(as(device_key::Purpose::ComputerLink));
    EXPECT_FALSE(as(device_key::Purpose::DesktopExchange));
    EXPECT_FALSE(server::crypto::verify_device_signature(key->public_key(), "nonce-123", *signature).has_value());
}

TEST_F(Host, NarrowingsAreStoredAtOnceAndAskForTheLine)
{
    auto host = make_host();
    store_link(Link { .computer_id = "cmp_1", .access = "anywhere", .terminal_sessions = true, .connected = { { "codex", true } }, .all_listed = true });
    // Both members narrow the link, so they are stored before settings returns, without a
    // question, and true asks for a new configuration line.
    EXPECT_TRUE(host->settings({ { "t", "settings" }, { "access", "local" }, { "terminal_sessions", false } }));
    EXPECT_EQ(stored()->access, "local");
    EXPECT_FALSE(stored()->terminal_sessions);
    EXPECT_FALSE(host->settings({ { "t", "settings" }, { "access", "local" } })) << "nothing changed";
    EXPECT_TRUE(questions.empty());
}

TEST_F(Host, AWideningIsAskedOnceAtATimeWhileNarrowingsGoOn)
{
    auto host = make_host();
    store_link(local_link());
    // Lower to "off" and switch on Claude Code: the narrowing is kept at once, the agent asked.
    json first { { "t", "settings" }, { "access", "off" }, { "harnesses", json::array({ { { "harness", "claude-code" }, { "connected", true } } }) } };
    // False even though "off" has been stored by now: the message also holds a widening, which is
    // still waiting for its answer.
    EXPECT_FALSE(host->settings(first));
    EXPECT_EQ(stored()->access, "off");
    wait_for_questions(1);
    // The question carries the access from before this message, "local", not the "off" that was
    // just stored.
    EXPECT_EQ(questions[0].first, "local");
    // Only the widening part is passed on, and the message's array of harnesses has become an
    // object keyed by id.
    EXPECT_EQ(questions[0].second, json({ { "harnesses", { { "claude-code", true } } } }));

    // A second widening while the question is open: dropped, its narrowing stored.
    json second { { "t", "settings" }, { "terminal_sessions", false }, { "access", "anywhere" } };
    // The message is split: terminal_sessions is stored as false, while "anywhere" is dropped for
    // good and isn't asked later, so the question count stays at 1.
    EXPECT_FALSE(host->settings(second));
    EXPECT_FALSE(stored()->terminal_sessions);
    answer(true);
    std::map<std::string, bool> const both { { "claude-code", true }, { "codex", true } };
    // The answer is merged into the stored agents, so codex stays connected beside claude-code. It
    // is polled for because answer() returns before the host's thread has stored it.
    EXPECT_TRUE(eventually([&] { return stored()->connected == both; }));
    EXPECT_EQ(question_count(), 1u);
    EXPECT_EQ(stored()->access, "off") << "the allowed widening takes over only what was asked";

    // The next widening is asked again once the first question's thread is done (it stores the
    // answer before it lets the next be asked); a refusal stores nothing.
    EXPECT_TRUE(eventually([&] { return !host->settings({ { "t", "settings" }, { "access", "anywhere" } }) && question_count() == 2; }));
    answer(false);
    // Once that question's thread is done the next widening is asked: nothing was stored.
    EXPECT_TRUE(eventually([&] { return !host->settings({ { "t", "settings" }, { "terminal_sessions", true } }) && question_count() == 3; }));
    EXPECT_EQ(stored()->access, "off");
    // Releases the thread that is waiting in ask, which would otherwise still be using the
    // fixture's mutex and lists when the test ends.
    answer(false);
}

TEST_F(Host, RefusedForgetsTheLinkAndLinksAgainAlsoWithoutOne)
{
    auto host = make_host();
    store_link(local_link());
    host->refused();
    EXPECT_FALSE(stored());
    EXPECT_EQ(relinks, 1);

    // The first refusal leaves the store file behind without the link. With the file gone, a
    // needless write by the second would show.
    std::filesystem::remove(store());
    host->refused();
    EXPECT_FALSE(std::filesystem::exists(store())) << "nothing to remove, nothing written";
    EXPECT_EQ(relinks, 2);
}

TEST_F(Host, RunsFromAnotherDeviceWithAUsableFolderAreAnnounced)
{
    auto home = config_dir().parent_path() / "home";
    std::filesystem::create_directories(home / "project");
    write_file(home / "file", "x");
    ::setenv("HOME", home.c_str(), 1);
    // HOME is set by now, so that both "~" and a run without a folder lead to the test's own home.
    auto host = make_host();
    host->started({ { "t", "started" }, { "engine", "codex" }, { "sessionId", "s1" }, { "chatMode", "plan" } });
    host->started({ { "t", "started" }, { "engine", "codex" }, { "sessionId", "s2" }, { "folder", "~/project" } });
    // A path that is a file and, in the next call, a relative one are dropped without an
    // announcement, which is why only s1 and s2 are recorded.
    host->started({ { "t", "started" }, { "engine", "codex" }, { "sessionId", "s3" }, { "folder", "~/file" } });
    host->started({ { "t", "started" }, { "engine", "codex" }, { "sessionId", "s4" }, { "folder", "relative" } });
    ASSERT_EQ(runs.size(), 2u);
    // Runs report the resolved folder, and the temporary path may itself lead through symbolic
    // links.
    auto canonical = std::filesystem::canonical(home).string();
    EXPECT_EQ(runs[0].folder, canonical);
    EXPECT_EQ(runs[0].session_id, "s1");
    EXPECT_EQ(runs[0].chat_mode, "plan");
    EXPECT_EQ(runs[1].folder, canonical + "/project");
    EXPECT_EQ(runs[1].engine, "codex");
}

} // namespace
} // namespace quenderly::computer
