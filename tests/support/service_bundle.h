// A resource folder holding the computer service's seven files: the machine's node as the
// runtime (a symbolic link), the stand-in service as the main script, the other five empty.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace quenderly::testing {

// The seven files below "computer", in the order they are checked.
inline std::vector<std::string> const& service_files()
{
    static std::vector<std::string> const files {
        "node/bin/node",
        "service/src/main.mjs",
        "harness-runner/src/server.mjs",
        "adapters/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js",
        "adapters/node_modules/@anthropic-ai/claude-agent-sdk/sdk.mjs",
        "adapters/node_modules/@agentclientprotocol/codex-acp/dist/index.js",
        "adapters/node_modules/pi-acp/dist/index.js",
    };
    return files;
}

inline void make_service_bundle(std::filesystem::path const& resources)
{
    auto root = resources / "computer";
    for (auto const& file : service_files())
        write_file(root / file, "");
    std::filesystem::remove(root / service_files()[0]);
    std::filesystem::create_symlink("/usr/bin/node", root / service_files()[0]);
    std::filesystem::copy_file(std::filesystem::path(QUENDERLY_SOURCE_DIR) / "tests/support/stand_in_service.mjs",
        root / service_files()[1], std::filesystem::copy_options::overwrite_existing);
}

} // namespace quenderly::testing
