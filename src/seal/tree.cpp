/*
 * Turns a bundle's folder into a sorted list of entries, or into an error for the first broken
 * rule it meets. scan() opens the bundle and hands it to walk(), which keeps a stack of open
 * folders and calls visit() for each name; visit() checks, hashes and records the entry in the
 * shared Walk. Entries are opened relative to their parent's descriptor, not by full path. Link
 * targets are judged last, because that needs the complete set of folders.
 */
#include "seal/tree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diag.h"
#include "common/folder_names.h"
#include "common/utf8.h"
#include "seal/seal.h"

namespace quenderly::seal::detail {

namespace {

// Owns one descriptor, with -1 for none, so the result of a failed open can be wrapped first and
// tested afterwards.
struct Fd {
    int fd { -1 };
    explicit Fd(int value)
        : fd(value)
    {
    }
    // The source is left at -1. Otherwise its destructor would close a descriptor still in use,
    // for example when the vector of levels in walk() grows.
    Fd(Fd&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {
    }
    Fd& operator=(Fd&&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

tl::unexpected<Error> refuse(std::string const& path, std::string_view why)
{
    return fail(ErrorCode::Refused, fmt::format("{}: {}", diag::escaped(path), why));
}

// For failed system calls, where refuse() is for broken rules. The number is passed in because
// building the message may change errno.
tl::unexpected<Error> system_error(std::string const& path, int error)
{
    return fail(ErrorCode::Io, fmt::format("{}: {}", diag::escaped(path), std::strerror(error)));
}

// Applied to the bundle, its folders and its files: 0755 passes, 0775 is refused for the group's
// write bit and 04755 for setuid.
Result<void> check_bits(std::string const& path, mode_t mode)
{
    if (mode & (S_ISUID | S_ISGID | S_ISVTX))
        return refuse(path, "has a setuid, setgid or sticky bit");
    if (mode & (S_IWGRP | S_IWOTH))
        return refuse(path, "is writable by group or others");
    return {};
}

// Reads from the descriptor's current position, so it needs one freshly opened. An empty file ends
// the loop at once and gets the digest of no bytes.
Result<std::string> sha256_of(int fd, std::string const& path)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return fail(ErrorCode::Crypto, "SHA-256 is not available");
    std::vector<char> buffer(1 << 20);
    while (true) {
        auto const got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return system_error(path, errno);
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    // Two lower-case digits for each byte, so 10 becomes "0a" and the 32 bytes give 64 characters.
    // Seals compare this as text, so case and padding matter.
    std::string hex;
    for (unsigned i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Result<std::vector<std::string>> names_in(int folder, std::string const& path)
{
    auto names = files::folder_names(folder);
    if (!names)
        return system_error(path, errno);
    // Sorting makes the walk, and with it the error reported first, independent of the order in
    // which the file system lists names.
    std::ranges::sort(*names);
    return *std::move(names);
}

// What visit() gathers. The set holds real folders only, never links, with "" for the bundle
// itself, which is also what path_of() gives for no components.
struct Walk {
    std::vector<Entry> entries;
    std::set<std::string> folders { "" };
};

std::string joined(std::string const& prefix, std::string const& name)
{
    return prefix.empty() ? name : prefix + "/" + name;
}

// One entry of a folder: recorded, and for a folder opened to be walked next.
Result<std::optional<Fd>> visit(int folder, std::string const& name, std::string const& path, Walk& out)
{
    // The path goes into JSON, which has to be UTF-8. A name that lossy() would alter could not be
    // written there unchanged.
    if (utf8::lossy(name) != name)
        return refuse(path, "has a name that is not UTF-8 text");
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return system_error(path, errno);
    Entry entry { .path = path, .kind = Kind::File, .mode = info.st_mode & 07777u, .sha256 = {}, .target = {} };
    if (S_ISLNK(info.st_mode)) {
        entry.kind = Kind::Link;
        entry.mode = 0;
        // One byte more than the reported size. readlinkat() cuts off silently, so a full buffer
        // is the only sign of a longer target: for a size of 5, a length of 6 means the link
        // changed.
        std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
        auto const length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (length < 0)
            return system_error(path, errno);
        if (static_cast<std::size_t>(length) >= target.size())
            return refuse(path, "changed while it was read");
        target.resize(static_cast<std::size_t>(length));
        entry.target = std::move(target);
        out.entries.push_back(std::move(entry));
        return std::nullopt;
    }
    // Links have returned by now, so their own permission bits are never judged. Pipes and devices
    // are refused before the open below, which could block on them.
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        return refuse(path, "is not a folder, a file or a link");
    if (auto bits = check_bits(path, info.st_mode); !bits)
        return tl::unexpected(bits.error());
    // Another name for the file, perhaps outside the bundle, could change its contents. Folders
    // are exempt because their link count can include their subfolders.
    if (S_ISREG(info.st_mode) && info.st_nlink != 1)
        return refuse(path, "is a file with more than one hard link");

    int const flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(info.st_mode) ? O_DIRECTORY : 0);
    Fd opened(::openat(folder, name.c_str(), flags));
    struct stat again {};
    if (opened.fd < 0 || ::fstat(opened.fd, &again) != 0)
        return system_error(path, errno);
    // The name may have been replaced between fstatat() and openat(). Device and inode together
    // show that the opened object is the one whose type and bits were checked.
    if (again.st_ino != info.st_ino || again.st_dev != info.st_dev)
        return refuse(path, "changed while it was read");
    // A folder goes back open, so that walk() lists this very object instead of looking its name
    // up again.
    if (S_ISDIR(info.st_mode)) {
        entry.kind = Kind::Folder;
        out.folders.insert(path);
        out.entries.push_back(std::move(entry));
        return std::optional<Fd>(std::move(opened));
    }
    auto digest = sha256_of(opened.fd, path);
    if (!digest)
        return tl::unexpected(digest.error());
    entry.sha256 = std::move(*digest);
    out.entries.push_back(std::move(entry));
    return std::nullopt;
}

// Walks the tree depth first with a stack of its own, so a deep tree costs neither the stack
// nor more than one descriptor per level up to the bound.
Result<void> walk(Fd root, Walk& out)
{
    struct Level {
        Fd folder;
        std::string prefix;
        std::vector<std::string> names;
        std::size_t next { 0 };
    };
    std::vector<Level> levels;
    auto names = names_in(root.fd, ".");
    if (!names)
        return tl::unexpected(names.error());
    levels.push_back({ std::move(root), "", std::move(*names) });
    while (!levels.empty()) {
        // This reference and name below point into the stack, so neither may be used after the
        // push_back() at the end of the loop.
        auto& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            continue;
        }
        auto const& name = level.names[level.next++];
        // Only the bundle's own level has an empty prefix, so a folder of the same name further
        // down is sealed like any other.
        if (level.prefix.empty() && name == seal_folder)
            continue;
        auto path = joined(level.prefix, name);
        // The stack's size is the entry's depth: 1 for an entry directly in the bundle. A folder
        // at depth 256 is still accepted, but anything inside it is refused.
        if (levels.size() > max_depth)
            return refuse(path, fmt::format("lies more than {} levels below the bundle", max_depth));
        auto folder = visit(level.folder.fd, name, path, out);
        if (!folder)
            return tl::unexpected(folder.error());
        if (!*folder)
            continue;
        auto inner = names_in((*folder)->fd, path);
        if (!inner)
            return tl::unexpected(inner.error());
        levels.push_back({ std::move(**folder), std::move(path), std::move(*inner) });
    }
    return {};
}

std::vector<std::string> components(std::string const& path)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size() && !path.empty()) {
        auto const end = path.find('/', start);
        // Without a further "/", end - start is a huge count that substr() cuts to the rest: "a/b"
        // gives a, then b. An empty path gives no components.
        out.push_back(path.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::string path_of(std::vector<std::string> const& parts)
{
    std::string out;
    for (auto const& part : parts)
        out = joined(out, part);
    return out;
}

} // namespace

// These words are written into the manifest, so renaming one makes existing seals fail.
char const* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Folder:
        return "folder";
    case Kind::File:
        return "file";
    case Kind::Link:
        return "link";
    }
    return "";
}

Result<std::vector<Entry>> scan(std::filesystem::path const& bundle)
{
    Fd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (root.fd < 0 || ::fstat(root.fd, &info) != 0)
        return system_error(bundle.string(), errno);
    // The bundle itself gets no entry, so visit() never sees its bits and they are checked here.
    if (auto bits = check_bits(bundle.string(), info.st_mode); !bits)
        return tl::unexpected(bits.error());
    // The walk's order is not yet the manifest's: it gives a, a/b, a.txt, but "." sorts before
    // "/", so byte order is a, a.txt, a/b.
    Walk walked;
    if (auto done = walk(std::move(root), walked); !done)
        return tl::unexpected(done.error());
    // Entries come folder by folder; the manifest lists them in plain byte order of the path.
    std::ranges::sort(walked.entries, {}, &Entry::path);
    // Done after the walk because a link can come before the folder it passes through, as with a
    // link a to b/c. The seal folder is not in the set, so a target that passes through it is
    // refused.
    for (auto const& entry : walked.entries) {
        if (entry.kind != Kind::Link)
            continue;
        // A target is relative to the folder that holds the link, so the link's own name comes
        // off: lib/x with target "../bin/y" starts from lib, and bin has to be a real folder.
        auto folder = components(entry.path);
        folder.pop_back();
        auto const inside = link_stays_inside(folder, entry.target,
            [&](std::vector<std::string> const& parts) { return walked.folders.contains(path_of(parts)); });
        if (!inside)
            return refuse(entry.path, "is a link that is absolute or leads outside the bundle");
    }
    return std::move(walked.entries);
}

} // namespace quenderly::seal::detail
