// Chains of folders deeper than a path may be long or a process may hold descriptors: each made
// and removed one level at a time, relative to the level above.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenderly::testing {

// Makes depth folders named name, each in the one before, the first in top.
inline void make_chain(std::filesystem::path const& top, std::string const& name, std::size_t depth)
{
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; at >= 0 && i < depth; ++i) {
        int const below
            = ::mkdirat(at, name.c_str(), 0755) == 0 ? ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(at);
        at = below;
    }
    if (at < 0)
        throw std::runtime_error("could not make a chain of folders in " + top.string());
    ::close(at);
}

// Removes a chain that make_chain made, leaving top.
inline void remove_chain(std::filesystem::path const& top, std::string const& name, std::size_t depth)
{
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; at >= 0 && i + 1 < depth; ++i) {
        int const below = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = below;
    }
    for (std::size_t i = 0; at >= 0 && i < depth; ++i) {
        ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
        int const above = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = above;
    }
    if (at >= 0)
        ::close(at);
}

// Lowers the open-file limit while it lives.
class FileLimit {
public:
    explicit FileLimit(rlim_t descriptors)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_before);
        rlimit lowered = m_before;
        lowered.rlim_cur = descriptors;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_before); }
    FileLimit(FileLimit const&) = delete;
    FileLimit& operator=(FileLimit const&) = delete;

private:
    rlimit m_before {};
};

} // namespace quenderly::testing
