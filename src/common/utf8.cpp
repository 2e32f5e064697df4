#include "common/utf8.h"

namespace quenderly::utf8 {

std::u32string decode(std::string_view input)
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

} // namespace quenderly::utf8
