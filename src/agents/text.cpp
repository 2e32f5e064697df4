/*
 * Finds word boundaries in shell output by code point rather than by byte, since white space such
 * as U+3000 takes several bytes in UTF-8. Trimming and splitting both decode, test with the same
 * predicate and encode again.
 */
#include "agents/text.h"

#include "common/utf8.h"

namespace quenderly::agents {

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        // The zero-width space U+200B lies just past this range and counts as text.
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trim(std::string_view text)
{
    auto const code_points = utf8::decode(text);
    std::u32string_view view = code_points;
    while (!view.empty() && is_white_space(view.front()))
        view.remove_prefix(1);
    while (!view.empty() && is_white_space(view.back()))
        view.remove_suffix(1);
    return utf8::encode(view);
}

std::vector<std::string> split_at_white_space(std::string_view text)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (char32_t c : utf8::decode(text)) {
        if (!is_white_space(c)) {
            utf8::append(piece, c);
        } else if (!piece.empty()) {
            pieces.push_back(std::move(piece));
            // A moved-from string has no specified content, so it is cleared before the next
            // piece.
            piece.clear();
        }
    }
    if (!piece.empty())
        pieces.push_back(std::move(piece));
    return pieces;
}

} // namespace quenderly::agents
