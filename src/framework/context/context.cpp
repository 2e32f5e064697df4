// The public API over the application's own generated tables.
#include "framework/context/context.h"

#include <fmt/format.h>

#include "framework/context/access.h"
#include "framework/context/content.h"
#include "framework/context/generated.h"

namespace quenderly::framework::context {

// The same table backs every content function here, so a key taken from an entry can be passed
// straight to lookup.
std::span<Entry const> entries()
{
    return detail::content_table().entries;
}

std::optional<std::string> lookup(std::string_view key)
{
    return detail::lookup(detail::content_table(), key);
}

std::optional<Served> serve_app_origin(std::string_view request_path, PolicySources const& extra, Fallback fallback)
{
    // Uses the same configured policy as page_csp, so a served HTML page carries what page_csp
    // returns for its key and the same extra sources.
    return detail::serve(detail::content_table(), detail::generated_config().csp, request_path, extra, fallback);
}

std::vector<std::string> script_hashes_for(std::string_view html_key)
{
    return detail::script_hashes_for(detail::content_table(), html_key);
}

std::string page_csp(std::string_view html_key, PolicySources const& extra)
{
    return detail::page_csp(detail::content_table(), detail::generated_config().csp, html_key, extra);
}

bool allows(std::string_view command, Caller const& caller)
{
    // Binds the decision to the application's own table; a command listed under neither denied nor
    // allowed is refused.
    return detail::allows(detail::access_table(), command, caller);
}

std::string refusal(std::string_view command)
{
    return fmt::format("{} not allowed by the command access table", command);
}

// Builds a fresh Context from the generated configuration on each call, so a caller that changes
// its result does not affect a later one.
Context build()
{
    auto const& config = detail::generated_config();
    Context context;
    // The explicit std::string conversions copy the text into the package data. Designated
    // initialisers must follow the declaration order of the fields, so reordering the struct means
    // reordering these lines. authors is left empty.
    context.package = {
        .name = std::string(config.product_name),
        .version = std::string(config.version),
        .authors = {},
        .description = std::string(config.description),
        .package_name = std::string(config.package_name),
    };
    context.identifier = config.identifier;
    context.app_scheme = config.app_scheme;
    context.csp = config.csp;
    context.updater = {
        .endpoints = { config.updater_endpoints.begin(), config.updater_endpoints.end() },
        .pubkey = std::string(config.updater_pubkey),
        .require_signed_version = config.updater_require_signed_version,
        .allow_downgrades = config.updater_allow_downgrades,
    };
    context.bundle_icons = { config.bundle_icons.begin(), config.bundle_icons.end() };
    context.default_window_icon = config.default_window_icon;
    return context;
}

} // namespace quenderly::framework::context
