/*
 * Runs detect() and version() against real processes: small shell scripts stand in for the tools,
 * and a written .profile steers the login shell. The fixture first points this process's HOME and
 * PATH at a temporary folder; each test then writes its tools and profile, calls the function and
 * compares paths, versions, environment and standard error. Where a profile leaves a job running,
 * its pid travels through a file in that folder, so the test can check that the job has ended.
 * HOME and PATH are process-wide, so these tests can't share a process with others running at the
 * same time.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/agents.h"
#include "support/files.h"
#include "support/temporary_folder.h"

namespace quenderly::agents {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The mode is set after writing, because a newly created file has no execute bit and chmod, unlike
// creation, ignores the umask. Passing 0644 gives a file that exists but can't be run.
void make_executable(fs::path const& path, std::string const& contents, ::mode_t mode = 0755)
{
    testing::write_file(path, contents);
    ::chmod(path.c_str(), mode);
}

// Whether the process ends (or waits only to be reaped) soon: a SIGKILL takes effect
// asynchronously, and on a loaded machine late.
bool ends_soon(std::string const& pid_text)
{
    for (auto waited = 0ms; waited < 60s; waited += 10ms) {
        std::ifstream stat("/proc/" + pid_text + "/stat");
        std::string line;
        // No readable stat line means the process is gone and already reaped.
        if (!std::getline(stat, line))
            return true;
        // The program name stands in parentheses and may itself contain ") ", so the last match is
        // taken. In "812 (sleep) Z 1" it is at 10, and the state letter two further on, at 12.
        auto const state = line.rfind(") ");
        if (state != std::string::npos && (line[state + 2] == 'Z' || line[state + 2] == 'X'))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Waits for the closing line feed, so a file that is still missing, empty or half written isn't
// taken for a pid: "4711\n" gives "4711". Gives nothing after about a minute.
std::optional<std::string> pid_written_to(fs::path const& path)
{
    for (auto waited = 0ms; waited < 60s; waited += 10ms) {
        auto text = testing::read_file(path);
        if (!text.empty() && text.back() == '\n')
            return text.substr(0, text.size() - 1);
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// A temporary HOME with fake agent tools, made this process's HOME and PATH for the test, since
// the login shell runs with the program's own environment.
class Detect : public ::testing::Test {
protected:
    // A write to a pipe whose reader has gone then fails with EPIPE instead of ending the whole
    // test program.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        // Both values must be saved before the setenv calls below replace them.
        m_saved_home = saved("HOME");
        m_saved_path = saved("PATH");
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("PATH", (home() + "/bin:/usr/bin:/bin").c_str(), 1);
        ::setenv("QUENDERLY_TEST_OWN", "own", 1);
    }

    void TearDown() override
    {
        restore("HOME", m_saved_home);
        restore("PATH", m_saved_path);
        ::unsetenv("QUENDERLY_TEST_OWN");
    }

    std::string home() const { return m_home.path().string(); }

    void write_profile(std::string const& text) const { testing::write_file(m_home.path() / ".profile", text); }

    void make_tools() const
    {
        auto const& root = m_home.path();
        // This folder isn't on the PATH, so only the alias in a profile leads here.
        make_executable(root / ".claude/local/claude", "#!/bin/sh\necho '2.0.14 (Claude Code)'\n");
        make_executable(root / "bin/codex", "#!/bin/sh\necho codex-cli 0.46.0\n");
        // A folder has execute bits too, so it checks that being executable alone doesn't make
        // something a tool.
        fs::create_directories(root / "tools/folder");
        make_executable(root / "tools/plain", "#!/bin/sh\necho 1.0.0\n", 0644);
        // Never prints a version, so the tool counts as installed but its version stays empty once
        // the time limit passes.
        make_executable(root / "bin/pi", "#!/bin/sh\nexec sleep 30\n");
        make_executable(root / "bin/hermes", "#!/bin/sh\necho 'tool version v12.3.0 (build 7)'\n");
        // The brackets and comma around the version must be dropped while "-beta+3" is kept, and
        // the second line must not be used.
        make_executable(root / "bin/openclaw", "#!/bin/sh\necho 'release (1.4.2-beta+3),'\necho 9.9.9\n");
        make_executable(root / ".local/bin/qv", "#!/bin/sh\n");
    }

    testing::TemporaryFolder m_home;

private:
    static std::optional<std::string> saved(char const* name)
    {
        // Copied into a string, since a later setenv may invalidate the pointer that getenv
        // returned.
        char const* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    // A variable that was not set is removed again rather than left empty, which programs can tell
    // apart.
    static void restore(char const* name, std::optional<std::string> const& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::optional<std::string> m_saved_home;
    std::optional<std::string> m_saved_path;
};

TEST_F(Detect, FindsToolsThroughTheLoginShell)
{
    make_tools();
    // Each line is a trap: the banner comes before the answer, the claude alias carries an
    // argument that isn't part of the path, the next two aliases lead to things that can't be run,
    // and the function pi must not hide the file bin/pi. ODD holds a control character and a line
    // feed, which must come through unchanged.
    write_profile(
        "echo 'Welcome to the test machine'\n"
        "export PATH=\"$HOME/bin:$PATH\"\n"
        "alias claude='~/.claude/local/claude --x'\n"
        "alias gemini='~/tools/folder'\n"
        "alias opencode='~/tools/plain'\n"
        "pi() { :; }\n"
        "export PROFILE_MARK=from-profile\n"
        "export ODD=\"$(printf 'a\\036end\\nb')\"\n");
    // A wrapper named after a shell outside the five gets the script on its input.
    make_executable(m_home.path() / "shells/fish", "#!/bin/sh\nexec /bin/bash \"$@\"\n");

    struct Case {
        std::string shell;
        bool sees_aliases; // the wrapper's inner "/bin/sh -s" is not a login shell
    };
    Case const cases[] { { "/bin/bash", true }, { "/bin/dash", true }, { home() + "/shells/fish", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shell);
        auto const found = detect(c.shell, { .shell = 10s, .version = 500ms });

        struct Expected {
            std::optional<std::string> path;
            std::optional<std::string> version;
        };
        // One row for each entry of table, in the same order, since the loop below reads both with
        // one index.
        Expected const expected[] {
            { c.sees_aliases ? std::optional(home() + "/.claude/local/claude") : std::nullopt,
                c.sees_aliases ? std::optional<std::string>("2.0.14") : std::nullopt },
            { home() + "/bin/codex", "0.46.0" },
            { std::nullopt, std::nullopt },
            { std::nullopt, std::nullopt },
            { home() + "/bin/pi", std::nullopt },
            { home() + "/bin/hermes", "12.3.0" },
            { home() + "/bin/openclaw", "1.4.2-beta+3" },
        };
        for (std::size_t row = 0; row < table.size(); ++row) {
            SCOPED_TRACE(table[row].id);
            EXPECT_EQ(found.harnesses[row].id, table[row].id);
            EXPECT_EQ(found.harnesses[row].path, expected[row].path);
            EXPECT_EQ(found.harnesses[row].installed(), expected[row].path.has_value());
            EXPECT_EQ(found.harnesses[row].version, expected[row].version);
        }
        EXPECT_EQ(found.qv, home() + "/.local/bin/qv");
        EXPECT_EQ(found.env.at("PROFILE_MARK"), "from-profile");
        // The literal is split because a hex escape takes every hex digit that follows: unsplit,
        // the e of "end" would become part of it.
        EXPECT_EQ(found.env.at("ODD"), "a\x1e" "end\nb");
        EXPECT_EQ(found.env.at("HOME"), home());
    }
}

// Start-up files that leave a job behind: it holds the output pipe and must not outlive the
// question. A profile that then hangs gives no answer, and the program's own environment is used.
TEST_F(Detect, LeavesNothingOfTheLoginShellBehind)
{
    make_tools();
    struct Case {
        std::string name;
        std::string after_job;
        std::chrono::milliseconds shell_limit;
        bool answers;
    };
    // The job keeps the pipe open, so an answer in well under the limit shows the reader stopped
    // at the end marker rather than waiting for the end of the output.
    Case const cases[] {
        { "the profile goes on", "export PATH=\"$HOME/bin:$PATH\"\n", 10s, true },
        { "the profile hangs", "sleep 30\n", 1500ms, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const pid_file = m_home.path() / "job.pid";
        // Otherwise the pid left by the previous case could be read as this one's.
        fs::remove(pid_file);
        // The pid is written before the rest of the profile runs, so it is there even when the
        // profile hangs.
        write_profile("sleep 30 &\necho $! > ~/job.pid\n" + c.after_job);

        ::testing::internal::CaptureStderr();
        auto const started = std::chrono::steady_clock::now();
        auto const found = detect("/bin/bash", { .shell = c.shell_limit, .version = 500ms });
        auto const took = std::chrono::steady_clock::now() - started;
        // Capturing ends before the first ASSERT, which would return from the test with standard
        // error still redirected.
        auto const diagnostics = ::testing::internal::GetCapturedStderr();

        auto const job = pid_written_to(pid_file);
        ASSERT_TRUE(job);
        EXPECT_TRUE(ends_soon(*job)) << "job " << *job;
        // Well below both the 10 s limit and the 30 s for which the job would hold the pipe.
        EXPECT_LT(took, 5s);
        EXPECT_EQ(found.qv, home() + "/.local/bin/qv");
        // Index 1 is codex. Without an answer it isn't reported, although its folder is on this
        // process's own PATH as well; qv is found either way.
        EXPECT_EQ(found.harnesses[1].path, c.answers ? std::optional(home() + "/bin/codex") : std::nullopt);
        EXPECT_EQ(found.env.at("QUENDERLY_TEST_OWN"), "own");
        EXPECT_EQ(diagnostics, c.answers ? "" : "quenderly-shell: couldn't ask /bin/bash for the agents: no answer in 1.5 s\n");
    }
}

// Whoever asked may give up (the program ends): the shell that still runs its start-up files
// and what it started go at once, without a word, however long the limits are.
TEST_F(Detect, GivesUpAtOnceWhenStopped)
{
    make_tools();
    auto const pid_file = m_home.path() / "job.pid";
    write_profile("export PATH=\"$HOME/bin:$PATH\"\nsleep 300 &\necho $! > ~/job.pid\nsleep 300\n");
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);

    ::testing::internal::CaptureStderr();
    // Runs on another thread, because this one has to send the stop while detect() is still
    // waiting.
    auto detecting = std::async(std::launch::async, [&] { return detect("/bin/bash", { .shell = 1h, .version = 1h }, stop[0]); });
    // The pid shows that the shell is inside its profile when the stop comes. It is checked only
    // after get(): returning earlier would leave the future's destructor waiting for detect(), up
    // to an hour.
    auto const job = pid_written_to(pid_file);
    ASSERT_EQ(::write(stop[1], "!", 1), 1);
    // Without the stop this would wait out the hour.
    auto const found = detecting.get();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(job);
    EXPECT_TRUE(ends_soon(*job)) << "job " << *job;
    for (auto const& harness : found.harnesses)
        EXPECT_FALSE(harness.installed()) << harness.id;
    EXPECT_EQ(found.env.at("QUENDERLY_TEST_OWN"), "own");

    // A tool asked for its version once stopped is not waited for either.
    EXPECT_EQ(version(home() + "/bin/pi", {}, 1h, stop[0]), std::nullopt);
    ::close(stop[0]);
    ::close(stop[1]);
}

TEST_F(Detect, FallsBackToTheOwnEnvironmentWithoutAnAnswer)
{
    make_tools();
    struct Case {
        std::string shell;
        std::string profile;
        std::string diagnostic;
    };
    // The first shell can't be started at all; the second starts, but its profile prints 2000000
    // bytes, past the limit of 1048576.
    Case const cases[] {
        { "/nonexistent/zsh", "", "quenderly-shell: couldn't ask /nonexistent/zsh for the agents: No such file or directory\n" },
        { "/bin/bash", "head -c 2000000 /dev/zero | tr '\\0' x\n",
            "quenderly-shell: couldn't ask /bin/bash for the agents: more than 1048576 bytes of answer\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shell + " " + c.profile);
        write_profile(c.profile);
        ::testing::internal::CaptureStderr();
        auto const found = detect(c.shell, { .shell = 10s, .version = 500ms });
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.diagnostic);
        for (auto const& harness : found.harnesses)
            EXPECT_FALSE(harness.installed()) << harness.id;
        EXPECT_EQ(found.env.at("QUENDERLY_TEST_OWN"), "own");
        // Along the program's own PATH, then under its own HOME.
        EXPECT_EQ(found.qv, home() + "/.local/bin/qv");
    }
}

TEST_F(Detect, AsksEachToolForItsVersionWithTheGivenEnvironment)
{
    auto const tool = m_home.path() / "tool";
    struct Case {
        std::string name;
        std::string script;
        Environment env;
        std::optional<std::string> version;
    };
    // The 5000 letters put the version beyond the first 4096 bytes of its line, and octal 377 is
    // the byte 0xFF, which never occurs in UTF-8. In the last case the first line is answer
    // enough, though the tool never ends in time.
    Case const cases[] {
        { "the first line", "echo 'tool 1.2.3'; echo 'tool 4.5.6'", {}, "1.2.3" },
        { "no line feed before the end", "printf 'tool 1.2.3'", {}, "1.2.3" },
        { "the given environment only", "echo \"tool ${TOOL_VERSION:-none} ${HOME:-1.0.0}\"", { { "TOOL_VERSION", "3.1.4" } }, "3.1.4" },
        { "nothing inherited", "echo \"tool ${QUENDERLY_TEST_OWN:-no}.1\"", {}, std::nullopt },
        { "a line over 4 KiB", "head -c 5000 /dev/zero | tr '\\0' x; echo ' 1.2.3'", {}, std::nullopt },
        { "a line that is not UTF-8", "printf 'tool 1.2.3 \\377\\n'", {}, std::nullopt },
        { "standard error only", "echo 'tool 1.2.3' >&2", {}, std::nullopt },
        { "no answer in time", "sleep 30; echo 1.2.3", {}, std::nullopt },
        { "a line, then a hang", "echo 'tool 7.8.9'; exec sleep 30", {}, "7.8.9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        make_executable(tool, "#!/bin/sh\n" + c.script + "\n");
        auto const started = std::chrono::steady_clock::now();
        EXPECT_EQ(version(tool.string(), c.env, 300ms), c.version);
        // The hanging scripts sleep for 30 s, so this bound shows that version() doesn't wait for
        // them to finish.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    // A tool that can't be started gives no version rather than an exception.
    EXPECT_EQ(version((m_home.path() / "missing").string(), {}, 300ms), std::nullopt);
}

} // namespace
} // namespace quenderly::agents
