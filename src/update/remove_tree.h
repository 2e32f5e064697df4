// Internal: removing a folder of the update's own with everything in it, however deep it goes.
#pragma once

#include <filesystem>

namespace quenderly::update {

// Removes folder and everything below it, whatever permission bits its folders carry, never
// following a link. Holds two descriptors at most and opens folders relative to one another,
// so neither the open-file limit nor the length of a path stops it. Stops, leaving the rest,
// when a folder cannot be opened or emptied, or when one was moved while it went. Blocking.
void remove_tree(std::filesystem::path const& folder);

} // namespace quenderly::update
