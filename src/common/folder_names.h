// The names in an open folder, read without closing or moving the caller's descriptor.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenderly::files {

// Every entry's name but "." and "..", in the order the file system gives them; nullopt, with
// errno set, when the folder cannot be read.
std::optional<std::vector<std::string>> folder_names(int folder);

} // namespace quenderly::files
