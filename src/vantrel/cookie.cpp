/*
 * Turns the text of a Set-Cookie header into a SetCookie, with its lifetime resolved to one
 * absolute time in seconds since 1970. The text is cut at semicolons: the first piece must be a
 * name=value pair, and the rest are attributes, where unknown names are ignored. Max-Age and
 * Expires are collected during the loop and combined only after it, because Max-Age wins whatever
 * their order. Dates go through a tolerant token scanner that accepts the fields in varying order
 * and then checks their ranges.
 */
#include "vantrel/cookie.h"

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "vantrel/text.h"

namespace quenderly::vantrel {

namespace {

// The latest time we store: the end of the year 9999, as a guard against overflowing sums.
constexpr std::int64_t latest_time = 253402300799;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Cookie dates are cut into tokens at these bytes.
bool is_date_delimiter(unsigned char c)
{
    // The colon, 0x3a, is left out on purpose of the ranges: it has to stay inside a token for
    // time_of to see "08:49:37" whole.
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60)
        || (c >= 0x7b && c <= 0x7e);
}

// 1 to max_digits digits at the start, followed by nothing or by a non-digit.
std::optional<int> leading_number(std::string_view token, std::size_t min_digits, std::size_t max_digits)
{
    std::size_t digits = 0;
    while (digits < token.size() && is_digit(token[digits]))
        ++digits;
    // All leading digits are counted before the limit is applied, so "1994" with a maximum of 2 is
    // refused rather than read as 19. With the limits used here, at most 4, the int cannot
    // overflow.
    if (digits < min_digits || digits > max_digits)
        return std::nullopt;
    int number = 0;
    for (std::size_t i = 0; i < digits; ++i)
        number = number * 10 + (token[i] - '0');
    return number;
}

struct Time {
    int hour, minute, second;
};

// hh:mm:ss, each one or two digits, then nothing or a non-digit and anything.
std::optional<Time> time_of(std::string_view token)
{
    std::array<int, 3> fields {};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t digits = 0;
        // Counting stops at three digits, which is already enough to know that the field is too
        // long.
        while (digits < token.size() && digits < 3 && is_digit(token[digits]))
            ++digits;
        if (digits < 1 || digits > 2)
            return std::nullopt;
        fields[i] = leading_number(token, 1, 2).value_or(0);
        token.remove_prefix(digits);
        if (i < 2) {
            if (token.empty() || token.front() != ':')
                return std::nullopt;
            token.remove_prefix(1);
        }
    }
    // Only the shape has been checked: "99:99:99" gets through, and parse_cookie_date rejects it
    // by range.
    return Time { fields[0], fields[1], fields[2] };
}

std::optional<int> month_of(std::string_view token)
{
    static constexpr std::array<std::string_view, 12> months { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug",
        "sep", "oct", "nov", "dec" };
    if (token.size() < 3)
        return std::nullopt;
    for (std::size_t i = 0; i < months.size(); ++i) {
        // Only the first three letters count, so "November" and "nov" both give 11.
        if (equals_ignoring_case(token.substr(0, 3), months[i]))
            return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, int month, int day)
{
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. The adjustment for negative years makes the division
    // round down instead of towards zero.
    std::int64_t const era = (year >= 0 ? year : year - 399) / 400;
    auto const year_of_era = year - era * 400;
    // The 153/5 step gives the days before a month counted from March. For 1 January the month
    // index is 10, so (1530 + 2) / 5 = 306 days have passed since 1 March.
    auto const day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    auto const day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the count for 1970-01-01 itself: era 4 gives 584388 and the day of the era is
    // 135080, so that date comes out as 0.
    return era * 146097 + day_of_era - 719468;
}

bool is_leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    static constexpr std::array<int, 12> days { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // The month must be 1 to 12, as month_of delivers it; anything else would index outside the
    // table.
    return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Max-Age: an optional "-" and digits; none for anything else.
std::optional<std::int64_t> max_age_of(std::string_view value)
{
    if (value.empty() || !(is_digit(value.front()) || value.front() == '-'))
        return std::nullopt;
    bool const negative = value.front() == '-';
    auto digits = negative ? value.substr(1) : value;
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (!is_digit(c))
            return std::nullopt;
    }
    // The digits after a minus sign do not matter, since every value up to zero means expired.
    // Even "-0" gives -1.
    if (negative)
        return -1;
    std::int64_t seconds = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // A number too large for 64 bits is still a valid, very long lifetime, so it saturates here
    // and the caller caps it.
    if (error == std::errc::result_out_of_range)
        return std::numeric_limits<std::int64_t>::max();
    return seconds;
}

framework::SameSite same_site_of(std::string_view value)
{
    if (equals_ignoring_case(value, "none"))
        return framework::SameSite::None;
    if (equals_ignoring_case(value, "lax"))
        return framework::SameSite::Lax;
    if (equals_ignoring_case(value, "strict"))
        return framework::SameSite::Strict;
    // An unknown value gives Unset, which also replaces a valid SameSite given earlier in the same
    // header.
    return framework::SameSite::Unset;
}

} // namespace

