// UTF-8, the percent-encode sets, percent-decoding and application/x-www-form-urlencoded.
#include <array>

#include "url/internal.h"
#include "url/url.h"

namespace quenderly::url {

using namespace detail;

namespace {

// Escapes are written in upper case, while hex_value reads both cases.
constexpr std::array<char, 16> upper_hex_digits = { '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B',
    'C', 'D', 'E', 'F' };

// Gives 0 to 15, or -1 for a byte that is not a hex digit, so test the sign before using the
// result. For 'c' it is 'c' - 'a' + 10 = 12.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool in_encode_set(char32_t c, EncodeSet set)
{
    // Controls, DEL and everything beyond ASCII belong to every set. A character outside the set
    // is therefore printable ASCII and fits in one char.
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    // From here on each set extends another one by recursion, so a character added to Query also
    // reaches SpecialQuery, Path, Userinfo, Component and FormUrlencoded.
    case EncodeSet::SpecialQuery:
        return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
        return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '='
            || c == '@' || (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
        // The range '$' to '&' takes in '%'. The smaller sets leave '%' alone, so escapes already
        // present in a path or query are not escaped twice.
        return in_encode_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::FormUrlencoded:
        return in_encode_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    return true;
}

void append_escaped_byte(std::string& output, unsigned char byte)
{
    output += '%';
    // High four bits first: 0x2F is written as "%2F".
    output += upper_hex_digits[byte >> 4];
    output += upper_hex_digits[byte & 0xF];
}

} // namespace

namespace detail {


// The set is tested once, on the whole code point; if it matches, each byte that append produces
// is escaped.
void append_percent_encoded(std::string& output, char32_t code_point, EncodeSet set)
{
    if (!in_encode_set(code_point, set)) {
        output += static_cast<char>(code_point);
        return;
    }
    std::string bytes;
    append(bytes, code_point);
    for (char byte : bytes)
        append_escaped_byte(output, static_cast<unsigned char>(byte));
}

std::string percent_encode(std::string_view input, EncodeSet set, SpaceAsPlus space_as_plus)
{
    std::string output;
    output.reserve(input.size());
    for (char byte : input) {
        auto const value = static_cast<unsigned char>(byte);
        // This test must come before the set test, because a set that contains the space would
        // turn it into "%20".
        if (space_as_plus == SpaceAsPlus::Yes && value == ' ')
            output += '+';
        else if (in_encode_set(value, set))
            append_escaped_byte(output, value);
        else
            output += byte;
    }
    return output;
}

} // namespace detail

std::string percent_decode(std::string_view input)
{
    std::string output;
    output.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Both digits must exist before they are read, so a cut-off "%4" at the end is copied as
        // plain text.
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
            output += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            // Skips the two digits. Decoded output is not scanned again: "%2541" becomes "%41",
            // not "A".
            i += 2;
        } else {
            output += input[i];
        }
    }
    return output;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input)
{
    auto const decode = [](std::string_view text) {
        // Plus signs are replaced before decoding, so an escaped "%2B" still comes out as a real
        // '+'.
        std::string plus_as_space(text);
        for (char& c : plus_as_space) {
            if (c == '+')
                c = ' ';
        }
        // UTF-8 is repaired only after decoding, when a character spread over several escapes is
        // whole again.
        return utf8::lossy(percent_decode(plus_as_space));
    };

    std::vector<std::pair<std::string, std::string>> pairs;
    while (!input.empty()) {
        auto const end = input.find('&');
        auto const sequence = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (sequence.empty())
            continue;
        // Only the first '=' separates: "a=b=c" gives "a" and "b=c", while "a" alone gives an
        // empty value.
        auto const equals = sequence.find('=');
        if (equals == std::string_view::npos)
            pairs.emplace_back(decode(sequence), std::string());
        else
            pairs.emplace_back(decode(sequence.substr(0, equals)), decode(sequence.substr(equals + 1)));
    }
    return pairs;
}

std::string serialize_form(std::span<std::pair<std::string, std::string> const> pairs)
{
    // Invalid UTF-8 in a name or value goes out as U+FFFD, as it would from a page.
    auto const encode = [](std::string_view text) {
        // The form set escapes '&', '=', '+' and '%', so the separators added below cannot be
        // confused with data.
        return percent_encode(utf8::lossy(text), EncodeSet::FormUrlencoded, SpaceAsPlus::Yes);
    };
    std::string output;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0)
            output += '&';
        output += encode(pairs[i].first);
        output += '=';
        output += encode(pairs[i].second);
    }
    return output;
}

} // namespace quenderly::url
