// Set-Cookie values as a user agent reads them (RFC 6265): the name, the value and the
// attributes, with cookie dates. No percent-decoding. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/window.h"

namespace quenderly::vantrel {

struct SetCookie {
    std::string name;
    std::string value;
    // The Domain attribute's value without its leading dots, lower-cased; none without one.
    std::optional<std::string> domain;
    // The Path attribute when it is an absolute path; none otherwise (the default path applies).
    std::optional<std::string> path;
    // Seconds since the epoch, from Max-Age (which wins) or Expires; none: a session cookie. A
    // Max-Age of zero or less gives the earliest time, which removes the cookie.
    std::optional<std::int64_t> expires;
    bool secure { false };
    bool http_only { false };
    framework::SameSite same_site { framework::SameSite::Unset };
};

// None when the value holds no cookie (no "=" before the first ";", or an empty name).
std::optional<SetCookie> parse_set_cookie(std::string_view text, std::int64_t now);

// A cookie date in seconds since the epoch, or none when it is not one.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

} // namespace quenderly::vantrel
