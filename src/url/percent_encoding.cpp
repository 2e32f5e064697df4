// UTF-8, the percent-encode sets, percent-decoding and application/x-www-form-urlencoded.
#include <array>

#include "url/internal.h"
#include "url/url.h"

namespace quenderly::url {

using namespace detail;

namespace {

constexpr std::array<char, 16> upper_hex_digits = { '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B',
    'C', 'D', 'E', 'F' };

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
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
        return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '='
            || c == '@' || (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
        return in_encode_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::FormUrlencoded:
        return in_encode_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    return true;
}

void append_escaped_byte(std::string& output, unsigned char byte)
{
    output += '%';
    output += upper_hex_digits[byte >> 4];
    output += upper_hex_digits[byte & 0xF];
}

} // namespace

namespace detail {

std::u32string decode_utf8(std::string_view input)
{
    std::u32string output;
    output.reserve(input.size());
    std::size_t i = 0;
    while (i < input.size()) {
        auto const lead = static_cast<unsigned char>(input[i]);
        if (lead < 0x80) {
            output.push_back(lead);
            ++i;
            continue;
        }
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
            upper = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            output.push_back(replacement_character);
            ++i;
            continue;
        }
        ++i;
        std::size_t seen = 0;
        for (; seen < needed && i < input.size(); ++seen, ++i) {
            auto const byte = static_cast<unsigned char>(input[i]);
            if (byte < lower || byte > upper)
                break;
            lower = 0x80;
            upper = 0xBF;
            code_point = (code_point << 6) | (byte & 0x3F);
        }
        // An incomplete sequence becomes one replacement; the offending byte is read again.
        output.push_back(seen == needed ? code_point : replacement_character);
    }
    return output;
}

void append_utf8(std::string& output, char32_t code_point)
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

std::string encode_utf8(std::u32string_view input)
{
    std::string output;
    output.reserve(input.size());
    for (char32_t c : input)
        append_utf8(output, c);
    return output;
}

void append_percent_encoded(std::string& output, char32_t code_point, EncodeSet set)
{
    if (!in_encode_set(code_point, set)) {
        output += static_cast<char>(code_point);
        return;
    }
    std::string bytes;
    append_utf8(bytes, code_point);
    for (char byte : bytes)
        append_escaped_byte(output, static_cast<unsigned char>(byte));
}

std::string percent_encode(std::string_view input, EncodeSet set, SpaceAsPlus space_as_plus)
{
    std::string output;
    output.reserve(input.size());
    for (char byte : input) {
        auto const value = static_cast<unsigned char>(byte);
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
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
            output += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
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
        std::string plus_as_space(text);
        for (char& c : plus_as_space) {
            if (c == '+')
                c = ' ';
        }
        // Re-encoding the decoded code points turns invalid UTF-8 into U+FFFD.
        return encode_utf8(decode_utf8(percent_decode(plus_as_space)));
    };

    std::vector<std::pair<std::string, std::string>> pairs;
    while (!input.empty()) {
        auto const end = input.find('&');
        auto const sequence = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (sequence.empty())
            continue;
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
        return percent_encode(encode_utf8(decode_utf8(text)), EncodeSet::FormUrlencoded, SpaceAsPlus::Yes);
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
