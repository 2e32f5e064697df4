// The generated context: everything the application knows about itself before it reads a
// file at run time. The content table and the access table live beside it (content.h,
// access.h) as immutable data; build() assembles the rest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quenderly::framework::context {

struct PackageInfo {
    std::string name;          // "Quenderly"
    std::string version;       // a semantic version
    std::string authors;       // empty
    std::string description;
    std::string package_name;  // "quenderly-shell", also the word that begins our diagnostics
};

struct UpdaterConfig {
    // URL templates; the updater replaces "{{current_version}}" with the running version.
    std::vector<std::string> endpoints;
    // Standard Base64 of a minisign public-key file (both of its lines).
    std::string pubkey;
    bool require_signed_version { false };
    bool allow_downgrades { false };
};

inline constexpr std::uint32_t window_icon_side = 32;

struct Context {
    PackageInfo package;
    std::string identifier;  // bundle identifier; names the configuration directory
    std::string app_scheme;  // the app origin is "<app_scheme>://localhost"
    std::string csp;         // the built-in pages' policy before hashes are added
    UpdaterConfig updater;
    std::vector<std::string> bundle_icons;  // paths relative to app_config/, in order
    // The first bundle icon decoded at build time: window_icon_side squared RGBA pixels
    // (4096 bytes), rows top to bottom, in static storage.
    std::span<std::uint8_t const> default_window_icon;
};

// Assembles the context; called once at start-up, from any thread. Cannot fail but through a
// programming error in the generated data, which aborts.
Context build();

} // namespace quenderly::framework::context
