// UTF-8 in both directions. Decoding never fails: each maximal invalid subpart becomes one
// U+FFFD, the way browsers decode. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quenderly::utf8 {

inline constexpr char32_t replacement_character = 0xFFFD;

std::u32string decode(std::string_view input);
void append(std::string& output, char32_t code_point);
std::string encode(std::u32string_view input);

// The bytes as valid UTF-8: unchanged when they are, invalid subparts replaced when not.
std::string lossy(std::string_view bytes);

} // namespace quenderly::utf8
