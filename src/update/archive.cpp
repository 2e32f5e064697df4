/*
 * Unpacks a gzip-compressed tar held in memory into an open folder, one entry at a time. unpack()
 * reads each header, splits the path and runs the layout, limit and kind checks before Unpacker
 * creates the folder, link or file. Unpacker carries the running byte total and the folders' modes
 * from entry to entry. finish_folders() has to come after the last entry, because folders stay at
 * their working mode until then.
 */
#include "update/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diag.h"
#include "seal/seal.h"

namespace quenderly::update {

namespace {

struct ArchiveFree {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<struct archive, ArchiveFree>;

// Owns one file descriptor and closes it when destroyed; -1 stands for none. Moving leaves the
// source at -1, so a descriptor has one owner and is closed once.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

tl::unexpected<Error> refuse(std::string_view message)
{
    return fail(ErrorCode::Refused, std::string(message));
}

tl::unexpected<Error> reader_error(struct archive* reader)
{
    // libarchive gives a null pointer when it has recorded no error text, hence the fallback.
    auto const* text = archive_error_string(reader);
    return fail(ErrorCode::Invalid, text ? text : "The update archive could not be read.");
}

tl::unexpected<Error> system_error(std::string_view path, int error)
{
    return fail(ErrorCode::Io, fmt::format("{}: {}", diag::escaped(path), std::strerror(error)));
}

bool has_app_extension(std::string_view name)
{
    // The size test turns away a bare ".app", which has no name before the extension.
    return name.size() > 4 && name.ends_with(".app");
}

// An entry's path as the layout rules see it: the first component as stored, then the
// further components without empty ones and ".".
struct EntryPath {
    std::string first;
    std::vector<std::string> rest;
};

// "Foo.app//Contents/./Info.plist" gives first "Foo.app" and rest {"Contents", "Info.plist"}. A
// leading slash leaves first empty and a leading "./" makes it ".", both of which check_layout()
// refuses. ".." is kept in rest so that the same check can see it.
EntryPath split(std::string_view path)
{
    EntryPath out;
    auto const slash = path.find('/');
    out.first = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    while (!path.empty()) {
        auto const end = path.find('/');
        auto const part = path.substr(0, end);
        if (!part.empty() && part != ".")
            out.rest.emplace_back(part);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    }
    return out;
}

// The layout tests, in the order that decides which message an archive gets.
Result<void> check_layout(EntryPath const& path, bool is_folder, std::string const& app_name)
{
    if (path.first.empty() || path.first == "." || path.first == "..")
        return refuse(invalid_path_message);
    if (!has_app_extension(path.first))
        return refuse(one_bundle_message);
    // app_name is empty until the first entry has passed its path checks, so that entry picks the
    // bundle and later ones must match it exactly.
    if (!app_name.empty() && path.first != app_name)
        return refuse(one_bundle_message);
    if (std::ranges::find(path.rest, "..") != path.rest.end())
        return refuse(one_bundle_message);
    // The bundle itself must be a folder. This also ensures that a link has a component after the
    // bundle's name, which place() counts on when it cuts the link's folder out of `parts`.
    if (path.rest.empty() && !is_folder)
        return refuse(one_bundle_message);
    return {};
}

// Bounds what unpacking, sealing and removing a tree cost, whatever the archive holds.
Result<void> check_path_limits(std::string_view raw, EntryPath const& path, UnpackLimits const& limits)
{
    // The bundle's name counts as a level: "Foo.app/Contents/MacOS" has depth 3. The byte limit
    // below measures the raw path, including the empty and "." components that split() drops.
    if (1 + path.rest.size() > limits.depth)
        return fail(ErrorCode::Refused,
            fmt::format("The update archive holds a path more than {} levels deep.", limits.depth));
    if (raw.size() > limits.path_bytes)
        return fail(ErrorCode::Refused,
            fmt::format("The update archive holds a path longer than {} bytes.", limits.path_bytes));
    return {};
}

Result<void> check_kind_and_mode(struct archive_entry* entry, std::string const& shown)
{
    // libarchive keeps a hard link's target apart from the file type, so the type test below would
    // not be enough to catch one.
    if (archive_entry_hardlink(entry))
        return fail(ErrorCode::Refused, fmt::format("The update archive holds a hard link: {}", shown));
    auto const type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return fail(ErrorCode::Refused,
            fmt::format("The update archive holds an entry that is not a folder, a file or a link: {}", shown));
    auto const mode = archive_entry_perm(entry);
    // Links are exempt because their stored mode is commonly 0777 and is not applied here. For the
    // rest, 0755 passes, while 0775 fails on the group write bit and 4755 on setuid.
    if (type != AE_IFLNK && (mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)))
        return fail(ErrorCode::Refused, fmt::format("The update archive holds an entry with unsafe permissions: {}", shown));
    return {};
}

// Opens (making it when missing) the folder at components [0, count) below root, never
// following a link: a link where a folder should be means an entry would be written through it.
Result<Fd> open_folder(int root, std::vector<std::string> const& parts, std::size_t count)
{
    // A duplicate, so that closing `current` leaves the caller's root open. With a count of 0 it
    // is the result itself, the parent of the bundle's own folder.
    Fd current(::dup(root));
    if (current.get() < 0)
        return system_error(".", errno);
    for (std::size_t i = 0; i < count; ++i) {
        auto const& name = parts[i];
        int fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST means something appeared since the failed open; the second open then decides
            // whether it is a real folder.
            if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                return system_error(name, errno);
            fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
            return refuse(invalid_path_message);
        if (fd < 0)
            return system_error(name, errno);
        current = Fd(fd);
    }
    return current;
}

// Places entries that have passed the checks and holds what they share. It owns neither the reader
// nor the root descriptor, so both must outlive it.
struct Unpacker {
    struct archive* reader;
    int root;
    UnpackLimits limits;
    // Bytes charged so far. It never exceeds limits.bytes, which keeps `limits.bytes - bytes` from
    // wrapping around.
    std::uint64_t bytes { 0 };
    // Path components and final mode of each folder entry. Folders made only as parents are not
    // listed and keep the mode they were created with.
    std::vector<std::pair<std::vector<std::string>, mode_t>> folders;

