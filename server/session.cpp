/*
 * Signs a session's claims into a cookie value, checks such a value, and reads and writes the
 * headers that carry it. encode_session and decode_session mirror each other: the MAC covers the
 * encoded payload text, so decoding compares it before it decodes or parses the payload.
 * cookie_values lists the candidates in a request's Cookie header, ready for decode_session.
 * Nothing is kept between calls; the caller passes the secret, and a different one makes earlier
 * cookies fail.
 */
#include "server/session.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "server/crypto.h"

namespace quenderly::server {

std::string encode_session(SessionClaims const& claims, std::string_view secret)
{
    nlohmann::json payload = { { "sid", claims.id }, { "uid", claims.user_id }, { "exp", claims.expires_at } };
    // "dk" is left out, not written as null, when there is no key; decode_session refuses a "dk"
    // that isn't a string.
    if (claims.device_key)
        payload["dk"] = *claims.device_key;
    auto encoded = base64::encode_url(payload.dump());
    return encoded + "." + base64::encode_url(crypto::hmac_sha256(secret, encoded));
}

std::optional<SessionClaims> decode_session(std::string_view value, std::string_view secret)
{
    auto dot = value.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    auto encoded = value.substr(0, dot);
    auto mac = base64::decode_url(value.substr(dot + 1));
    if (!mac || !crypto::equal_in_constant_time(*mac, crypto::hmac_sha256(secret, encoded)))
        return std::nullopt;
    auto bytes = base64::decode_url(encoded);
    if (!bytes)
        return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value, which fails the is_object
    // test.
    auto payload = nlohmann::json::parse(*bytes, nullptr, false);
    if (!payload.is_object())
        return std::nullopt;
    auto sid = payload.find("sid");
    auto uid = payload.find("uid");
    auto exp = payload.find("exp");
    if (sid == payload.end() || !sid->is_string() || uid == payload.end() || !uid->is_number_integer()
        || exp == payload.end() || !exp->is_number_integer())
        return std::nullopt;
    SessionClaims claims { sid->get<std::string>(), uid->get<std::int64_t>(), exp->get<std::int64_t>(), std::nullopt };
    if (auto dk = payload.find("dk"); dk != payload.end()) {
        if (!dk->is_string())
            return std::nullopt;
        claims.device_key = dk->get<std::string>();
    }
    return claims;
}

std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name)
{
    std::vector<std::string_view> values;
    while (!header.empty()) {
        auto end = header.find(';');
        auto pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view {} : header.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
            pair.remove_suffix(1);
        auto equals = pair.find('=');
        // The name must match exactly, case included. The value runs from the first "=", so
        // "b=x=y" gives "x=y" for "b". The views point into the header, which must outlive them.
        if (equals != std::string_view::npos && pair.substr(0, equals) == name)
            values.push_back(pair.substr(equals + 1));
    }
    return values;
}

std::string set_session_cookie(std::string_view value, std::int64_t max_age_seconds)
{
    return std::string(session_cookie_name) + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(max_age_seconds)
        + "; Secure; HttpOnly; SameSite=Lax";
}

std::string clear_session_cookie()
{
    // Name and Path must match set_session_cookie's, or the browser keeps the old cookie;
    // Max-Age=0 makes it expire at once.
    return std::string(session_cookie_name) + "=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax";
}

} // namespace quenderly::server
