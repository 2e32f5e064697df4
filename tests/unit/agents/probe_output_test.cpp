/*
 * Checks both ends of one text protocol: the shell script that probe_script() builds and
 * read_probe_output(), which takes the script's output apart. The script prints a separator byte,
 * a name and a line feed before each answer, so the reader can cut the output into named pieces.
 * Tool pieces become a map of answers, and the piece named env becomes an Environment. A change to
 * the framing has to be made on both sides.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agents/probe.h"

namespace quenderly::agents {
namespace {

using namespace std::string_literals;

TEST(ProbeScript, AsksForEveryToolThenTheEnvironment)
{
    // The doubled backslashes leave \036 and \n for the shell's printf to turn into bytes; octal
    // 036 is the hex 1e of the cases below. With -0, env ends each variable with a NUL, since a
    // value may itself hold line feeds.
    EXPECT_EQ(probe_script(),
        "printf '\\036claude\\n'; command -v claude; "
        "printf '\\036codex\\n'; command -v codex; "
        "printf '\\036gemini\\n'; command -v gemini; "
        "printf '\\036opencode\\n'; command -v opencode; "
        "printf '\\036pi\\n'; command -v pi; "
        "printf '\\036hermes\\n'; command -v hermes; "
        "printf '\\036openclaw\\n'; command -v openclaw; "
        "printf '\\036qv\\n'; command -v qv; "
        "printf '\\036env\\n'; /usr/bin/env -0; printf '\\036end\\n'");
}

// An answer is the first line of its piece that is not blank, trimmed, and a piece without one
// leaves an earlier answer in place. The environment runs to the last end marker, so a value may
// hold the separator and even the text of that marker.
TEST(ProbeOutput, ReadsAnswersAndEnvironment)
{
    struct Case {
        std::string name;
        std::string output;
        std::map<std::string, std::string> answers;
        Environment env;
    };
    // Literals are split after \x1e and \xff because a hex escape would swallow a following hex
    // digit, such as the c of claude. The s suffix keeps the text beyond an embedded NUL.
    Case const cases[] {
        { "plain",
            "\x1e" "claude\n/usr/bin/claude\n\x1e" "codex\n\x1e" "qv\nqv\n\x1e" "env\nHOME=/h\0PATH=/bin\0\x1e" "end\n"s,
            { { "claude", "/usr/bin/claude" }, { "qv", "qv" } },
            { { "HOME", "/h" }, { "PATH", "/bin" } } },
        { "greeting before the first separator",
            "Welcome, claude!\nHave fun\n\x1e" "claude\n/usr/bin/claude\n\x1e" "env\n\x1e" "end\n"s,
            { { "Welcome, claude!", "Have fun" }, { "claude", "/usr/bin/claude" } },
            {} },
        { "carriage returns, blank lines and white space",
            "\x1e" "claude\n\r\n   \n\t alias claude='~/c --x' \r\nsecond\n"s,
            { { "claude", "alias claude='~/c --x'" } },
            {} },
        { "a later piece replaces an earlier answer",
            "\x1e" "pi\n/a/pi\n\x1e" "pi\n/b/pi\n\x1e" "pi\n\n"s,
            { { "pi", "/b/pi" } },
            {} },
        { "a name without a line feed has no answer", "\x1e" "claude"s, {}, {} },
        { "invalid UTF-8 is replaced",
            "\x1e" "claude\n/x/\xff" "claude\n"s,
            { { "claude", "/x/\uFFFD" "claude" } },
            {} },
        { "a value holding the separator",
            "\x1e" "codex\n/c\n\x1e" "env\nA=1\x1e" "end\nmore\0B=\x1e" "x\0\x1e" "end\n"s,
            { { "codex", "/c" } },
            { { "A", "1\x1e" "end\nmore" }, { "B", "\x1e" "x" } } },
        { "output cut before the end", "\x1e" "env\nA=1\0B=2"s, {}, { { "A", "1" }, { "B", "2" } } },
        { "nothing", ""s, {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = read_probe_output(c.output);
        EXPECT_EQ(read.answers, c.answers);
        EXPECT_EQ(read.env, c.env);
    }
}

} // namespace
} // namespace quenderly::agents
