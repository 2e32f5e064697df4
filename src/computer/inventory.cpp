/*
 * Turns detected tools into a JSON array without touching any state; the link request passes an
 * empty map, so there each tool shows as not connected.
 */
#include "computer/inventory.h"

namespace quenderly::computer {

nlohmann::json inventory(std::span<agents::Harness const> tools, std::map<std::string, bool> const& connected,
    WithPaths with_paths)
{
    auto entries = nlohmann::json::array();
    for (auto const& tool : tools) {
        // find rather than operator[], since the map is const and a missing id must read as false.
        auto const entry = connected.find(tool.id);
        nlohmann::json item {
            { "connected", tool.installed() && entry != connected.end() && entry->second },
            { "harness", tool.id },
            { "installed", tool.installed() },
            { "version", tool.version ? nlohmann::json(*tool.version) : nlohmann::json(nullptr) },
        };
        if (with_paths == WithPaths::Yes && tool.path)
            item["path"] = *tool.path;
        entries.push_back(std::move(item));
    }
    return entries;
}

} // namespace quenderly::computer