std::optional<std::int64_t> parse_cookie_date(std::string_view text)
{
    std::optional<Time> time;
    std::optional<int> day;
    std::optional<int> month;
    std::optional<int> year;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_date_delimiter(static_cast<unsigned char>(text[at])))
            ++at;
        auto const start = at;
        while (at < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[at])))
            ++at;
        auto const token = text.substr(start, at - start);
        if (token.empty())
            continue;
        // Each token goes to the first field that is still empty and accepts it. In "Sun, 06 Nov
        // 1994 08:49:37 GMT" the words "Sun" and "GMT" match nothing and are dropped, and the
        // result is 784111777. The order matters: day is tried before year, so in "06-Nov-94" the
        // 06 becomes the day and 94 is left for the year.
        if (!time && (time = time_of(token)))
            continue;
        if (!day && (day = leading_number(token, 1, 2)))
            continue;
        if (!month && (month = month_of(token)))
            continue;
        if (!year)
            year = leading_number(token, 2, 4);
    }
    if (!time || !day || !month || !year)
        return std::nullopt;
    // Short years are widened before the range check: 94 becomes 1994 and 37 becomes 2037. Other
    // years below 1601 are then refused.
    if (*year >= 70 && *year <= 99)
        *year += 1900;
    else if (*year >= 0 && *year <= 69)
        *year += 2000;
    // The month needs no check, but the day depends on month and year: 29 February passes in 2024
    // and fails in 2023.
    if (*year < 1601 || *day < 1 || *day > days_in_month(*year, *month) || time->hour > 23 || time->minute > 59
        || time->second > 59)
        return std::nullopt;
    return days_from_civil(*year, *month, *day) * 86400 + time->hour * 3600 + time->minute * 60 + time->second;
}

std::optional<SetCookie> parse_set_cookie(std::string_view text, std::int64_t now)
{
    auto const first_semicolon = text.find(';');
    auto const pair = text.substr(0, first_semicolon);
    // The search is limited to the first piece, so an '=' in an attribute cannot stand in for a
    // missing one here. Later equals signs stay in the value: "a=b=c" has the value "b=c".
    auto const equals = pair.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    SetCookie cookie;
    cookie.name = trim(pair.substr(0, equals));
    cookie.value = trim(pair.substr(equals + 1));
    if (cookie.name.empty())
        return std::nullopt;

    std::optional<std::int64_t> max_age;
    std::optional<std::int64_t> expires;
    auto attributes = first_semicolon == std::string_view::npos ? std::string_view {} : text.substr(first_semicolon + 1);
    // Each attribute replaces an earlier one of the same name.
    while (!attributes.empty()) {
        auto const end = attributes.find(';');
        auto const attribute = attributes.substr(0, end);
        attributes = end == std::string_view::npos ? std::string_view {} : attributes.substr(end + 1);
        auto const attribute_equals = attribute.find('=');
        auto const name = trim(attribute.substr(0, attribute_equals));
        auto const value = attribute_equals == std::string_view::npos ? std::string_view {} : trim(attribute.substr(attribute_equals + 1));
        if (equals_ignoring_case(name, "expires")) {
            // A date that cannot be read leaves an earlier valid Expires in force; Max-Age below
            // works the same way.
            if (auto date = parse_cookie_date(value))
                expires = date;
        } else if (equals_ignoring_case(name, "max-age")) {
            if (auto seconds = max_age_of(value))
                max_age = seconds;
        } else if (equals_ignoring_case(name, "domain")) {
            auto domain = value;
            while (domain.starts_with('.'))
                domain.remove_prefix(1);
            // An empty Domain says nothing: the cookie stays host-only.
            if (domain.empty())
                continue;
            std::string lowered;
            for (char c : domain)
                lowered += ascii_lower(c);
            cookie.domain = std::move(lowered);
        } else if (equals_ignoring_case(name, "path")) {
            // Unlike a bad date, a path without a leading slash clears the one set before it, so
            // the last Path attribute decides.
            if (value.starts_with('/'))
                cookie.path = std::string(value);
            else
                cookie.path.reset();
        } else if (equals_ignoring_case(name, "secure")) {
            // The name alone is enough; a value is ignored, so "Secure=false" also turns it on.
            // HttpOnly behaves the same.
            cookie.secure = true;
        } else if (equals_ignoring_case(name, "httponly")) {
            cookie.http_only = true;
        } else if (equals_ignoring_case(name, "samesite")) {
            cookie.same_site = same_site_of(value);
        }
    }
    if (max_age) {
        // Zero or less means delete now, expressed as an expiry time of 1970.
        if (*max_age <= 0)
            cookie.expires = 0;
        else
            cookie.expires = *max_age >= latest_time - now ? latest_time : now + *max_age;
    } else if (expires) {
        cookie.expires = std::min(*expires, latest_time);
    }
    return cookie;
}

} // namespace quenderly::vantrel
