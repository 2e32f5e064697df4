/*
 * Unpacks small archives made in memory and checks which ones unpack accepts, the error it gives
 * for the rest, and what ends up on disk. The helpers build TarEntry lists, write_archive turns
 * them into bytes, and Place supplies a new target folder with a sentinel file beside it to reveal
 * writes that escape. One table covers the shape and contents of the bundle; further tests cover
 * permission bits, the exact edge of the limits, and a very deep path that must be refused before
 * its folders are made.
 */
#include "update/archive.h"

#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_writer.h"
#include "support/files.h"
#include "support/temporary_folder.h"

namespace quenderly::update {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using Type = TarEntry::Type;

TarEntry folder(std::string path, unsigned mode = 0755)
{
    return { std::move(path), Type::Folder, mode };
}
TarEntry file(std::string path, std::string data = "x", unsigned mode = 0644)
{
    return { std::move(path), Type::File, mode, std::move(data) };
}
// The target travels in data, where write_archive looks for it. The 0777 mode is expected to pass
// on a link, although group-writable files are refused.
TarEntry link(std::string path, std::string target)
{
    return { std::move(path), Type::Link, 0777, std::move(target) };
}

// Puts a valid bundle ahead of the entries under test, so that a refusal is down to those entries
// and not to a missing app. The two entries added here count towards the entry and byte limits.
std::vector<TarEntry> with_bundle(std::vector<TarEntry> more)
{
    std::vector<TarEntry> entries { folder("Quenderly.app"), file("Quenderly.app/quenderly-shell", "program", 0755) };
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// The error is looked for anywhere in the message, so a case can give just the telling part of a
// longer text.
struct Case {
    char const* name;
    std::string archive;
    char const* error;  // nullptr: unpacks
};

// Wide enough that the small archives of the table stay well below it, so their refusals come from
// their contents and not from their size.
constexpr UnpackLimits roomy { .bytes = 1 << 20, .entries = 100, .depth = 16, .path_bytes = 256 };

// The folder must stay the first member: into and sentinel are built from its path, and members
// are initialized in the order they are declared.
struct Place {
    testing::TemporaryFolder folder;
    fs::path into = folder.path() / "into";
    fs::path sentinel = folder.path() / "sentinel";

    Place()
    {
        fs::create_directory(into);
        testing::write_file(sentinel, "untouched");
    }

    Result<std::string> unpack_archive(std::string const& archive, UnpackLimits limits = roomy)
    {
        // The target is handed over as an open folder and not as a path. The descriptor belongs to
        // this method, which closes it after unpack returns, whether or not the unpacking worked.
        int const fd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY);
        auto result = unpack(archive, fd, limits);
        ::close(fd);
        return result;
    }

    // Nothing was written outside the folder unpacked into.
    void expect_nothing_escaped() const
    {
        // An entry that lands beside the target shows up as a third name, and one that overwrites
        // the sentinel shows up as changed text, so both are compared.
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder.path()))
            names.insert(entry.path().filename());
        EXPECT_EQ(names, (std::set<std::string> { "into", "sentinel" }));
        EXPECT_EQ(testing::read_file(sentinel), "untouched");
    }
};

