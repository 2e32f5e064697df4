// Whole-file reads and writes for tests. A missing file reads as empty text; writing creates
// the missing folders and replaces what was there.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quenderly::testing {

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline void write_file(std::filesystem::path const& path, std::string const& contents)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// How many times needle occurs in the file, overlaps included.
inline std::size_t occurrences(std::filesystem::path const& path, std::string const& needle)
{
    std::size_t n = 0;
    auto all = read_file(path);
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace quenderly::testing
