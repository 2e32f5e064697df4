// Writing a whole buffer to a file descriptor.
#pragma once

#include <cerrno>
#include <string_view>

#include <unistd.h>

namespace quenderly {

// Writes all of bytes to fd, going on after partial writes and interruptions. Answers false,
// with errno telling why, when a write fails. Any thread.
inline bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace quenderly
