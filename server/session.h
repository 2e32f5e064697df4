// The session cookie: unpadded Base64url of a JSON payload, ".", and unpadded Base64url of an
// HMAC-SHA256 over the encoded payload with the server's secret. The payload is readable by
// anyone holding the cookie (the shell reads "dk" from it); only the server can make one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenderly::server {

// The "__Host-" prefix binds the cookie to this host: browsers take it only with Secure, Path=/ and
// no Domain, so a sibling host under the shared service domain cannot plant one of its own.
inline constexpr std::string_view session_cookie_name = "__Host-vantrel_session";

struct SessionClaims {
    std::string id;                        // the session's row in the database ("sid")
    std::int64_t user_id = 0;              // "uid"
    std::int64_t expires_at = 0;           // Unix seconds ("exp")
    std::optional<std::string> device_key; // "dk": the device key the desktop exchange proved
};

std::string encode_session(SessionClaims const& claims, std::string_view secret);
// None when the MAC does not match or the payload is not the expected JSON. Expiry is the
// caller's check, against its own clock.
std::optional<SessionClaims> decode_session(std::string_view value, std::string_view secret);

// The values of every cookie named `name` in a Cookie header, in order.
std::vector<std::string_view> cookie_values(std::string_view cookie_header, std::string_view name);

std::string set_session_cookie(std::string_view value, std::int64_t max_age_seconds);
std::string clear_session_cookie();

} // namespace quenderly::server