    Result<void> write_file(int folder, std::string const& name, struct archive_entry* entry, std::string const& shown)
    {
        // Turns away an oversized file by its declared size before creating it. With a limit of
        // 1000 and 900 already charged, 101 bytes are refused and 100 fit.
        if (archive_entry_size_is_set(entry) && std::uint64_t(archive_entry_size(entry)) > limits.bytes - bytes)
            return too_large();
        // O_EXCL makes a second entry for the same path fail with EEXIST instead of overwriting
        // the first.
        Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0)
            return errno == EEXIST ? refuse(invalid_path_message) : system_error(shown, errno);
        void const* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        std::uint64_t end = 0;
        while (true) {
            auto const read = archive_read_data_block(reader, &block, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read < ARCHIVE_WARN)
                return reader_error(reader);
            // Blocks of a sparse file can leave gaps, so the highest end offset counts, not the
            // sum of the sizes: 512 bytes at offset 4096 give 4608.
            end = std::max(end, std::uint64_t(offset) + size);
            if (end > limits.bytes - bytes)
                return too_large();
            for (std::size_t done = 0; done < size;) {
                // pwrite puts the block at its own offset, leaving gaps as holes, and may write
                // less than asked, so `done` moves both the source and the offset.
                auto const written = ::pwrite(file.get(), static_cast<char const*>(block) + done, size - done,
                    offset + static_cast<la_int64_t>(done));
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return system_error(shown, errno);
                done += static_cast<std::size_t>(written);
            }
        }
        // A hole at the end of a sparse file may yield no block to write, so the file is set to
        // its declared size, which is also what gets charged.
        if (archive_entry_size_is_set(entry)) {
            end = std::uint64_t(archive_entry_size(entry));
            if (::ftruncate(file.get(), static_cast<off_t>(end)) != 0)
                return system_error(shown, errno);
        }
        bytes += end;
        // The mode given to openat is narrowed by the umask; fchmod sets the archive's bits
        // exactly.
        if (::fchmod(file.get(), archive_entry_perm(entry)) != 0)
            return system_error(shown, errno);
        return {};
    }

    tl::unexpected<Error> too_large() const
    {
        return fail(ErrorCode::Refused, fmt::format("The update archive unpacks to more than {} bytes.", limits.bytes));
    }

