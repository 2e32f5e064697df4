/*
 * Decides what text may enter a request's head and reads header fields back from a response. Name
 * comparisons, in the framing check as in both response lookups, go through
 * equals_ignoring_ascii_case(), which folds A to Z and leaves other bytes as they are.
 */
#include <algorithm>
#include <array>
#include <charconv>

#include "net/header_rules.h"
#include "net/http_client.h"

namespace quenderly::net {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool is_token(std::string_view text)
{
    constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || symbols.find(c) != std::string_view::npos;
    });
}

bool is_safe_header_value(std::string_view value)
{
    // The length is given because a plain literal would end at the NUL and leave it out of the
    // search.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_framing_header(std::string_view name)
{
    constexpr std::array<std::string_view, 3> framing { "host", "content-length", "transfer-encoding" };
    return std::ranges::any_of(framing, [&](std::string_view f) { return equals_ignoring_ascii_case(name, f); });
}

std::optional<std::size_t> content_length(std::string_view value)
{
    std::size_t length = 0;
    auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be digits that fit: "12" gives 12, while "", "+12", "12 " and an
    // overflowing number give nothing.
    if (error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return length;
}

std::optional<std::string> Response::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        // The first match wins; headers_named() collects repeated fields in the order they are
        // stored.
        if (equals_ignoring_ascii_case(key, name))
            return value;
    }
    return std::nullopt;
}

std::vector<std::string> Response::headers_named(std::string_view name) const
{
    std::vector<std::string> values;
    for (auto const& [key, value] : headers) {
        if (equals_ignoring_ascii_case(key, name))
            values.push_back(value);
    }
    return values;
}

} // namespace quenderly::net
