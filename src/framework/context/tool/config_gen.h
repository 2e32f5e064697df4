#pragma once

#include <filesystem>
#include <string>

namespace quenderly::context_gen {

struct ConfigOptions {
    std::filesystem::path app_config;  // holds app.json, capabilities/, permissions/, icons/
    std::filesystem::path cpp;         // the generated configuration and access table
    std::string update_platform;       // this build's entry in the update feed ("linux-x86_64")
};

// Turns app.json, the permission manifests and the capability files into the generated
// configuration, updater settings, window icon and command access table.
void generate_config(ConfigOptions const& options);

} // namespace quenderly::context_gen
