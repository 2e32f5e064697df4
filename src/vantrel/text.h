// Internal to the bridge: the few ASCII rules that headers and cookies share.
#pragma once

#include <algorithm>
#include <string_view>

namespace quenderly::vantrel {

inline char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Bytes 32 to 126 and tab: what a cookie or a content type may hold here.
inline bool is_visible_ascii(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return (c >= 32 && c <= 126) || c == '\t'; });
}

// Without the spaces and tabs at both ends.
inline std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace quenderly::vantrel
