/*
 * Splits URIs with GLib and derives from the parts the origin string used to compare pages, with
 * scheme and host in lower case.
 */
#include "framework/detail/uri.h"

#include <memory>

#include <glib.h>

namespace quenderly::framework::detail {

namespace {

int default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    // No real port equals -1, so origin_of keeps a port written for another scheme.
    return -1;
}

} // namespace

std::optional<UriParts> split_uri(std::string_view uri)
{
    // g_uri_parse needs a terminated string, which a string_view does not promise.
    std::string text(uri);
    std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(
        g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr),
        &g_uri_unref);
    if (!parsed)
        return std::nullopt;
    UriParts parts;
    std::unique_ptr<char, decltype(&g_free)> scheme(g_ascii_strdown(g_uri_get_scheme(parsed.get()), -1), &g_free);
    parts.scheme = scheme.get();
    if (char const* host = g_uri_get_host(parsed.get())) {
        std::unique_ptr<char, decltype(&g_free)> lower(g_ascii_strdown(host, -1), &g_free);
        parts.host = lower.get();
    }
    parts.port = g_uri_get_port(parsed.get());
    parts.path = g_uri_get_path(parsed.get());
    return parts;
}

std::string origin_of(std::string_view uri)
{
    auto parts = split_uri(uri);
    if (!parts || parts->host.empty())
        return "null";
    std::string origin = parts->scheme + "://";
    // GLib returns an IPv6 host without its brackets, so a colon in the host means they must be
    // put back.
    if (parts->host.find(':') != std::string::npos)
        origin += "[" + parts->host + "]";
    else
        origin += parts->host;
    if (parts->port != -1 && parts->port != default_port(parts->scheme))
        origin += ":" + std::to_string(parts->port);
    return origin;
}

} // namespace quenderly::framework::detail
