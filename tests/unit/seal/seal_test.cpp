/*
 * Builds small bundles in temporary folders, seals them, then changes one thing and checks the
 * exact reason verification gives. The order is make_bundle, seal_bundle, change, verify, since a
 * change made before sealing would simply become part of the seal. The checks go through the
 * library calls and through the tool run as a child process, which has to report the same reasons
 * behind its own prefix. Link targets also get a test of their own that needs no disk. One ring of
 * keys serves all tests of the fixture, while folders are never shared.
 */
#include "seal/seal.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/deep_tree.h"
#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/sealed_bundle.h"
#include "support/temporary_folder.h"

namespace quenderly::seal {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKey;
using testing::read_file;
using testing::write_file;
using namespace testing::bundles;

class Seal : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so one set of keys serves them all. A test
    // must leave the keys as it found them, because later tests sign with the same ones.
    static void SetUpTestSuite() { keys = std::make_unique<KeyRing>(); }
    static void TearDownTestSuite() { keys.reset(); }
    static inline std::unique_ptr<KeyRing> keys;

    testing::TemporaryFolder folder;
    // Initialised from folder, so it has to stay declared after it. It is only a path: nothing
    // exists there until a test calls make_bundle.
    fs::path bundle = folder.path() / "Quenderly.app";
};

// One row of the table: a single change and the text that must occur somewhere in the error's
// detail. The match is on a part of the detail, so a row can leave out the path or the end of a
// message.
struct Mutation {
    char const* name;
    // Gets a bundle that is already sealed and a requirement that matches it, and may change
    // either one before verify runs.
    std::function<void(fs::path const& bundle, Requirement& requirement)> mutate;
    char const* error;  // nullptr: the seal verifies
};

