// The bridge's rules without state: which URL a page's path names, which cookies a Vantrel may
// set, what an error answer looks like and which content types a page may see.
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "vantrel/cookie.h"
#include "vantrel/text.h"
#include "vantrel/vantrel.h"

namespace quenderly::vantrel {

namespace {

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Up to, not including, the last "/" of the target's path; "/" when that leaves nothing.
std::string default_path(url::URL const& target)
{
    auto const path = target.serialize_path();
    auto const last = path.rfind('/');
    if (last == std::string::npos || last == 0)
        return "/";
    return path.substr(0, last);
}

} // namespace

std::optional<url::URL> target(url::URL const& root, std::string_view path)
{
    if (!path.starts_with("/api/"))
        return std::nullopt;
    auto resolved = url::parse(path, &root);
    if (!resolved || !(resolved->origin() == root.origin()) || !resolved->serialize_path().starts_with("/api/"))
        return std::nullopt;
    return std::move(*resolved);
}

std::vector<framework::Cookie> sent_cookies(url::URL const& target, net::Headers const& headers)
{
    std::vector<framework::Cookie> accepted;
    auto const host = target.serialized_host();
    if (host.empty())
        return accepted;
    auto const now = now_seconds();
    for (auto const& [name, value] : headers) {
        if (!equals_ignoring_case(name, "set-cookie") || !is_visible_ascii(value))
            continue;
        auto parsed = parse_set_cookie(value, now);
        if (!parsed)
            continue;
        // A Domain attribute names this very host or the cookie is refused: a Vantrel never
        // sets cookies for its parent domain or another host through the chat.
        if (parsed->domain && *parsed->domain != host)
            continue;
        accepted.push_back(framework::Cookie {
            .name = std::move(parsed->name),
            .value = std::move(parsed->value),
            .domain = parsed->domain ? "." + host : host,
            .path = parsed->path.value_or(default_path(target)),
            .expires = parsed->expires,
            .secure = parsed->secure,
            .http_only = parsed->http_only,
            .same_site = parsed->same_site,
        });
    }
    return accepted;
}

framework::SchemeResponse failed(int status, std::string_view code)
{
    nlohmann::ordered_json body;
    body["error"] = code;
    body["message"] = "Quenderly couldn't reach your Vantrel just now.";
    return framework::SchemeResponse { status, {}, { { "content-type", "application/json" } }, body.dump() };
}

std::string data_type(std::string_view content_type)
{
    auto essence = std::string(trim(content_type.substr(0, content_type.find(';'))));
    for (auto& c : essence)
        c = ascii_lower(c);
    static constexpr std::array<std::string_view, 6> runnable { "text/html", "text/xml", "text/css", "application/xml",
        "application/wasm", "application/xhtml+xml" };
    if (std::ranges::find(runnable, essence) != runnable.end() || essence.find("javascript") != std::string::npos
        || essence.find("ecmascript") != std::string::npos)
        return "text/plain";
    return std::string(content_type);
}

} // namespace quenderly::vantrel
