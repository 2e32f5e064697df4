// Catches this process's standard error in a file for as long as it lives, so a test can wait
// for a line that another thread writes while the main loop runs.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "support/files.h"

namespace quenderly::testing {

class StandardErrorFile {
public:
    explicit StandardErrorFile(std::filesystem::path path)
        : m_path(std::move(path))
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        int caught = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(caught, STDERR_FILENO);
        ::close(caught);
    }
    StandardErrorFile(StandardErrorFile const&) = delete;
    StandardErrorFile& operator=(StandardErrorFile const&) = delete;
    ~StandardErrorFile()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }

    std::filesystem::path const& path() const { return m_path; }
    std::string text() const { return read_file(m_path); }

private:
    std::filesystem::path m_path;
    int m_saved { -1 };
};

} // namespace quenderly::testing
