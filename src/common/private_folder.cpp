/*
 * Creates a folder path step by step, then makes sure that the last folder is real, owned by this
 * user and closed to others. Creation passes over names that exist already, so a link, another
 * owner or wide permissions on the last folder come to light only in the second step.
 */
#include "common/private_folder.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quenderly::files {

namespace {

std::string system_error_text(int error)
{
    return std::generic_category().message(error);
}

// Looks at the folder through a descriptor, so that it cannot be swapped for a link between
// the check and the change of mode.
Result<void> tighten(std::filesystem::path const& folder)
{
    // O_NOFOLLOW concerns only the last component; links earlier in the path are followed.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once because lstat below may overwrite errno.
        int error = errno;
        // With O_DIRECTORY, a link says ENOTDIR rather than ELOOP.
        struct stat link {};
        if (error == ELOOP || (error == ENOTDIR && ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))
            return fail(ErrorCode::Io, fmt::format("{} is a symbolic link, not a folder", folder.string()));
        if (error == ENOTDIR)
            return fail(ErrorCode::Io, fmt::format("{} is not a folder", folder.string()));
        return fail(ErrorCode::Io, fmt::format("Can't open the folder {}: {}", folder.string(), system_error_text(error)));
    }
    struct stat info {};
    // Starts as success; from here each outcome goes through result, so that fd is closed before
    // returning.
    Result<void> result;
    // The mode is changed only when needed: 0755 & 077 is 055, so it becomes 0700, while 0500 &
    // 077 is 0 and stays.
    if (::fstat(fd, &info) != 0)
        result = fail(ErrorCode::Io, fmt::format("Can't read the folder {}: {}", folder.string(), system_error_text(errno)));
    else if (info.st_uid != ::geteuid())
        result = fail(ErrorCode::Io, fmt::format("The folder {} belongs to another user", folder.string()));
    else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
        result = fail(ErrorCode::Io, fmt::format("Can't make the folder {} private: {}", folder.string(), system_error_text(errno)));
    ::close(fd);
    return result;
}

} // namespace

Result<void> make_private_folder(std::filesystem::path const& folder)
{
    std::filesystem::path partial;
    // For /a/b, partial is /, then /a, then /a/b. EEXIST says only that the name is taken; a plain
    // file in last place is reported by tighten.
    for (auto const& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            int error = errno;
            return fail(ErrorCode::Io, fmt::format("Can't create the folder {}: {}", partial.string(), system_error_text(error)));
        }
    }
    return tighten(folder);
}

} // namespace quenderly::files