TEST_F(Seal, VerifiesAnUntouchedBundleAndNamesTheFirstDifferenceOfEveryChange)
{
    // Returns a string by value; the temporary lives until the end of the full expression, so
    // c_str() stays valid during the chmod or mkfifo call.
    auto const path = [](fs::path const& b, char const* p) { return (b / p).string(); };
    std::vector<Mutation> const mutations {
        { "unchanged", [](fs::path const&, Requirement&) {}, nullptr },
        { "a file's content", [&](fs::path const& b, Requirement&) { write_file(b / "quenderly-shell", "other"); },
            "quenderly-shell: contents differ" },
        { "a file's bits", [&](fs::path const& b, Requirement&) { ::chmod(path(b, "quenderly-shell").c_str(), 0700); },
            "quenderly-shell: permission bits differ" },
        { "an extra file", [](fs::path const& b, Requirement&) { write_file(b / "computer" / "extra", ""); },
            "computer/extra: not in the seal" },
        { "a missing file", [](fs::path const& b, Requirement&) { fs::remove(b / "computer" / "service.mjs"); },
            "computer/service.mjs: missing from the bundle" },
        { "a link's target",
            [](fs::path const& b, Requirement&) {
                // create_symlink fails when the name is taken, so the old link has to go first.
                // The path stays a link and only its target changes.
                fs::remove(b / "computer" / "shell");
                fs::create_symlink("service.mjs", b / "computer" / "shell");
            },
            "computer/shell: link target differ" },
        { "a file made a link",
            [](fs::path const& b, Requirement&) {
                // The new link points at a file inside the bundle, so it breaks no rule on targets
                // and the changed kind is the only difference left to report.
                fs::remove(b / "quenderly-shell");
                fs::create_symlink("computer/service.mjs", b / "quenderly-shell");
            },
            "quenderly-shell: kind differ" },
        { "a setuid bit", [&](fs::path const& b, Requirement&) { ::chmod(path(b, "quenderly-shell").c_str(), 04755); },
            "setuid, setgid or sticky" },
        { "a sticky folder", [&](fs::path const& b, Requirement&) { ::chmod(path(b, "computer").c_str(), 01755); },
            "setuid, setgid or sticky" },
        { "a group-writable file",
            [&](fs::path const& b, Requirement&) { ::chmod(path(b, "computer/service.mjs").c_str(), 0664); },
            "writable by group or others" },
        { "an other-writable bundle", [&](fs::path const& b, Requirement&) { ::chmod(b.c_str(), 0757); },
            "writable by group or others" },
        { "a second hard link",
            [&](fs::path const& b, Requirement&) { fs::create_hard_link(b / "quenderly-shell", b.parent_path() / "outside"); },
            "more than one hard link" },
        { "a named pipe", [&](fs::path const& b, Requirement&) { ::mkfifo(path(b, "computer/pipe").c_str(), 0644); },
            "not a folder, a file or a link" },
        { "an absolute link",
            [](fs::path const& b, Requirement&) { fs::create_symlink("/etc/passwd", b / "computer" / "abs"); },
            "absolute or leads outside" },
        { "a link out of the bundle",
            [](fs::path const& b, Requirement&) { fs::create_symlink("../../outside", b / "computer" / "up"); },
            "absolute or leads outside" },
        { "a link that leaves through another link",
            [](fs::path const& b, Requirement&) {
                // By its text alone the target of "escape" stays inside: a/b/up and three steps up
                // end at the bundle. But "up" is a link to "a", so the first step up from there
                // reaches the bundle, the second its parent and the third the folder above that.
                // "up" itself stays inside, so the error has to name "escape".
                fs::create_directories(b / "a" / "b");
                fs::create_symlink("..", b / "a" / "b" / "up");
                fs::create_symlink("a/b/up/../../..", b / "escape");
            },
            "escape: is a link that is absolute" },
        { "an extra file in the seal folder", [](fs::path const& b, Requirement&) { write_file(b / ".seal" / "more", ""); },
            ".seal/more: not part of a seal" },
        { "a manifest changed after signing",
            [](fs::path const& b, Requirement&) {
                // Swaps one byte and keeps the length, after the signature was made. The signature
                // covers the bytes of the manifest, so the error must come from it and not from
                // comparing files.
                auto text = read_file(b / ".seal" / "manifest.json");
                text.back() = ' ';
                write_file(b / ".seal" / "manifest.json", text);
            },
            "the seal's signature" },
        { "resealed by another key",
            [&](fs::path const& b, Requirement&) {
                // Sealing again makes the manifest agree with the replaced file, so nothing but
                // the signing key can give the change away. The requirement still names
                // keys->seal.
                write_file(b / "quenderly-shell", "replaced");
                seal_bundle(b, keys->other);
            },
            "the seal's signature: The signature was made with key" },
        { "a requirement for another key",
            [&](fs::path const&, Requirement& r) { r.key = key_line(keys->other); },
            "the seal's signature: The signature was made with key" },
        { "a requirement for another identifier",
            [](fs::path const&, Requirement& r) { r.identifier = "com.example.other"; },
            "the seal names the identifier \"com.quenderly.shell\", not \"com.example.other\"" },
        { "no seal", [](fs::path const& b, Requirement&) { fs::remove_all(b / ".seal"); }, "not sealed" },
    };
    // Every row starts from a new folder and a new seal, so changes never add up. The hard link
    // row also writes "outside" next to the bundle, which lands in that row's own folder.
    for (auto const& mutation : mutations) {
        SCOPED_TRACE(mutation.name);
        testing::TemporaryFolder place;
        auto const b = place.path() / "Quenderly.app";
        make_bundle(b, "program");
        seal_bundle(b, keys->seal);
        Requirement requirement { identifier, key_line(keys->seal) };
        mutation.mutate(b, requirement);
        auto const verified = verify(b, requirement);
        if (!mutation.error) {
            EXPECT_TRUE(verified.has_value()) << verified.error().detail;
        } else {
            // Reading error() below needs a result without a value, so this has to be an ASSERT.
            // It also ends the whole table at the first change that goes unnoticed, while the
            // EXPECT lines let later rows run.
            ASSERT_FALSE(verified.has_value());
            EXPECT_NE(verified.error().detail.find(mutation.error), std::string::npos) << verified.error().detail;
        }
    }
}