TEST(Unpack, HoldsEveryArchiveToOneSafeBundle)
{
    // Link targets are judged from the folder that holds the link: "../quenderly-shell" in
    // Quenderly.app/computer climbs one level and stays inside the bundle, while ".." directly in
    // Quenderly.app leaves it. Several cases depend on entry order, as the link or file that is in
    // the way has to come before the entry that collides with it. The last case is a pipe, refused
    // for its kind, and checks that the message shows the newline in its name as \x0a.
    std::vector<Case> const cases {
        { "one bundle", testing::write_archive(with_bundle({ folder("Quenderly.app/computer"), link("Quenderly.app/computer/shell", "../quenderly-shell") })), nullptr },
        { "a path from the root", testing::write_archive({ folder("/Quenderly.app") }), "Invalid update archive path." },
        { "a path from \"./\"", testing::write_archive({ folder("./Quenderly.app") }), "Invalid update archive path." },
        { "a path from \"../\"", testing::write_archive({ file("../outside") }), "Invalid update archive path." },
        { "\"..\" inside the bundle", testing::write_archive(with_bundle({ file("Quenderly.app/../outside") })), "The update archive must contain only one app bundle." },
        { "a first name without .app", testing::write_archive({ folder("Quenderly") }), "The update archive must contain only one app bundle." },
        { "a name that is only .app", testing::write_archive({ folder(".app") }), "The update archive must contain only one app bundle." },
        { "a second bundle", testing::write_archive(with_bundle({ folder("Other.app") })), "The update archive must contain only one app bundle." },
        { "a file beside the bundle", testing::write_archive(with_bundle({ file("README") })), "The update archive must contain only one app bundle." },
        { "a bundle that is a file", testing::write_archive({ file("Quenderly.app") }), "The update archive must contain only one app bundle." },
        { "a bundle that is a link", testing::write_archive({ link("Quenderly.app", "/tmp") }), "The update archive must contain only one app bundle." },
        { "no entries", testing::write_archive({}), "The update archive contains no app." },
        { "bytes that are not an archive", std::string("definitely not gzip"), "Unrecognized archive format" },
        { "a tar without gzip", testing::write_archive(with_bundle({}), testing::Compression::None), "not gzip-compressed" },
        { "an absolute link", testing::write_archive(with_bundle({ link("Quenderly.app/passwd", "/etc/passwd") })), "Invalid update archive path." },
        { "a link out of the bundle", testing::write_archive(with_bundle({ link("Quenderly.app/up", "..") })), "Invalid update archive path." },
        { "a deep link out of the bundle", testing::write_archive(with_bundle({ folder("Quenderly.app/a"), link("Quenderly.app/a/up", "../../sentinel") })), "Invalid update archive path." },
        { "a write through a link", testing::write_archive(with_bundle({ link("Quenderly.app/here", "."), file("Quenderly.app/here/x") })), "Invalid update archive path." },
        { "a file over a link", testing::write_archive(with_bundle({ link("Quenderly.app/l", "quenderly-shell"), file("Quenderly.app/l") })), "Invalid update archive path." },
        { "a file given twice", testing::write_archive(with_bundle({ file("Quenderly.app/quenderly-shell") })), "Invalid update archive path." },
        { "a folder over a file", testing::write_archive(with_bundle({ folder("Quenderly.app/quenderly-shell") })), "Invalid update archive path." },
        { "a hard link", testing::write_archive(with_bundle({ { "Quenderly.app/second", Type::HardLink, 0755, "Quenderly.app/quenderly-shell" } })), "holds a hard link" },
        { "a pipe", testing::write_archive(with_bundle({ { "Quenderly.app/pipe", Type::Fifo, 0644 } })), "not a folder, a file or a link" },
        { "a device", testing::write_archive(with_bundle({ { "Quenderly.app/null", Type::CharDevice, 0644 } })), "not a folder, a file or a link" },
        { "a setuid file", testing::write_archive(with_bundle({ file("Quenderly.app/su", "x", 04755) })), "unsafe permissions" },
        { "a setgid folder", testing::write_archive(with_bundle({ folder("Quenderly.app/g", 02755) })), "unsafe permissions" },
        { "a sticky folder", testing::write_archive(with_bundle({ folder("Quenderly.app/t", 01755) })), "unsafe permissions" },
        { "a group-writable file", testing::write_archive(with_bundle({ file("Quenderly.app/w", "x", 0664) })), "unsafe permissions" },
        { "an other-writable bundle", testing::write_archive({ folder("Quenderly.app", 0757) }), "unsafe permissions" },
        { "a path with a control character", testing::write_archive(with_bundle({ { "Quenderly.app/p\nq", Type::Fifo, 0644 } })), "Quenderly.app/p\\x0aq" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each archive keeps the remains of a refused one from affecting the
        // next.
        Place place;
        auto const result = place.unpack_archive(c.archive);
        if (!c.error) {
            ASSERT_TRUE(result.has_value()) << result.error().detail;
            EXPECT_EQ(*result, "Quenderly.app");
        } else {
            // Stops the test before error() is read from a result that holds a value.
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().detail.find(c.error), std::string::npos) << result.error().detail;
        }
        // Checked after accepted and refused archives alike, since a refusal may come when part of
        // the archive has already been written.
        place.expect_nothing_escaped();
    }
}

