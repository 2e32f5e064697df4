/*
 * Checks UTF-8 handling for whole texts and for text that arrives in pieces. check() reports the
 * first fault with its length and index, lossy() replaces faults, and StreamDecoder does the same
 * across calls to feed(). The decoder keeps an unfinished character between calls, so one decoder
 * belongs to one stream and its pieces have to come in order.
 */
#include <gtest/gtest.h>

#include "common/utf8.h"

namespace quenderly::utf8 {
namespace {

// No message means that the bytes are valid.
struct CheckCase {
    std::string_view bytes;
    std::optional<std::string_view> message;
};

// The reported length covers the bytes that could still have begun a character: E2 82 before x
// counts 2, but E0 80 counts 1, because 80 can never follow E0. The same E2 82 at the end of the
// text is called incomplete instead of invalid.
TEST(Utf8Check, NamesTheFirstMaximalInvalidSubpart)
{
    CheckCase const cases[] = {
        { "", std::nullopt },
        { "plain", std::nullopt },
        { "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt },
        { "a\x80", "invalid utf-8 sequence of 1 bytes from index 1" },
        { "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0" },  // overlong lead
        { "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0" },  // overlong second byte
        { "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0" },  // surrogate
        { "ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2" },
        { "\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0" },
        { "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0" },  // past U+10FFFF
        { "\xFF", "invalid utf-8 sequence of 1 bytes from index 0" },
        { "ok\xE2\x82", "incomplete utf-8 byte sequence from index 2" },
        { "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0" },
        { "\xC3", "incomplete utf-8 byte sequence from index 0" },
        { "\xE2\x82\xAC\xC3", "incomplete utf-8 byte sequence from index 3" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        auto found = check(c.bytes);
        EXPECT_EQ(found ? std::optional(found->message()) : std::nullopt,
            c.message ? std::optional(std::string(*c.message)) : std::nullopt);
    }
}

// Whatever the cut, the pieces decode to what the whole decodes to, and a character never comes
// out as replacements because it was split.
TEST(Utf8StreamDecoder, GivesTheSameTextWhereverThePiecesAreCut)
{
    // None of these ends in an unfinished character, which feed() would hold back and so leave out
    // of the text compared below.
    std::string_view const inputs[] = {
        "a\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 z",
        "bad \xFF then \xE2\x82x and \xF0\x9F\x98 end",
        "\xED\xA0\x80\xC0\xAF",
    };
    for (auto input : inputs) {
        auto const whole = lossy(input);
        // The cut runs from 0 to the full size, so the first or the second piece may also be
        // empty.
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            SCOPED_TRACE(cut);
            StreamDecoder decoder;
            auto text = decoder.feed(input.substr(0, cut));
            text += decoder.feed(input.substr(cut));
            EXPECT_EQ(text, whole);
        }
    }
}

TEST(Utf8StreamDecoder, HoldsBackOnlyAValidBeginningAndReplacesBadBytesAtOnce)
{
    struct Case {
        std::string_view piece;
        std::string_view text;
    };
    // One decoder serves all steps, so their order matters. F0, then 9F 98, then 80 come out as
    // one character in the third step. E2 82 is held until z proves it broken, and then gives a
    // single replacement. In the last step the first C3 is replaced and the second one held.
    StreamDecoder decoder;
    Case const steps[] = {
        { "x\xF0", "x" },
        { "\x9F\x98", "" },
        { "\x80y", "\xF0\x9F\x98\x80y" },
        { "\xFF", "\xEF\xBF\xBD" },
        { "\xE2\x82", "" },
        { "z", "\xEF\xBF\xBDz" },
        { "\xC3", "" },
        { "\xC3", "\xEF\xBF\xBD" },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(testing::PrintToString(std::string(step.piece)));
        EXPECT_EQ(decoder.feed(step.piece), step.text);
    }
}

} // namespace
} // namespace quenderly::utf8
