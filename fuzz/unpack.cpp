// The update archive unpacker, each input in a fresh folder beside a file of its own. Whatever
// the archive, nothing changes beside the folder, the folder holds at most one "<name>.app"
// folder, and no descriptor stays open. An archive that unpacks leaves exactly its bundle, within
// the limits and without unsafe bits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <app_config/app_config.h>

#include "update/archive.h"

namespace {

namespace fs = std::filesystem;
using namespace quenderly;

constexpr update::UnpackLimits limits { app_config::unpacked_limit_bytes, app_config::unpacked_limit_entries,
    app_config::unpacked_limit_depth, app_config::unpacked_limit_path_bytes };
constexpr std::string_view beside_text = "the file beside the folder";

[[noreturn]] void fault(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The run's own temporary folder, gone when the run ends.
struct Base {
    fs::path path;

    Base()
    {
        std::string name = (fs::temp_directory_path() / "quenderly-fuzz-unpack-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            fault("no temporary folder");
        // mkdtemp writes the chosen name over the X's in place, so the path is taken only after it
        // succeeds.
        path = name;
    }
    ~Base() { fs::remove_all(path); }
};

fs::path const& base()
{
    // Made on the first call and shared by all inputs after it; each input works in a "box" below
    // it.
    static Base const made;
    return made.path;
}

std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string read_text(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// The lowest free descriptor: a descriptor left open takes it.
int lowest_free_descriptor()
{
    // open gives the lowest free number, so equal answers before and after the unpacking mean that
    // no lower number was taken meanwhile. If 5 was free and a descriptor stayed open on it, the
    // second answer would be 6 or higher.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

void check_bundle(fs::path const& app)
{
    std::uint64_t bytes = 0;
    auto const check_mode = [](fs::path const& path) {
        // lstat looks at a link itself, so a link's target is neither checked nor counted.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            fault("cannot stat " + path.string());
        if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)))
            fault("unpacked with unsafe bits: " + path.string());
        if (!S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
            fault("unpacked something that is not a folder, a file or a link: " + path.string());
        // Only regular files add to the total; folders and links count as 0 bytes.
        return S_ISREG(info.st_mode) ? std::uint64_t(info.st_size) : 0;
    };
    // The iterator below yields what is inside the folder but not the folder itself, so that is
    // checked separately.
    check_mode(app);
    for (auto const& entry : fs::recursive_directory_iterator(app))
        bytes += check_mode(entry.path());
    if (bytes > limits.bytes)
        fault("unpacked " + std::to_string(bytes) + " bytes, past the limit");
}

// Root may remove read-only folders, but others may run this.
void remove_tree(fs::path const& folder)
{
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The iterator enters a folder only when it advances, after the body has run, so the
    // permissions added here are in place before that folder is opened.
    for (auto const& entry : fs::recursive_directory_iterator(folder, ignored)) {
        // is_directory follows links. Without the second test, a link to a folder would have the
        // permissions of its target changed, which may lie outside this tree.
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // Unlike the calls above, this one throws on failure, so a box that cannot be removed stops
    // the run instead of leaking into the next input.
    fs::remove_all(folder);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view archive(reinterpret_cast<char const*>(data), size);
    auto const box = base() / "box";
    auto const folder = box / "into";
    auto const beside = box / "beside";
    fs::create_directories(folder);
    // The temporary stream is flushed and closed at the end of this statement, so the text is in
    // the file before the unpacker runs.
    std::ofstream(beside, std::ios::binary) << beside_text;

    // Taken before the folder is opened and compared after it is closed, so our own descriptor
    // does not count.
    auto const free_before = lowest_free_descriptor();
    int into = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto const name = update::unpack(archive, into, limits);
    ::close(into);
    if (lowest_free_descriptor() != free_before)
        fault("the unpacker left a descriptor open");

    // The exact set of names catches a neighbour added, removed or renamed, and the text catches a
    // write into the existing one.
    if (names_in(box) != std::set<std::string> { "beside", "into" } || read_text(beside) != beside_text)
        fault("the unpacker changed what is beside its folder");
    // These checks also hold for an archive that was refused: it may leave nothing or one bundle
    // folder, even a partly filled one.
    auto const left = names_in(folder);
    if (left.size() > 1)
        fault("the unpacker left more than one thing in its folder");
    for (auto const& entry : left) {
        if (!entry.ends_with(".app") || fs::is_symlink(folder / entry) || !fs::is_directory(folder / entry))
            fault("the unpacker left \"" + entry + "\", which is not a bundle's folder");
    }
    if (name) {
        // After a success the folder must hold exactly the returned name, so an empty folder,
        // allowed after a failure, is a fault here.
        if (left != std::set<std::string> { *name })
            fault("an archive unpacked as \"" + *name + "\" left something else");
        check_bundle(folder / *name);
    }
    // The next input uses the same paths, and create_directories accepts folders that already
    // exist, so leftovers would be taken for that input's output.
    remove_tree(box);
    return 0;
}
