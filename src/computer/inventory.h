// The JSON form in which the computer link hands the agent tools on.
#pragma once

#include <map>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/agents.h"

namespace quenderly::computer {

enum class WithPaths { No, Yes };

// One entry per tool, in the given order: {connected, harness, installed, path?, version}.
// `connected` is true only for an installed tool that connected maps to true; `path` is there
// only with paths asked for and the tool found; `version` is null when none was found.
nlohmann::json inventory(std::span<agents::Harness const> tools, std::map<std::string, bool> const& connected,
    WithPaths with_paths);

} // namespace quenderly::computer
