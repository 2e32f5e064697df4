/*
 * Checks that escaped() keeps text on one diagnostic line by writing control characters as \x and
 * two hex digits.
 */
#include "common/diag.h"

#include <gtest/gtest.h>

namespace quenderly::diag {
namespace {

TEST(Diag, EscapesWhatCouldForgeOrBreakALine)
{
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    using namespace std::string_view_literals;
    // A backslash is doubled, so a literal \x0a in the input stays distinct from an escaped line
    // feed. Valid UTF-8 passes unchanged, and an invalid byte becomes U+FFFD.
    Case const cases[] {
        { "1.4.0", "1.4.0" },
        { "1.4.0\nquenderly-shell: forged", "1.4.0\\x0aquenderly-shell: forged" },
        { "a\rb\tc\x1b[31m\x7f", "a\\x0db\\x09c\\x1b[31m\\x7f" },
        { "back\\slash", "back\\\\slash" },
        { "nul\0byte"sv, "nul\\x00byte" },
        { "caf\xc3\xa9", "caf\xc3\xa9" },
        { "bad\xff", "bad\xef\xbf\xbd" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(escaped(c.text), c.escaped);
    }
}

} // namespace
} // namespace quenderly::diag
