/*
 * Writes a list of TarEntry values as a tar archive with libarchive, into a memory buffer that is
 * then cut to the length used. Entries go in exactly as listed, with no check of their paths,
 * order or duplicates here, so that tests can build archives an unpacker has to refuse. A
 * libarchive error on opening or on a header becomes an exception.
 */
#include "archive_writer.h"

#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quenderly::testing {

std::string write_archive(std::vector<TarEntry> const& entries, Compression compression)
{
    auto* writer = archive_write_new();
    if (compression == Compression::Gzip)
        archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // Keeps libarchive from padding the last block of the output to the full block size.
    archive_write_set_bytes_in_last_block(writer, 1);
    // libarchive writes straight into this buffer and can't enlarge it, so an archive must fit in
    // 8 MiB, and the string must not be resized until the writer is closed.
    std::string out(8 * 1024 * 1024, '\0');
    std::size_t used = 0;
    if (archive_write_open_memory(writer, out.data(), out.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer));
    for (auto const& item : entries) {
        auto* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        switch (item.type) {
        case TarEntry::Type::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarEntry::Type::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // A tar header comes before the data and states its length, and libarchive takes no
            // more data than the size set here.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
            break;
        case TarEntry::Type::Link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.data.c_str());
            break;
        case TarEntry::Type::HardLink:
            // A hard link is a regular file entry that names an earlier path; it carries no data,
            // so no size is set.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.data.c_str());
            break;
        case TarEntry::Type::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        case TarEntry::Type::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        // Anything other than ARCHIVE_OK throws, mere warnings included, so a test never runs on
        // an entry that was altered to fit.
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(writer));
        if (item.type == TarEntry::Type::File && !item.data.empty())
            archive_write_data(writer, item.data.data(), item.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and of the gzip stream, so the used count is final only
    // after this.
    archive_write_close(writer);
    archive_write_free(writer);
    out.resize(used);
    return out;
}

} // namespace quenderly::testing
