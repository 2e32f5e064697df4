// Internal: the shapes of the data that the build step generates (see tool/), and the
// functions over them that the public API binds to the application's own tables. Tests use
// the same functions with tables generated from fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context/access.h"
#include "framework/context/content.h"

namespace quenderly::framework::context::detail {

struct ScriptHash {
    std::string_view key;   // "/main.js"
    std::string_view hash;  // "'sha256-<base64>'"
};

// The hashes of one HTML page's inline scripts.
struct PageHashes {
    std::string_view key;
    std::span<std::string_view const> hashes;
};

struct ContentTable {
    std::span<Entry const> entries;              // ordered by key
    std::span<ScriptHash const> script_hashes;   // ordered by key
    std::span<PageHashes const> page_hashes;     // ordered by key
};

// A remote URL pattern of the shape "<scheme>://<host>", where the host may hold one "*"
// standing for any run of characters, dots included. Port, path, query and fragment are
// unrestricted.
struct RemotePattern {
    std::string_view text;
    std::string_view scheme;
    std::string_view host_prefix;  // the host before the "*", or the whole host
    std::string_view host_suffix;  // the host after the "*"
    bool host_has_wildcard;
};

struct Grant {
    Origin origin;
    RemotePattern const* remote;  // set exactly when origin is Remote
    std::span<std::string_view const> windows;   // glob patterns
    std::span<std::string_view const> webviews;  // glob patterns, tried first
};

struct CommandGrants {
    std::string_view command;
    std::span<Grant const> grants;
};

struct AccessTable {
    std::span<CommandGrants const> allowed;  // ordered by command
    std::span<CommandGrants const> denied;   // ordered by command
};

struct GeneratedConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view description;
    std::string_view package_name;
    std::string_view app_scheme;
    std::string_view csp;
    std::span<std::string_view const> updater_endpoints;
    std::string_view updater_pubkey;
    bool updater_require_signed_version;
    bool updater_allow_downgrades;
    std::span<std::string_view const> bundle_icons;
    std::span<std::uint8_t const, 32 * 32 * 4> default_window_icon;
};

// The application's own tables (generated from app_config/ and web/).
ContentTable const& content_table();
AccessTable const& access_table();
GeneratedConfig const& generated_config();

// The logic, over any table.
std::optional<std::string> decode(std::string_view stored);
Entry const* find(ContentTable const& table, std::string_view key);
std::optional<std::string> lookup(ContentTable const& table, std::string_view key);
std::vector<std::string> script_hashes_for(ContentTable const& table, std::string_view html_key);
std::string page_csp(ContentTable const& table, std::string_view policy, std::string_view html_key,
                     PolicySources const& extra);
std::optional<Served> serve(ContentTable const& table, std::string_view policy,
                            std::string_view request_path, PolicySources const& extra, Fallback fallback = Fallback::StartScreen);

bool glob_matches(std::string_view pattern, std::string_view text);
bool remote_matches(RemotePattern const& pattern, std::string_view url);
bool allows(AccessTable const& table, std::string_view command, Caller const& caller);

} // namespace quenderly::framework::context::detail
