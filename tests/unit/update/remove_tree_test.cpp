#include "update/remove_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/deep_tree.h"
#include "support/files.h"
#include "support/temporary_folder.h"

namespace quenderly::update {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesATreeOfAnyDepthAndBitsButNothingItLinksTo)
{
    testing::TemporaryFolder place;
    auto const outside = place.path() / "outside";
    testing::write_file(outside / "kept", "kept");
    auto const tree = place.path() / "tree";
    testing::write_file(tree / "file", "x");
    // Deeper than the descriptors allowed below, and than a path may be long (4096 bytes).
    fs::create_directories(tree / "deep");
    testing::make_chain(tree / "deep", "level", 800);
    // Bits that stop the walk of a user other than root.
    for (auto const& [folder, mode] : { std::pair { "locked", 0 }, { "read-only", 0555 }, { "no-entry", 0444 } }) {
        testing::write_file(tree / folder / "inside" / "file", "x");
        ::chmod((tree / folder / "inside").c_str(), mode);
        ::chmod((tree / folder).c_str(), mode);
    }
    fs::create_directory_symlink(outside, tree / "to-outside");
    fs::create_symlink(outside / "kept", tree / "to-a-file");

    {
        testing::FileLimit limit(64);
        remove_tree(tree);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(testing::read_file(outside / "kept"), "kept");
}

} // namespace
} // namespace quenderly::update
