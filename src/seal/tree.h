// Internal: the bundle's tree as the seal sees it, read without following any link.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace quenderly::seal::detail {

enum class Kind { Folder, File, Link };

struct Entry {
    std::string path;  // below the bundle, "/"-separated
    Kind kind { Kind::File };
    unsigned mode { 0 };  // permission bits; none for a link
    std::string sha256;   // hex, files only
    std::string target;   // links only
};

char const* kind_name(Kind kind);

// Every entry below bundle but the top-level seal folder, in byte order of their paths, after
// checking the rules of a sealed tree. The error names the first entry that breaks one.
Result<std::vector<Entry>> scan(std::filesystem::path const& bundle);

} // namespace quenderly::seal::detail
