// Small update archives written in memory with libarchive, for the unpacking and install tests.
#pragma once

#include <string>
#include <vector>

namespace quenderly::testing {

struct TarEntry {
    enum class Type { Folder, File, Link, HardLink, Fifo, CharDevice };
    std::string path;
    Type type { Type::File };
    unsigned mode { 0644 };
    std::string data {};  // a file's content, a link's target
};

enum class Compression { Gzip, None };

// A pax tar archive of entries in the order given, gzip-compressed unless told.
std::string write_archive(std::vector<TarEntry> const& entries, Compression compression = Compression::Gzip);

} // namespace quenderly::testing
