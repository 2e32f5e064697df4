#include "update/remove_tree.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/folder_names.h"
#include "process/process.h"

namespace quenderly::update {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(Identity const&) const = default;
};

std::optional<Identity> identity_of(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return Identity { info.st_dev, info.st_ino };
}

// Opens a folder of the tree so that it can be read and emptied, whatever bits it came with.
process::Fd enter(int at, char const* name)
{
    process::Fd folder(::openat(at, name, folder_flags));
    if (!folder && errno == EACCES && ::fchmodat(at, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
        folder = process::Fd(::openat(at, name, folder_flags));
    if (folder)
        (void)::fchmod(folder.get(), S_IRWXU);  // a failure shows when it is emptied
    return folder;
}

// Removes every entry of the open folder but its folders, whose names it adds to folders.
// False when the folder cannot be read or an entry cannot be removed.
bool empty_but_folders(int folder, std::vector<std::string>& folders)
{
    auto names = files::folder_names(folder);
    if (!names)
        return false;
    for (auto& name : *names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            continue;
        if (errno != EISDIR)
            return false;
        folders.push_back(std::move(name));
    }
    return true;
}

} // namespace

void remove_tree(std::filesystem::path const& folder)
{
    // The folders entered, from the top down: each one's name in the folder above, that folder's
    // identity, and the folders in it still to remove. Names only: the descriptor of a folder is
    // closed once the walk goes below it and opened again, through "..", on the way back up.
    struct Level {
        std::string name;
        std::optional<Identity> above;
        std::vector<std::string> folders;
    };
    auto at = enter(AT_FDCWD, folder.c_str());
    if (!at)
        return;
    std::vector<Level> levels(1);
    if (!empty_but_folders(at.get(), levels.back().folders))
        return;
    while (true) {
        if (!levels.back().folders.empty()) {
            Level below { std::move(levels.back().folders.back()), identity_of(at.get()), {} };
            levels.back().folders.pop_back();
            auto inside = enter(at.get(), below.name.c_str());
            if (!inside || !below.above || !empty_but_folders(inside.get(), below.folders))
                return;
            at = std::move(inside);
            levels.push_back(std::move(below));
            continue;
        }
        if (levels.size() == 1)
            break;
        // ".." must lead back to the folder this one was entered from, or the tree was moved
        // meanwhile and the walk would go astray.
        process::Fd above(::openat(at.get(), "..", folder_flags));
        if (!above || identity_of(above.get()) != levels.back().above
            || ::unlinkat(above.get(), levels.back().name.c_str(), AT_REMOVEDIR) != 0)
            return;
        at = std::move(above);
        levels.pop_back();
    }
    at = process::Fd();
    ::rmdir(folder.c_str());
}

} // namespace quenderly::update
