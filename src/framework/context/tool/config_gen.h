#pragma once

#include <filesystem>

namespace quenderly::context_gen {

struct ConfigOptions {
    std::filesystem::path app_config;  // holds app.json, capabilities/, permissions/, icons/
    std::filesystem::path cpp;         // the generated configuration and access table
};

// Turns app.json, the permission manifests and the capability files into the generated
// configuration, updater settings, window icon and command access table.
void generate_config(ConfigOptions const& options);

} // namespace quenderly::context_gen
