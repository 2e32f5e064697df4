/*
 * Checks the steps that turn a shell's answers into facts about a tool: cutting out the first
 * word, finding a version number, reading NUL-separated variables, choosing the login shell and
 * resolving a word to an executable. The parsing tests are tables of pure input and output. Two
 * others change state of the whole process, the SHELL variable and the working directory, and have
 * to put it back for the tests that follow. The Resolve fixture builds real files, since its
 * answers depend on file modes and links.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/agents.h"
#include "agents/probe.h"
#include "support/files.h"
#include "support/temporary_folder.h"

namespace quenderly::agents {
namespace {

using namespace std::string_literals;

// Quotes are removed and neighbouring quoted parts join into one word; an unclosed quote runs to
// the end. A backslash outside quotes keeps the next character, within double quotes it escapes
// only the quote, the dollar, the backtick and itself, and within single quotes it is plain text.
// One call strips the quotes of '~/.claude/local/claude --x' but keeps the argument, and a second
// call on that result gives the path alone.
TEST(FirstWord, UnquotesAndEndsAtWhiteSpace)
{
    struct Case {
        std::string text;
        std::string word;
    };
    Case const cases[] {
        { "claude", "claude" },
        { "  \t claude --x", "claude" },
        { "'~/.claude/local/claude --x'", "~/.claude/local/claude --x" },
        { "~/.claude/local/claude --x", "~/.claude/local/claude" },
        { "\u00a0\u2003tool arg", "tool" },
        { "a\u3000b", "a" },
        { "a\u0085b", "a" },
        { "a\u00e9b c", "a\u00e9b" },
        { "a\\ b c", "a b" },
        { "ab\\", "ab" },
        { "'a\\b' c", "a\\b" },
        { "\"a\\\"b\" c", "a\"b" },
        { "\"a\\$b\\`c\\\\d\"", "a$b`c\\d" },
        { "\"a\\nb\"", "a\\nb" },
        { "\"ab\\", "ab\\" },
        { "'unclosed rest", "unclosed rest" },
        { "'it'\"s\" here", "its" },
        { "\"a b\"'c d' e", "a bc d" },
        { "", "" },
        { " \n ", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_word(c.text), c.word);
    }
}

// A candidate is a whole word, stripped of brackets, commas and leading v's, that has to fit as a
// version. So 1.2_3 is passed over as a unit instead of yielding 1.2, and the search goes on to
// 4.5. A number without a dot, such as 7, does not count.
TEST(VersionIn, TakesTheFirstDottedNumber)
{
    struct Case {
        std::string line;
        std::optional<std::string> version;
    };
    Case const cases[] {
        { "tool version v12.3.0 (build 7)\n", "12.3.0" },
        { "release (1.4.2-beta+3),", "1.4.2-beta+3" },
        { "version 7", std::nullopt },
        { "2.0.14 (Claude Code)\n", "2.0.14" },
        { "codex-cli 0.46.0", "0.46.0" },
        { "vv1.2", "1.2" },
        { "(v1.2),", "1.2" },
        { "1.2_3 4.5", "4.5" },
        { "v.1.2", std::nullopt },
        { "x 1.2.\u00e9", std::nullopt },
        { "1.2\u00a03.4", "1.2" },
        { "(), v ,", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(version_in(c.line), c.version);
    }
}

// The first equals sign splits name from value, so A=x=y gives x=y. An entry without one is
// dropped, a repeated name takes the last value, and the final entry counts even when its NUL is
// absent.
TEST(Parse, ReadsNulTerminatedEntries)
{
    struct Case {
        std::string text;
        Environment env;
    };
    Case const cases[] {
        { "A=1\0B=2\0"s, { { "A", "1" }, { "B", "2" } } },
        { "A=1\0A=2\0"s, { { "A", "2" } } },
        { "NOEQ\0A=x=y\0"s, { { "A", "x=y" } } },
        { "A=\0"s, { { "A", "" } } },
        { "A=line1\nline2\0"s, { { "A", "line1\nline2" } } },
        { "A=1"s, { { "A", "1" } } },
        { "\0\0"s, {} },
        { ""s, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), c.env);
    }
}

// Null and empty mean the same for both sources: go on to the next one, and end at /bin/sh.
TEST(LoginShell, PrefersTheVariableThenTheAccount)
{
    struct Case {
        char const* variable;
        char const* account;
        std::string shell;
    };
    Case const cases[] {
        { "/bin/bash", "/bin/zsh", "/bin/bash" },
        { "", "/bin/zsh", "/bin/zsh" },
        { nullptr, "/usr/bin/fish", "/usr/bin/fish" },
        { nullptr, "", "/bin/sh" },
        { "", nullptr, "/bin/sh" },
        { nullptr, nullptr, "/bin/sh" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shell);
        EXPECT_EQ(choose_login_shell(c.variable, c.account), c.shell);
    }
}

TEST(LoginShell, ReadsTheEnvironmentAndThePasswordDatabase)
{
    char const* saved = std::getenv("SHELL");
    // Copied into a string because the setenv and unsetenv calls below may invalidate the pointer
    // that getenv returned.
    std::optional<std::string> const previous = saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv("SHELL", "/opt/some/shell", 1);
    EXPECT_EQ(login_shell(), "/opt/some/shell");

    ::unsetenv("SHELL");
    // With SHELL gone, the account of the current user decides. The expected value is computed
    // from the same database, so the test does not depend on who runs it.
    struct passwd const* account = ::getpwuid(::getuid());
    EXPECT_EQ(login_shell(), account && *account->pw_shell ? std::string(account->pw_shell) : "/bin/sh");

    // If SHELL was not set at the start, the unsetenv above has already restored that state. The
    // checks before this point use EXPECT, which lets a failing test still get here.
    if (previous)
        ::setenv("SHELL", previous->c_str(), 1);
}

// Candidates in a folder of fake tools; some relative forms would name a real executable from
// the working directory, which is the folder itself during the test.
class Resolve : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const& root = m_folder.path();
        make(root / "bin" / "tool", 0755);
        make(root / "bin" / "plain", 0644);
        // Only the group may execute this file, not its owner. The case below expects it to be
        // accepted, so one execute bit of whichever class is enough.
        make(root / "bin" / "group-only", 0610);
        std::filesystem::create_directories(root / "bin" / "folder");
        make(root / "home" / ".claude" / "local" / "claude", 0700);
        std::filesystem::create_symlink(root / "bin" / "tool", root / "bin" / "link");
        std::filesystem::create_symlink(root / "bin" / "folder", root / "bin" / "folder-link");
        // Saved before the change, because the working directory belongs to the whole process.
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(root / "bin");
    }
    // Runs before m_folder is destroyed, so the process has left the folder by then.
    void TearDown() override { std::filesystem::current_path(m_previous); }

    static void make(std::filesystem::path const& path, ::mode_t mode)
    {
        // The mode is set by a separate chmod because the mode of a newly created file is subject
        // to the umask, while chmod applies the bits as given.
        testing::write_file(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), mode);
    }

    testing::TemporaryFolder m_folder;
    std::filesystem::path m_previous;
};

TEST_F(Resolve, AnswersOnlyAbsoluteExecutableFiles)
{
    auto const root = m_folder.path().string();
    auto const bin = root + "/bin";
    auto const home = root + "/home";
    struct Case {
        std::string word;
        std::string home;
        std::string search_path;
        std::optional<std::string> path;
    };
    // For an alias, the part after the equals sign is unquoted and its first word resolved:
    // t='tool -v' becomes tool, which is then searched for in the path. A word with a slash skips
    // that search, so bin/tool is not found under root. An empty entry in the search path is
    // passed over, and links are answered by their own name, not their target's.
    Case const cases[] {
        { "alias claude='~/.claude/local/claude --x'", home, "", home + "/.claude/local/claude" },
        { "alias claude=~/.claude/local/claude", home, "", home + "/.claude/local/claude" },
        { "alias t='tool -v'", home, "/nowhere:" + bin, bin + "/tool" },
        { "alias claude", home, bin, std::nullopt },
        { "~/.claude/local/claude", home, "", home + "/.claude/local/claude" },
        { bin + "/tool", home, "", bin + "/tool" },
        { bin + "/link", home, "", bin + "/link" },
        { bin + "/group-only", home, "", bin + "/group-only" },
        { bin + "/plain", home, "", std::nullopt },
        { bin + "/folder", home, "", std::nullopt },
        { bin + "/folder-link", home, "", std::nullopt },
        { bin + "/missing", home, "", std::nullopt },
        { "tool", home, "/nowhere:" + bin, bin + "/tool" },
        { "tool", home, ":" + bin, bin + "/tool" },
        { "plain", home, bin, std::nullopt },
        { "folder", home, bin, std::nullopt },
        // Relative answers would run whatever the working directory holds.
        { "tool", home, "", std::nullopt },
        { "tool", home, ".", std::nullopt },
        { "./tool", home, bin, std::nullopt },
        { "bin/tool", home, root, std::nullopt },
        { "~/tool", "../bin", "", std::nullopt },
        { "alias t=./tool", home, bin, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.word + " with " + c.search_path);
        EXPECT_EQ(resolve(c.word, c.home, c.search_path), c.path);
    }
}

} // namespace
} // namespace quenderly::agents
