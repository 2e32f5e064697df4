// Helpers shared by the URL module's translation units. Nothing outside src/url includes this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/utf8.h"
#include "url/url.h"

namespace quenderly::url::detail {

using utf8::replacement_character;

constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alphanumeric(char32_t c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_ascii_hex_digit(char32_t c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char32_t to_ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

using utf8::append;
using utf8::decode;
using utf8::encode;

// The percent-encode sets, each a superset of the one before it (except SpecialQuery, which
// extends Query only).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };
enum class SpaceAsPlus { No, Yes };

// Appends code_point as UTF-8, percent-encoding each byte when the code point is in the set.
void append_percent_encoded(std::string& output, char32_t code_point, EncodeSet set);
// Percent-encodes the bytes of UTF-8 text; bytes of non-ASCII code points are always encoded.
std::string percent_encode(std::string_view input, EncodeSet set, SpaceAsPlus space_as_plus = SpaceAsPlus::No);

enum class IsOpaque { No, Yes };

// The host parser. input is UTF-8, not yet percent-decoded.
Result<Host> parse_host(std::string_view input, IsOpaque is_opaque);

} // namespace quenderly::url::detail
