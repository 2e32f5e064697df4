/*
 * Turns UTF-8 into code points and back, replacing or reporting invalid bytes. All reading goes
 * through next, which tells what stands at one position and how many bytes it takes. decode, check
 * and StreamDecoder::feed loop over it and differ in what they do with an invalid or unfinished
 * character; append does the writing.
 */
#include "common/utf8.h"

#include <fmt/format.h>

namespace quenderly::utf8 {

namespace {

// One step of decoding from input[start]: a character, or a maximal invalid subpart.
struct Step {
    // The defaults describe a byte that can begin no character: one replacement for one byte.
    char32_t code_point { replacement_character };
    std::size_t length { 1 };  // bytes consumed
    bool valid { false };
    bool cut_short { false };  // a valid beginning that the end of the input interrupts
};

// start must lie inside input. E2 82 AC builds up 2, 0x82, then 0x20AC and takes three bytes; E2
// 82 41 fails at 41, so the step takes two bytes and 41 is read next as a character of its own.
Step next(std::string_view input, std::size_t start)
{
    auto const lead = static_cast<unsigned char>(input[start]);
    if (lead < 0x80)
        return Step { lead, 1, true, false };
    std::size_t needed = 0;
    char32_t code_point = 0;
    // The bounds of the first continuation byte exclude overlong forms and surrogates.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        lower = lead == 0xF0 ? 0x90 : 0x80;
        // F4 8F BF BF is U+10FFFF, the last code point; a higher second byte would go beyond it.
        upper = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return Step {};
    }
    std::size_t i = start + 1;
    std::size_t seen = 0;
    for (; seen < needed && i < input.size(); ++seen, ++i) {
        auto const byte = static_cast<unsigned char>(input[i]);
        if (byte < lower || byte > upper)
            break;
        // Only the first continuation byte has narrowed bounds.
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    if (seen == needed)
        return Step { code_point, needed + 1, true, false };
    // An incomplete sequence becomes one replacement; the offending byte is read again.
    return Step { replacement_character, seen + 1, false, i == input.size() };
}

} // namespace

std::u32string decode(std::string_view input)
{
    std::u32string output;
    // Each step takes at least one byte, so there are never more code points than bytes.
    output.reserve(input.size());
    for (std::size_t i = 0; i < input.size();) {
        auto const step = next(input, i);
        output.push_back(step.code_point);
        i += step.length;
    }
    return output;
}

// The value picks the length: U+20AC is below 0x10000 and becomes E2 82 AC. Expects a code point
// such as decode gives.
void append(std::string& output, char32_t code_point)
{
    if (code_point < 0x80) {
        output += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        output += static_cast<char>(0xC0 | (code_point >> 6));
        output += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        output += static_cast<char>(0xE0 | (code_point >> 12));
        output += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        output += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        output += static_cast<char>(0xF0 | (code_point >> 18));
        output += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        output += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        output += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

std::string encode(std::u32string_view input)
{
    std::string output;
    output.reserve(input.size());
    for (char32_t c : input)
        append(output, c);
    return output;
}

std::string lossy(std::string_view bytes)
{
    return encode(decode(bytes));
}

std::string Invalid::message() const
{
    if (length)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *length, index);
    return fmt::format("incomplete utf-8 byte sequence from index {}", index);
}

std::optional<Invalid> check(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        auto const step = next(bytes, i);
        // The flag decides, not the code point, because a U+FFFD that really stands in the input
        // is valid.
        if (!step.valid)
            return Invalid { i, step.cut_short ? std::nullopt : std::optional(step.length) };
        i += step.length;
    }
    return std::nullopt;
}

// Fed E2 82, it returns an empty string and keeps both bytes; AC in the next piece completes them
// to U+20AC.
std::string StreamDecoder::feed(std::string_view piece)
{
    m_waiting.append(piece);
    std::string output;
    output.reserve(m_waiting.size());
    std::size_t i = 0;
    while (i < m_waiting.size()) {
        auto const step = next(m_waiting, i);
        // Going on here would turn the first half of a split character into U+FFFD.
        if (step.cut_short)
            break;
        append(output, step.code_point);
        i += step.length;
    }
    m_waiting.erase(0, i);
    return output;
}

} // namespace quenderly::utf8