TEST(SealLinks, StayInsideOnlyThroughRealFolders)
{
    // The folder holding the link is given as its parts below the bundle; an empty list means the
    // bundle itself.
    struct Case {
        std::vector<std::string> folder;
        char const* target;
        bool inside;
    };
    // Stands in for the disk: only "a" and "a/b" are real folders. It answers false for the empty
    // list, yet "../../file" from a/b must count as inside, so the bundle's own root may not
    // depend on this answer.
    auto const is_folder = [](std::vector<std::string> const& parts) {
        return parts == std::vector<std::string> { "a" } || parts == std::vector<std::string> { "a", "b" };
    };
    // From a/b, two steps up reach the bundle and a third leaves it. Empty parts and "." change
    // nothing, so "./b//./file" from "a" means a/b/file. "a/missing/../.." would come back to the
    // bundle on paper, but it passes through something that is no real folder and is refused.
    Case const cases[] {
        { {}, "a/b/file", true },
        { { "a", "b" }, "../../file", true },
        { { "a", "b" }, "../../../file", false },
        { {}, "/etc/passwd", false },
        { {}, "", false },
        { { "a" }, "./b//./file", true },
        { {}, "link/../file", false },  // "link" is not a real folder
        { {}, "a/missing/../..", false },
        { {}, "..", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(link_stays_inside(c.folder, c.target, is_folder), c.inside);
    }
}

struct Run {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool through the shell and catches both streams in files under scratch. Each call
// overwrites the files of the last one, so they are read before returning. Scratch must lie
// outside the bundle, or the two files would count as additions to it.
Run run_tool(std::vector<std::string> const& args, fs::path const& scratch)
{
    // Each word is quoted on its own, because requirements contain spaces and double quotes that
    // the shell would otherwise split or swallow.
    std::string command = testing::shell_word(QUENDERLY_SEAL_TOOL);
    for (auto const& arg : args)
        command += " " + testing::shell_word(arg);
    command += " >" + testing::shell_word(scratch / "out") + " 2>" + testing::shell_word(scratch / "err");
    auto const status = std::system(command.c_str());
    // system() gives a wait status, not an exit code: a tool that exits with 1 yields 256 on
    // Linux, from which WEXITSTATUS takes the 1.
    return { WEXITSTATUS(status), read_file(scratch / "out"), read_file(scratch / "err") };
}

// The steps build on each other: the bundle is unsealed, then sealed and signed, then intact for
// the good and the malformed requirements, and changed only at the end.
TEST_F(Seal, ToolKeepsTheCodeSigningArgumentShape)
{
    make_bundle(bundle, "program");
    auto const unsealed = run_tool({ "-d", "-r-", bundle }, folder.path());
    EXPECT_EQ(unsealed.status, 1);
    EXPECT_EQ(unsealed.out, "");
    EXPECT_EQ(unsealed.err, "quenderly-seal: " + bundle.string() + ": not sealed\n");

    auto const sealed = run_tool({ "--seal", identifier, keys->seal.public_file, bundle }, folder.path());
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    // The tool is given only the public key file and leaves the manifest unsigned; minisign adds
    // the signature in a separate step, at the path where the seal keeps it.
    testing::run_command("minisign -S -s " + testing::shell_word(keys->seal.secret_file) + " -x "
        + testing::shell_word(bundle / ".seal" / "signature") + " -m " + testing::shell_word(bundle / ".seal" / "manifest.json"));

    auto const requirement = Requirement { identifier, key_line(keys->seal) }.text();
    auto const shown = run_tool({ "-d", "-r-", bundle }, folder.path());
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, "designated => " + requirement + "\n");

    EXPECT_EQ(run_tool({ "--verify", "--deep", "--strict", "-R", "=" + requirement, bundle }, folder.path()).status, 0);

    // The bundle is still intact here, so each refusal is due to the argument alone: no leading
    // "=", a space too many at the end, an identifier without a key, and nothing after the "=".
    for (std::string const& bad : { requirement, "=" + requirement + " ", std::string("=identifier \"x\""), std::string("=") }) {
        SCOPED_TRACE(bad);
        auto const refused = run_tool({ "--verify", "--deep", "--strict", "-R", bad, bundle }, folder.path());
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "quenderly-seal: malformed requirement\n");
    }
    write_file(bundle / "quenderly-shell", "changed");
    auto const changed = run_tool({ "--verify", "--deep", "--strict", "-R", "=" + requirement, bundle }, folder.path());
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.err, "quenderly-seal: quenderly-shell: contents differ from the seal\n");
    // Status 2 sets a wrong set of arguments apart from status 1 for a refusal, even though this
    // bundle would fail verification too.
    EXPECT_EQ(run_tool({ "--verify", bundle }, folder.path()).status, 2);
}

TEST_F(Seal, ATreeTooDeepIsRefusedWithAReason)
{
    make_bundle(bundle, "program");
    seal_bundle(bundle, keys->seal);
    // Past the bound by a few levels: a walk without one goes on until its stack or descriptors
    // run out.
    constexpr std::size_t depth = max_depth + 8;
    // Added after sealing, yet the expected reason is the depth and not an entry missing from the
    // seal.
    testing::make_chain(bundle / "computer", "d", depth);
    // "computer" is itself level 1, so adding max_depth times "/d" names the first folder past the
    // bound. With a bound of 3 that would be computer/d/d/d, at level 4.
    std::string first_refused = "computer";
    for (std::size_t level = 1; level <= max_depth; ++level)
        first_refused += "/d";
    auto const reason = first_refused + ": lies more than " + std::to_string(max_depth) + " levels below the bundle";
    Requirement const requirement { identifier, key_line(keys->seal) };

    // Sealing has to stop at the same folder with the same words as verifying, so a tree that
    // can't be verified can't be sealed either.
    auto const written = write_manifest(bundle, requirement);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().detail, reason);
    auto const verified = verify(bundle, requirement);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().detail, reason);
    auto const refused
        = run_tool({ "--verify", "--deep", "--strict", "-R", "=" + requirement.text(), bundle }, folder.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "quenderly-seal: " + reason + "\n");
    testing::remove_chain(bundle / "computer", "d", depth);
}

} // namespace
} // namespace quenderly::seal
