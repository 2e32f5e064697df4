/*
 * Starts the probe program through Child::spawn and checks what a child inherits, which specs are
 * refused, how its process group ends and how its output is read. The probe prints plain text
 * lines; run_probe collects them, and fields_of and values turn them into sets that a test can
 * compare. Tests that involve a grandchild learn its pid from the probe's output and then watch
 * /proc, because a process that is not their own child cannot be waited for. Reads take a deadline
 * or a stop descriptor, so a silent child fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "process/process.h"
#include "support/temporary_folder.h"

namespace quenderly::process {
namespace {

using namespace std::chrono_literals;

// The build supplies the probe's path as a macro, so the target that compiles these tests has to
// define it.
constexpr char const* probe = PROCESS_PROBE;
// The kernel prints signal n as bit n - 1 of a mask, so bits 31 and 32 are signals 32 and 33.
constexpr unsigned long long glibc_internal_signals = (1ull << 31) | (1ull << 32);

// The deadline is fixed when this is called, not when the read starts. It is optional because an
// empty one means no time limit.
std::optional<Instant> in(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

// Runs the probe and reads all it prints.
std::string run_probe(Spec spec)
{
    // The spec is a by-value copy, so forcing a pipe here leaves the caller's spec alone. Without
    // it there would be nothing to read below.
    spec.output = Stream::Piped;
    auto child = Child::spawn(spec);
    // gtest's ASSERT macros need a function returning void, hence the EXPECT followed by an early
    // return of an empty report.
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().detail);
    if (!child)
        return {};
    // Reading to the end comes before reap(), so a probe with a long report cannot sit blocked on
    // a full pipe while this side waits for its exit.
    auto output = read(child->output.get(), in(10s), 1 << 20);
    EXPECT_EQ(output.end, ReadEnd::EndOfFile);
    auto status = child->reap();
    EXPECT_EQ(status.code, 0) << status.text();
    return output.bytes;
}

// Splits each line at its first space: "env A=3" becomes key "env" with value "A=3", and later
// spaces stay in the value. A line without a space is a key with an empty value. The multimap
// keeps repeated keys such as "env" and "fd" apart.
std::multimap<std::string, std::string> fields_of(std::string const& report)
{
    std::multimap<std::string, std::string> fields;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        auto space = line.find(' ');
        fields.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return fields;
}

// A missing key gives an empty set. Identical lines collapse into one, but "A=1" and "A=3" would
// both show, which is what exposes an overridden pair that still got through.
std::set<std::string> values(std::multimap<std::string, std::string> const& fields, std::string const& key)
{
    std::set<std::string> found;
    auto [begin, end] = fields.equal_range(key);
    for (auto it = begin; it != end; ++it)
        found.insert(it->second);
    return found;
}

// Whether pid names a process that still runs (a zombie no longer does).
bool runs(pid_t pid)
{
    // If the process is gone the file does not open, the text stays empty and the search below
    // finds nothing, so the answer is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may hold spaces or ")" itself, so the last ")" is
    // the one that counts. In "12 (probe) S 1" it is at index 9 and the state letter at 11.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls, since a killed grandchild dies a moment after the signal and is reaped by whichever
// process adopted it. A pid that is already gone gives true without waiting.
bool gone_within(pid_t pid, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (runs(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The spawning thread ignores one signal, blocks another and leaves a descriptor inheritable,
// as a careless caller might: none of it may reach the child.
class Spawning : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Opened without O_CLOEXEC, so a plain fork and exec would pass it on.
        m_leaked = ::open("/dev/null", O_RDONLY);
        // Numbers 0 to 2 are expected in the child, so a leak would go unnoticed if this
        // descriptor took one of them.
        ASSERT_GE(m_leaked, 3);
        // An ignored signal stays ignored across exec, while a handler is reset to the default;
        // SIG_IGN is therefore the setting that could leak.
        m_old_action = std::signal(SIGINT, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        // The mask belongs to the calling thread and is inherited through fork and exec. The old
        // one is kept for TearDown.
        pthread_sigmask(SIG_BLOCK, &blocked, &m_old_mask);
    }
    // The signal action is process-wide, so leaving it changed would affect the tests that run
    // later in this process.
    void TearDown() override
    {
        pthread_sigmask(SIG_SETMASK, &m_old_mask, nullptr);
        std::signal(SIGINT, m_old_action);
        ::close(m_leaked);
    }

    // gtest calls TearDown even when the assertion in SetUp fails, so these members need defined
    // values from the start.
    int m_leaked { -1 };
    sighandler_t m_old_action {};
    sigset_t m_old_mask {};
};

struct ReportCase {
    char const* name;
    // A vector of pairs, not a map, so that a case can repeat a name and fix the order of the
    // pairs.
    std::vector<std::pair<std::string, std::string>> env;
    bool in_folder;
    std::set<std::string> expected_env;
};

// The fixture base already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class Report : public Spawning, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Report, ChildGetsExactlyWhatTheSpecSays)
{
    auto const& c = GetParam();
    testing::TemporaryFolder folder;
    // An empty cwd stands for the parent's own folder, which is what the check on "cwd" compares
    // with.
    Spec spec { .program = probe, .args = { "report" }, .env = c.env, .cwd = c.in_folder ? folder.path().string() : "" };
    auto fields = fields_of(run_probe(spec));

    EXPECT_EQ(values(fields, "env"), c.expected_env);
    char here[4096];
    EXPECT_EQ(values(fields, "cwd"), std::set<std::string> { c.in_folder ? folder.path().string() : ::getcwd(here, sizeof here) });
    // The descriptor from SetUp must be missing here. The probe leaves out the one it uses to list
    // the folder.
    EXPECT_EQ(values(fields, "fd"), (std::set<std::string> { "0", "1", "2" }));
    EXPECT_EQ(values(fields, "blocked"), std::set<std::string> { "0000000000000000" });
    // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; no program may use them.
    ASSERT_EQ(values(fields, "ignored").size(), 1u);
    // The mask is hexadecimal. SIGINT is signal 2, so if it were still ignored, bit 1 would remain
    // after the two internal signals are masked out.
    EXPECT_EQ(std::stoull(*values(fields, "ignored").begin(), nullptr, 16) & ~glibc_internal_signals, 0u);
    // Session and group ids equal to the pid mean that the child leads both. A new session has no
    // controlling terminal, which is why /dev/tty must not open.
    auto pid = values(fields, "pid");
    EXPECT_EQ(values(fields, "session"), pid);
    EXPECT_EQ(values(fields, "group"), pid);
    EXPECT_EQ(values(fields, "tty"), std::set<std::string> { "no" });
}

// The empty case also shows that the parent's environment is not passed on. In LaterPairWins the
// pairs A=1, B=2, A=3 leave A=3 and B=2.
INSTANTIATE_TEST_SUITE_P(Process, Report,
    ::testing::Values(
        ReportCase { "EmptyEnvironment", {}, false, {} },
        ReportCase { "LaterPairWins", { { "A", "1" }, { "B", "2" }, { "A", "3" } }, false, { "A=3", "B=2" } },
        ReportCase { "ValuesKeepEqualsSignsAndMayBeEmpty", { { "X", "a=b" }, { "E", "" } }, false, { "X=a=b", "E=" } },
        ReportCase { "WorkingDirectory", { { "HOME", "/nowhere" } }, true, { "HOME=/nowhere" } }),
    [](auto const& info) { return std::string(info.param.name); });

struct RefusalCase {
    char const* name;
    Spec spec;
    ErrorCode code;
    // Looked for as a part of the error's detail, so the rest of the wording may change freely.
    std::string detail;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FailsClearlyWithoutStartingAnything)
{
    auto const& c = GetParam();
    auto child = Child::spawn(c.spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, c.code);
    EXPECT_NE(child.error().detail.find(c.detail), std::string::npos) << child.error().detail;
}

// The strings with a NUL are built with an explicit length of 3; from the literal alone they would
// stop after one character. Faults in the spec itself expect Invalid, and paths that do not exist
// expect Io.
INSTANTIATE_TEST_SUITE_P(Process, Refusal,
    ::testing::Values(
        RefusalCase { "EmptyName", { .program = probe, .env = { { "", "x" } } }, ErrorCode::Invalid, "empty name" },
        RefusalCase { "EqualsInName", { .program = probe, .env = { { "A=B", "x" } } }, ErrorCode::Invalid, "\"A=B\" holds \"=\"" },
        RefusalCase { "NulInValue", { .program = probe, .env = { { "A", std::string("x\0y", 3) } } }, ErrorCode::Invalid, "NUL" },
        RefusalCase { "NulInArgument", { .program = probe, .args = { std::string("a\0b", 3) } }, ErrorCode::Invalid, "NUL" },
        RefusalCase { "MissingProgram", { .program = "/nonexistent/program" }, ErrorCode::Io, "No such file" },
        RefusalCase { "MissingFolder", { .program = probe, .cwd = "/nonexistent/folder" }, ErrorCode::Io, "No such file" }),
    [](auto const& info) { return std::string(info.param.name); });

struct GroupCase {
    char const* name;
    char const* mode;
    // Chooses finish(), which kills a child that still waits, over reap(), which collects one that
    // exits by itself.
    bool kill_first;
};

class Cleanup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(Cleanup, LeavesNoGrandchildBehind)
{
    auto const& c = GetParam();
    auto child = Child::spawn({ .program = probe, .args = { c.mode }, .output = Stream::Piped });
    ASSERT_TRUE(child.has_value());
    // The grandchild inherits the output pipe and holds it open, so the read has to stop at the
    // newline and cannot count on end of file.
    auto line = read(child->output.get(), in(10s), 100, [](std::string_view bytes) { return bytes.ends_with('\n'); });
    ASSERT_EQ(line.end, ReadEnd::Finished);
    // For "grandchild 4711" the digits start after the space, and stoi stops at the newline.
    auto grandchild = static_cast<pid_t>(std::stoi(line.bytes.substr(line.bytes.find(' ') + 1)));
    // Without this check, a grandchild that had never run would pass the last one.
    ASSERT_TRUE(runs(grandchild));

    auto status = c.kill_first ? child->finish() : child->reap();
    EXPECT_EQ(status.text(), c.kill_first ? "signal 9 (SIGKILL)" : "exit code 0");
    EXPECT_TRUE(gone_within(grandchild, 10s));
}

INSTANTIATE_TEST_SUITE_P(Process, Cleanup,
    ::testing::Values(
        // The child has ended before its handle reaps it: the group still dies with it.
        GroupCase { "ChildEndedFirst", "grandchild-exit", false },
        GroupCase { "ChildStillRunning", "grandchild-wait", true }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Process, DroppingTheHandleKillsAndReapsTheGroup)
{
    pid_t grandchild = 0;
    pid_t pid = 0;
    {
        auto child = Child::spawn({ .program = probe, .args = { "grandchild-wait" }, .output = Stream::Piped });
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
        auto line = read(child->output.get(), in(10s), 100, [](std::string_view bytes) { return bytes.ends_with('\n'); });
        grandchild = static_cast<pid_t>(std::stoi(line.bytes.substr(line.bytes.find(' ') + 1)));
    }
    // No polling for the child: the handle's destructor has to have reaped it by the closing
    // brace. The grandchild is not reaped here, so it gets time.
    EXPECT_FALSE(runs(pid));
    EXPECT_TRUE(gone_within(grandchild, 10s));
    siginfo_t info {};
    // With WNOHANG, waitid returns 0 for a child that still runs or waits to be reaped; it fails
    // once the pid is no longer a child of this process.
    EXPECT_NE(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), 0) << "not reaped";
}

TEST(Process, SeesTheExitWithoutReaping)
{
    // A flood of 0 bytes prints nothing and exits with code 0.
    auto child = Child::spawn({ .program = probe, .args = { "flood", "0" } });
    ASSERT_TRUE(child.has_value());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!child->has_exited() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(child->has_exited());
    // Still unreaped, so its id cannot have been reused.
    EXPECT_TRUE(std::ifstream("/proc/" + std::to_string(child->pid()) + "/stat").good());
    // The exit code is still there to collect, so has_exited() must not have consumed it.
    EXPECT_EQ(child->reap().code, 0);
}

TEST(ProcessRead, StopsAtTheDeadline)
{
    auto child = Child::spawn({ .program = probe, .args = { "hang" }, .output = Stream::Piped });
    ASSERT_TRUE(child.has_value());
    // With a cap of 0 the read ends at the first byte, one past the cap, and so waits just until
    // the probe is up.
    ASSERT_EQ(read(child->output.get(), in(10s), 0).bytes, "x"); // it has started, and goes quiet
    auto output = read(child->output.get(), in(100ms), 100);
    EXPECT_EQ(output.end, ReadEnd::TimedOut);
    EXPECT_EQ(output.bytes, "");
}

TEST(ProcessRead, StopsJustPastTheCap)
{
    auto child = Child::spawn({ .program = probe, .args = { "flood", "100000" }, .output = Stream::Piped });
    ASSERT_TRUE(child.has_value());
    auto output = read(child->output.get(), in(10s), 1000);
    EXPECT_EQ(output.end, ReadEnd::TooLong);
    // One byte more than the cap is kept, as proof that the output went on: 1000 + 1.
    EXPECT_EQ(output.bytes.size(), 1001u);
}

TEST(ProcessRead, OutputAtTheCapIsWhole)
{
    auto child = Child::spawn({ .program = probe, .args = { "flood", "1000" }, .output = Stream::Piped });
    ASSERT_TRUE(child.has_value());
    // Output of exactly the cap's length must count as complete, so the read has to go on to end
    // of file before it decides.
    auto output = read(child->output.get(), in(10s), 1000);
    EXPECT_EQ(output.end, ReadEnd::EndOfFile);
    EXPECT_EQ(output.bytes, std::string(1000, 'y'));
}

TEST(ProcessRead, StopsWhenFinished)
{
    auto child = Child::spawn({ .program = probe, .args = { "echo" }, .input = Stream::Piped, .output = Stream::Piped });
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(::write(child->input.get(), "one\n", 4), 4);
    // The child keeps its output open, so only the predicate can end this read.
    auto output = read(child->output.get(), in(10s), 100, [](std::string_view bytes) { return bytes.ends_with('\n'); });
    EXPECT_EQ(output.end, ReadEnd::Finished);
    EXPECT_EQ(output.bytes, "one\n");
}

TEST(ProcessRead, WaitAndReadEndOnTheStopDescriptor)
{
    auto child = Child::spawn({ .program = probe, .args = { "hang" }, .output = Stream::Piped });
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(read(child->output.get(), in(10s), 0).bytes, "x");
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    // Written before the wait, the byte keeps stop[0] readable for both calls below; the test
    // relies on neither of them draining it.
    ASSERT_EQ(::write(stop[1], "!", 1), 1);
    EXPECT_EQ(wait_readable(child->output.get(), stop[0], std::nullopt), Ready::Stopped);
    // A read without a deadline ends there too, keeping what came before.
    auto output = read(child->output.get(), std::nullopt, 100, {}, stop[0]);
    EXPECT_EQ(output.end, ReadEnd::Stopped);
    EXPECT_EQ(output.bytes, "");
    ::close(stop[0]);
    ::close(stop[1]);
}

} // namespace
} // namespace quenderly::process
