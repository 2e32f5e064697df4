// Internal: unpacking an update archive (gzip-compressed tar) into a folder, held to one
// application bundle at the top and to what a sealed bundle may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quenderly::update {

struct UnpackLimits {
    std::uint64_t bytes;    // total size of the files
    std::uint64_t entries;
    std::size_t depth;       // path components of an entry, the bundle's name included
    std::size_t path_bytes;  // an entry's path as stored
};

inline constexpr std::string_view invalid_path_message = "Invalid update archive path.";
inline constexpr std::string_view one_bundle_message = "The update archive must contain only one app bundle.";
inline constexpr std::string_view no_app_message = "The update archive contains no app.";

// Unpacks archive, entry by entry in archive order, into the open folder `into`, creating
// everything relative to open folders without following links and never over an existing
// entry. Returns the bundle's name. Refuses entry paths outside one "<name>.app" folder, links
// that are absolute or lead out of the bundle, writes through a link, hard links, devices,
// pipes and sockets, setuid, setgid and sticky bits and modes writable by group or others, and
// archives past the limits, each entry's path before anything of it is made. What was unpacked
// before a failure stays for the caller to remove.
Result<std::string> unpack(std::string_view archive, int into, UnpackLimits limits);

} // namespace quenderly::update
