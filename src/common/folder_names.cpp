/*
 * Lists a folder that is already open, through a directory stream on a duplicate of its
 * descriptor, so that closing the stream leaves the caller's one open.
 */
#include "common/folder_names.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace quenderly::files {

std::optional<std::vector<std::string>> folder_names(int folder)
{
    // A directory stream owns its descriptor: it gets a copy.
    int const copy = ::dup(folder);
    if (copy < 0)
        return std::nullopt;
    struct CloseDir {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(copy));
    if (!dir) {
        // A failed fdopendir does not take the descriptor, so it is closed by hand; close may
        // change errno, hence the copy.
        int const error = errno;
        ::close(copy);
        errno = error;
        return std::nullopt;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, zeroed first, tells them
    // apart.
    errno = 0;
    while (auto const* entry = ::readdir(dir.get())) {
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    if (errno != 0)
        return std::nullopt;
    return names;
}

} // namespace quenderly::files
