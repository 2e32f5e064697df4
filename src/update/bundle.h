// Internal: the seal test of a downloaded update and the swap that installs it. Both read the
// running bundle's requirement with its own seal tool, unpack the archive beside a scratch
// folder of their own and have the tool verify the unpacked bundle against that requirement.
// Blocking; on the calling thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace quenderly::update {

inline constexpr std::string_view seal_tool_name = "quenderly-seal";

// Succeeds when archive holds one bundle sealed like the running one at bundle. Works in a new
// folder under the system's temporary folder, removed before it returns, whatever the outcome.
Result<void> verify_bundle(std::filesystem::path const& bundle, std::string_view archive);

// Verifies archive as verify_bundle does, but in a new 0700 folder beside the bundle; then
// flushes the new tree to disk, swaps it with the bundle in one exchange, flushes the parent
// folder and removes the old tree. Until the exchange nothing at the bundle's path changes; a
// file system that cannot exchange fails the install. Once swapped, the update is installed: a
// parent that cannot be flushed is only a warning on standard error.
Result<void> install_bundle(std::filesystem::path const& bundle, std::string_view archive);

} // namespace quenderly::update
