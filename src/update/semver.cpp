/*
 * Parses semantic versions strictly and orders them by precedence. parse cuts the text from the
 * back, first the build part, then the pre-release, until three plain numbers remain; one bad
 * piece rejects the whole text. The comparison relies on that strictness, because pre-release
 * numbers reach it without leading zeros.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace quenderly::update {

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Refuses leading zeros, so "0" is a number but "01" is not, and values that do not fit 64 bits,
// for which from_chars returns an error.
std::optional<std::uint64_t> number(std::string_view text)
{
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Keeps empty parts, so "1..2" gives three and an empty text gives one; the callers' checks then
// refuse them. The parts point into text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto const dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifiers(std::string const& a, std::string const& b)
{
    bool const a_numeric = is_digits(a);
    bool const b_numeric = is_digits(b);
    // Without leading zeros the longer number is the larger one, and equal lengths compare digit
    // by digit: 9 is below 10 by length, 10 below 12 by text. No conversion is needed.
    if (a_numeric && b_numeric)
        return a.size() != b.size() ? a.size() <=> b.size() : a <=> b;
    // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

} // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text)
{
    // The build part goes first because it may contain a "-" itself: in 1.0.0+a-b the dash starts
    // no pre-release. It is checked but not stored, so it plays no part in the order.
    auto const plus = text.find('+');
    if (plus != std::string_view::npos) {
        for (auto part : split_dots(text.substr(plus + 1)))
            if (!is_identifier(part))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    // The first dash ends the core; later ones belong to the identifiers, as in 1.0.0-rc-1.
    auto const dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (auto part : split_dots(text.substr(dash + 1))) {
            if (!is_identifier(part) || (is_digits(part) && !number(part)))
                return std::nullopt;
            version.prerelease.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto const core = split_dots(text);
    if (core.size() != 3)
        return std::nullopt;
    auto const major = number(core[0]);
    auto const minor = number(core[1]);
    auto const patch = number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering SemanticVersion::operator<=>(SemanticVersion const& other) const
{
    if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0)
        return c;
    // A release ranks above its pre-releases.
    if (prerelease.empty() != other.prerelease.empty())
        return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < prerelease.size() && i < other.prerelease.size(); ++i)
        if (auto c = compare_identifiers(prerelease[i], other.prerelease[i]); c != 0)
            return c;
    // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha is below
    // 1.0.0-alpha.1.
    return prerelease.size() <=> other.prerelease.size();
}

} // namespace quenderly::update
