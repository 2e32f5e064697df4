// The access decision over any access table.
#include <algorithm>

#include <fmt/format.h>

#include "framework/context/generated.h"
#include "url/url.h"

namespace quenderly::framework::context::detail {

namespace {

std::span<Grant const> grants_of(std::span<CommandGrants const> map, std::string_view command)
{
    // Binary search: the map must be sorted by command, or existing entries could be missed. An
    // unknown command gives an empty span, which matches no caller.
    auto const found = std::ranges::lower_bound(map, command, {}, &CommandGrants::command);
    if (found == map.end() || found->command != command)
        return {};
    return found->grants;
}

bool context_matches(Grant const& grant, Caller const& caller)
{
    if (grant.origin != caller.origin)
        return false;
    // The pattern is dereferenced just for Remote grants, so each of those must carry one.
    return grant.origin == Origin::Local || remote_matches(*grant.remote, caller.url);
}

bool any_matches(std::span<std::string_view const> patterns, std::string_view label)
{
    return std::ranges::any_of(patterns, [&](std::string_view pattern) { return glob_matches(pattern, label); });
}

bool applies(std::span<Grant const> grants, Caller const& caller)
{
    // One grant has to satisfy both conditions itself: the page's origin, and a label match on
    // either the webview or its window.
    return std::ranges::any_of(grants, [&](Grant const& grant) {
        return context_matches(grant, caller)
            && (any_matches(grant.webviews, caller.webview_label) || any_matches(grant.windows, caller.window_label));
    });
}

} // namespace

// "*" stands for any run of characters; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text)
{
    auto const star = pattern.find('*');
    if (star == std::string_view::npos)
        return pattern == text;
    if (!text.starts_with(pattern.substr(0, star)))
        return false;
    auto const rest = pattern.substr(star + 1);
    // Tries each length for the star, including zero, and matches the rest recursively. With
    // "ma*n" and "main", the rest "n" fails against "in" at 2 and matches at 3.
    for (auto at = star; at <= text.size(); ++at)
        if (glob_matches(rest, text.substr(at)))
            return true;
    return false;
}

bool remote_matches(RemotePattern const& pattern, std::string_view url)
{
    auto const parsed = url::parse(url);
    if (!parsed || parsed->scheme() != pattern.scheme)
        return false;
    auto const host = parsed->serialized_host();
    if (!pattern.host_has_wildcard)
        return host == pattern.host_prefix;
    // The length test keeps prefix and suffix from sharing characters: with "a." and ".b", the
    // host "a.b" is refused because 3 is less than 4.
    return host.size() >= pattern.host_prefix.size() + pattern.host_suffix.size()
        && host.starts_with(pattern.host_prefix) && host.ends_with(pattern.host_suffix);
}

bool allows(AccessTable const& table, std::string_view command, Caller const& caller)
{
    // Denials are checked first, so a matching denial wins over any grant.
    if (applies(grants_of(table.denied, command), caller))
        return false;
    return applies(grants_of(table.allowed, command), caller);
}

} // namespace quenderly::framework::context::detail