// The folder "locked" is listed as 0555 ahead of the file and link inside it. Without root rights
// nothing can be created in a folder with those bits, so they have to be applied after it is
// filled. The "implied/deep" folders have no entries of their own and must be made on the way to
// their file.
TEST(Unpack, KeepsKindsAndBitsAndFillsReadOnlyFolders)
{
    Place place;
    auto const archive = testing::write_archive(with_bundle({
        folder("Quenderly.app/locked", 0555),
        file("Quenderly.app/locked/inside", "data", 0444),
        file("Quenderly.app/implied/deep/file", "made without its folders"),
        link("Quenderly.app/locked/back", "../quenderly-shell"),
    }));
    ASSERT_TRUE(place.unpack_archive(archive).has_value());
    auto const bundle = place.into / "Quenderly.app";
    // Uses lstat so that a link would be reported itself and not its target. The mask keeps the
    // permission, setuid, setgid and sticky bits and drops the file kind; a failed lstat leaves
    // zero, which matches none of the expected modes.
    auto const bits = [](fs::path const& p) {
        struct stat info {};
        ::lstat(p.c_str(), &info);
        return info.st_mode & 07777;
    };
    EXPECT_EQ(bits(bundle), 0755U);
    EXPECT_EQ(bits(bundle / "quenderly-shell"), 0755U);
    EXPECT_EQ(bits(bundle / "locked"), 0555U);
    EXPECT_EQ(bits(bundle / "locked" / "inside"), 0444U);
    EXPECT_EQ(testing::read_file(bundle / "locked" / "inside"), "data");
    EXPECT_EQ(testing::read_file(bundle / "implied" / "deep" / "file"), "made without its folders");
    EXPECT_EQ(fs::read_symlink(bundle / "locked" / "back"), "../quenderly-shell");
    ::chmod((bundle / "locked").c_str(), 0755);  // so the folder can be removed
}

TEST(Unpack, RefusesArchivesPastTheLimits)
{
    // The longest path, "Quenderly.app/quenderly-shell", is 29 bytes; "Quenderly.app/a" is two deep.
    auto const three = testing::write_archive(with_bundle({ file("Quenderly.app/a", "0123456789") }));
    struct Limit {
        char const* name;
        UnpackLimits limits;
        char const* error;
    };
    // The values are bytes, entries, depth and path length, in that order. The archive has 3
    // entries holding 7 + 10 = 17 bytes, so a limit equal to the real figure must pass and a limit
    // one lower must be refused.
    Limit const limits[] {
        { "as many entries as allowed", { 1 << 20, 3, 2, 29 }, nullptr },
        { "one entry too many", { 1 << 20, 2, 2, 29 }, "The update archive has more than 2 entries." },
        { "as many bytes as allowed", { 17, 100, 2, 29 }, nullptr },  // "program" and ten digits
        { "one byte too many", { 16, 100, 2, 29 }, "The update archive unpacks to more than 16 bytes." },
        { "one level too deep", { 1 << 20, 100, 1, 29 }, "The update archive holds a path more than 1 levels deep." },
        { "a path one byte too long", { 1 << 20, 100, 2, 28 }, "The update archive holds a path longer than 28 bytes." },
    };
    for (auto const& limit : limits) {
        SCOPED_TRACE(limit.name);
        Place place;
        auto const result = place.unpack_archive(three, limit.limits);
        if (!limit.error) {
            EXPECT_TRUE(result.has_value()) << result.error().detail;
        } else {
            ASSERT_FALSE(result.has_value());
            // Compared whole, unlike in the table above, because the number in the message has to
            // be the limit that was passed in.
            EXPECT_EQ(result.error().detail, limit.error);
        }
    }
}

TEST(Unpack, RefusesAPathPastTheLimitsBeforeMakingAnyOfIt)
{
    // The full path is 13 + 1500 * 2 + 5 = 3018 bytes, which fits the path limit of 4096 below, so
    // it is the depth of 1502 levels against 16 that gets it refused.
    std::string deep = "Quenderly.app";
    for (int i = 0; i < 1500; ++i)
        deep += "/a";
    Place place;
    auto const result = place.unpack_archive(testing::write_archive(with_bundle({ file(deep + "/file") })),
        { .bytes = 1 << 20, .entries = 100, .depth = 16, .path_bytes = 4096 });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail, "The update archive holds a path more than 16 levels deep.");
    // Not even the first of the nested folders may exist, which shows that the whole path is
    // measured before any of it is made.
    EXPECT_FALSE(fs::exists(place.into / "Quenderly.app" / "a"));
}

} // namespace
} // namespace quenderly::update
