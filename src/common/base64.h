// Base64 in the two alphabets the shell speaks: standard with padding, and URL-safe without.
// Bytes travel in std::string. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenderly::base64 {

// Standard alphabet ("+/"), padded with "=".
std::string encode(std::string_view bytes);
// URL-safe alphabet ("-_"), no padding.
std::string encode_url(std::string_view bytes);

// Strict decoders: no white space, no characters of the other alphabet, padding exactly as
// the alphabet has it; bits left over in the last character must be zero.
std::optional<std::string> decode(std::string_view text);
std::optional<std::string> decode_url(std::string_view text);

} // namespace quenderly::base64