    Result<void> place(struct archive_entry* entry, std::vector<std::string> const& parts, std::string const& shown)
    {
        // Missing parents are made here, so an archive may list a file before its folder.
        auto parent = open_folder(root, parts, parts.size() - 1);
        if (!parent)
            return tl::unexpected(parent.error());
        auto const& name = parts.back();
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
            if (::mkdirat(parent->get(), name.c_str(), 0700) != 0) {
                struct stat info {};
                // A folder made earlier for an entry inside it is fine; anything else there is not.
                if (errno != EEXIST || ::fstatat(parent->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0
                    || !S_ISDIR(info.st_mode))
                    return errno == EEXIST ? refuse(invalid_path_message) : system_error(shown, errno);
            }
            // Its own bits are set last, so a read-only folder can still be filled.
            folders.emplace_back(parts, archive_entry_perm(entry));
            return {};
        }
        case AE_IFLNK: {
            // The link's folder inside the bundle, without the bundle's name and the link's own:
            // {"Contents"} for "Foo.app/Contents/Current".
            std::vector<std::string> folder(parts.begin() + 1, parts.end() - 1);
            auto const* target = archive_entry_symlink(entry);
            // Without the finished tree, links are judged by their text; the seal check of the
            // unpacked bundle then walks the real folders.
            if (!target || !seal::link_stays_inside(folder, target, [](auto const&) { return true; }))
                return refuse(invalid_path_message);
            if (::symlinkat(target, parent->get(), name.c_str()) != 0)
                return errno == EEXIST ? refuse(invalid_path_message) : system_error(shown, errno);
            return {};
        }
        default:
            return write_file(parent->get(), name, entry, shown);
        }
    }

    Result<void> finish_folders()
    {
        // Deepest first, so a folder's bits never stop its children from being changed.
        std::ranges::sort(folders, [](auto const& a, auto const& b) { return a.first.size() > b.first.size(); });
        // "Foo.app/Contents" with two components gets its bits before "Foo.app" with one. Each
        // folder is reopened by walking down from root, and a parent already set to a mode without
        // search permission could block that walk.
        for (auto const& [parts, mode] : folders) {
            auto folder = open_folder(root, parts, parts.size());
            if (!folder)
                return tl::unexpected(folder.error());
            if (::fchmod(folder->get(), mode) != 0)
                return system_error(parts.back(), errno);
        }
        return {};
    }
};

} // namespace

Result<std::string> unpack(std::string_view archive, int into, UnpackLimits limits)
{
    Reader reader(archive_read_new());
    if (!reader)
        return fail(ErrorCode::Internal, "The archive reader could not be created.");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // The reader works on the caller's bytes in place, so `archive` must stay valid until the last
    // entry is read.
    if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
        return reader_error(reader.get());

    Unpacker unpacker { reader.get(), into, limits, 0, {} };
    std::string app_name;
    std::uint64_t entries = 0;
    struct archive_entry* entry = nullptr;
    while (true) {
        auto const next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF)
            break;
        // A header read with a mere warning is still used; the codes below ARCHIVE_WARN mean the
        // entry or the whole archive failed.
        if (next < ARCHIVE_WARN)
            return reader_error(reader.get());
        // The reader also takes plain tar; only gzip-compressed tar is an update archive.
        if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
            return fail(ErrorCode::Invalid, "The update archive is not gzip-compressed.");
        if (++entries > limits.entries)
            return fail(ErrorCode::Refused, fmt::format("The update archive has more than {} entries.", limits.entries));
        auto const* raw = archive_entry_pathname(entry);
        if (!raw)
            return refuse(invalid_path_message);
        auto const path = split(raw);
        if (auto layout = check_layout(path, archive_entry_filetype(entry) == AE_IFDIR, app_name); !layout)
            return tl::unexpected(layout.error());
        if (auto within = check_path_limits(raw, path, limits); !within)
            return tl::unexpected(within.error());
        if (app_name.empty())
            app_name = path.first;
        auto const shown = diag::escaped(raw);
        // Comes before place(), so an entry refused for its kind or mode does not leave newly made
        // parent folders behind.
        if (auto safe = check_kind_and_mode(entry, shown); !safe)
            return tl::unexpected(safe.error());
        std::vector<std::string> parts { path.first };
        parts.insert(parts.end(), path.rest.begin(), path.rest.end());
        if (auto placed = unpacker.place(entry, parts, shown); !placed)
            return tl::unexpected(placed.error());
    }
    // Still empty only when the archive had no entries, since the first one either set the name or
    // ended the run.
    if (app_name.empty())
        return refuse(no_app_message);
    if (auto finished = unpacker.finish_folders(); !finished)
        return tl::unexpected(finished.error());
    return app_name;
}

} // namespace quenderly::update
