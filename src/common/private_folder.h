// Folders only this user may enter: the program's data, configuration and cache folders and the
// key store. Other users of the same computer must not read the session's cookies or the device key.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace quenderly::files {

// Creates the folder and every missing one on the way with mode 0700. The folder itself must be a
// real folder (not a symbolic link) owned by this user; when group or others have any access to it,
// it is made 0700. Folders on the way that exist already are left as they are. Errors are
// ErrorCode::Io, with a sentence naming the folder.
Result<void> make_private_folder(std::filesystem::path const& folder);

} // namespace quenderly::files
