/*
 * Seals a running app and an update in a temporary folder, then checks what verify_bundle and
 * install_bundle accept, what they report and what they leave on disk. The fixture prepares the
 * running bundle and points TMPDIR at a folder of its own, so that leftovers there can be listed.
 * Its update_archive method builds, seals, optionally alters and packs a second bundle. Some tests
 * replace the seal tool in the running bundle with a shell script to control its output, and one
 * makes fsync fail through the override defined here.
 */
#include "update/bundle.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <app_config/app_config.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_writer.h"
#include "support/sealed_bundle.h"
#include "seal/seal.h"
#include "support/deep_tree.h"
#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/temporary_folder.h"

namespace {

// Must be set only around the call under test, as it makes every fsync that reaches the override
// fail, on whichever thread it runs.
std::atomic<bool> t_fail_fsync { false };

} // namespace

// fsync defined in the test program comes before the C library's, so the install reaches it; it
// fails while told to, else hands over to the next definition.
extern "C" int fsync(int fd)
{
    if (t_fail_fsync) {
        errno = EIO;
        return -1;
    }
    // RTLD_NEXT looks past this program's own definition; calling fsync by name here would recurse
    // without end. The lookup is done once, on the first call that isn't told to fail.
    static auto const next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return next(fd);
}

namespace quenderly::update {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKey;
using namespace testing::bundles;
using testing::read_file;
using testing::shell_word;
using testing::write_file;

// The keys are made once and shared by the tests of the suite, while the folders and the running
// bundle are made anew for each test.
class Bundle : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys = std::make_unique<KeyRing>(); }
    static void TearDownTestSuite() { keys.reset(); }
    static inline std::unique_ptr<KeyRing> keys;

    void SetUp() override
    {
        fs::create_directories(applications);
        fs::create_directories(tmp);
        fs::create_directories(staging);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // The bundle has to be complete before it is sealed, because a later change to its files
        // no longer matches the seal.
        make_bundle(running, "version 1", QUENDERLY_SEAL_TOOL);
        seal_bundle(running, keys->seal);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // An update archive made from a bundle that edit may change after it was sealed.
    std::string update_archive(std::function<void(fs::path const&)> const& edit = {},
        MinisignKey const* key = nullptr, std::string const& id = identifier)
    {
        auto const bundle = staging / "Quenderly.app";
        // One test calls this many times, and a file added by one case's edit could otherwise end
        // up in the next case's bundle.
        fs::remove_all(staging);
        make_bundle(bundle, "version 2", QUENDERLY_SEAL_TOOL);
        // Without a key of its own the update gets the key that sealed the running app, which is
        // what makes it acceptable by default.
        seal_bundle(bundle, key ? *key : keys->seal, id);
        // Runs after sealing and before packing, so the archive carries a seal that no longer fits
        // its contents.
        if (edit)
            edit(bundle);
        return pack(bundle);
    }

    // The folder must stay the first of these members, and applications must come before running,
    // as the later paths are built from the earlier ones.
    testing::TemporaryFolder folder;
    fs::path applications = folder.path() / "Applications";
    fs::path running = applications / "Quenderly.app";
    fs::path tmp = folder.path() / "tmp";
    fs::path staging = folder.path() / "staging";
};

// The archive is a function so that it is built when its case runs; the archives are made in the
// same staging folder, one after another. The error is the start of the message, not all of it.
struct Case {
    char const* name;
    std::function<std::string()> archive;
    char const* error;  // nullptr: the update verifies
};

TEST_F(Bundle, AcceptsOnlyAnUpdateSealedLikeTheRunningApp)
{
    std::vector<Case> const cases {
        { "sealed like the running app", [&] { return update_archive(); }, nullptr },
        { "a file changed after sealing",
            [&] { return update_archive([](fs::path const& b) { write_file(b / "quenderly-shell", "evil"); }); },
            "The update isn't signed as this app: quenderly-seal: quenderly-shell: contents differ from the seal" },
        { "a file added after sealing",
            [&] { return update_archive([](fs::path const& b) { write_file(b / "computer" / "more", ""); }); },
            "The update isn't signed as this app: quenderly-seal: computer/more: not in the seal" },
        { "sealed by another key", [&] { return update_archive({}, &keys->other); },
            "The update isn't signed as this app: quenderly-seal: the seal's signature: The signature was made with key" },
        { "sealed for another identifier", [&] { return update_archive({}, nullptr, "com.example.other"); },
            "The update isn't signed as this app: quenderly-seal: the seal names the identifier" },
        { "a link out of the bundle",
            [&] { return update_archive([](fs::path const& b) { fs::create_symlink("../../../etc", b / "etc"); }); },
            "Invalid update archive path." },
        { "no bundle at all", [&] { return testing::write_archive({}); }, "The update archive contains no app." },
        { "not an archive", [&] { return std::string("garbage"); }, "Unrecognized archive format" },
    };
    // Taken before the loop, so a change to the running bundle by one case would also show in the
    // cases after it.
    auto const before = tree_of(running);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const archive = c.archive();
        auto const verified = verify_bundle(running, archive);
        if (!c.error) {
            EXPECT_TRUE(verified.has_value()) << verified.error().detail;
        } else {
            ASSERT_FALSE(verified.has_value());
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It lets messages go on with details the table leaves out, such as which key
            // made the signature.
            EXPECT_EQ(verified.error().detail.rfind(c.error, 0), 0U) << verified.error().detail;
        }
        // Verification unpacks the update under TMPDIR, and nothing of it may stay there, whether
        // the update was accepted or refused.
        EXPECT_EQ(names_in(tmp), std::set<std::string> {});
        EXPECT_EQ(names_in(applications), std::set<std::string> { "Quenderly.app" });
        EXPECT_EQ(tree_of(running), before);
    }
}

TEST_F(Bundle, InstallSwapsTheVerifiedUpdateInAndLeavesNothingBeside)
{
    auto const archive = update_archive();
    auto const installed = install_bundle(running, archive);
    ASSERT_TRUE(installed.has_value()) << installed.error().detail;
    EXPECT_EQ(read_file(running / "quenderly-shell"), "version 2");
    EXPECT_EQ(fs::read_symlink(running / "computer" / "shell"), "../quenderly-shell");
    // The new bundle must have taken the old one's name, with no old copy or half-finished one
    // left beside it.
    EXPECT_EQ(names_in(applications), std::set<std::string> { "Quenderly.app" });
    struct stat info {};
    ::stat(running.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0755U);
    EXPECT_EQ(names_in(tmp), std::set<std::string> {});
}

TEST_F(Bundle, AnInstallWhoseFolderCannotBeFlushedIsInstalledAndSaysSo)
{
    auto const archive = update_archive();
    ::testing::internal::CaptureStderr();
    // Set after the archive is made and cleared straight after the install, so that only the
    // flushes of install_bundle fail.
    t_fail_fsync = true;
    auto const installed = install_bundle(running, archive);
    t_fail_fsync = false;
    auto const err = ::testing::internal::GetCapturedStderr();
    // By the time the folder is flushed the new version is already in place, so the failure must
    // come out as a warning on standard error and not as a failed install.
    ASSERT_TRUE(installed.has_value()) << installed.error().detail;
    EXPECT_EQ(read_file(running / "quenderly-shell"), "version 2");
    EXPECT_EQ(names_in(applications), std::set<std::string> { "Quenderly.app" });
    // The warning names the folder that holds the bundle, and its last part is the system's text
    // for the EIO set by the override.
    EXPECT_EQ(err,
        "quenderly-shell: the update is installed, but a crash may still undo it: " + applications.string()
            + ": Input/output error\n");
}

TEST_F(Bundle, RefusedInstallLeavesTheBundleAsItWas)
{
    auto const before = tree_of(running);
    // Only the permission bits change and the contents stay as sealed, so the refusal shows that
    // the seal covers modes as well.
    auto const archive = update_archive([](fs::path const& b) { ::chmod((b / "quenderly-shell").c_str(), 0700); });
    auto const installed = install_bundle(running, archive);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().detail,
        "The update isn't signed as this app: quenderly-seal: quenderly-shell: permission bits differ from the seal");
    EXPECT_EQ(tree_of(running), before);
    EXPECT_EQ(names_in(applications), std::set<std::string> { "Quenderly.app" });
}

// A stand-in for the seal tool: logs its arguments, then answers as told.
void fake_tool(fs::path const& bundle, std::string const& show, std::string const& verify)
{
    auto const tool = bundle / "quenderly-seal";
    fs::remove(tool);
    // The script writes its arguments one to a line and appends them, so the log holds the runs in
    // order until it is removed. A first argument of -d selects the show commands, and anything
    // else selects the verify commands. The log lies beside the bundle, not in it.
    write_file(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (bundle.parent_path() / "arguments").string()
            + "\"\nif [ \"$1\" = -d ]; then\n" + show + "\nelse\n" + verify + "\nfi\n");
    ::chmod(tool.c_str(), 0755);
}

TEST_F(Bundle, ReadsTheRequirementAsTheToolPrintsIt)
{
    struct ToolCase {
        char const* name;
        std::string show;
        std::string verify;
        char const* error;
    };
    // The second run gets --verify --deep --strict -R and then the requirement, which makes it the
    // fifth argument. On a mismatch the script prints what it got to standard error, and that text
    // is expected to come back in the error detail.
    auto const accept_x = std::string("[ \"$5\" = '=identifier \"x\" and key \"k\"' ] && exit 0; echo \"got [$5]\" >&2; exit 1");
    // In the full pipe case, a million bytes go to standard error before the requirement is
    // printed. That is more than a pipe holds by default, so reading one stream to its end before
    // the other would hang. In the case kept up to the line end, the space after the last quote
    // must survive, which is why the script rejects the requirement.
    std::vector<ToolCase> const cases {
        { "on standard output", "echo 'Executable=/x'; echo 'designated => identifier \"x\" and key \"k\"'", accept_x, nullptr },
        { "after repeated \"# \", with CR LF", "printf '# # designated => identifier \"x\" and key \"k\"\\r\\n'", accept_x, nullptr },
        { "on standard error only", "echo 'designated => identifier \"x\" and key \"k\"' >&2", accept_x, nullptr },
        { "after a full pipe of the other stream",
            "head -c 1000000 /dev/zero | tr '\\0' a >&2; echo 'designated => identifier \"x\" and key \"k\"'", accept_x,
            nullptr },
        { "first line wins", "echo 'designated => identifier \"x\" and key \"k\"'; echo 'designated => other'", accept_x, nullptr },
        { "kept unchanged up to the line end", "echo 'designated => identifier \"x\" and key \"k\" '", accept_x,
            "The update isn't signed as this app: got [=identifier \"x\" and key \"k\" ]" },
        { "missing", "echo 'nothing here'; echo 'or here' >&2", "exit 0", "The running app has no designated requirement." },
        { "a failing first run", "echo 'designated => identifier \"x\" and key \"k\"'; exit 1", "exit 0",
            "Couldn't read the running app's designated requirement." },
        { "a failing second run", "echo 'designated => r'", "printf '\\n  the reason \\t\\n' >&2; exit 3",
            "The update isn't signed as this app: the reason" },
        { "a second run that fails without a word", "echo 'designated => r'", "printf ' \\n' >&2; exit 3",
            "The update isn't signed as this app: quenderly-seal ended with exit code 3 and gave no reason" },
        { "a second run that crashes", "echo 'designated => r'", "kill -SEGV $$",
            "The update isn't signed as this app: quenderly-seal ended with signal 11 (SIGSEGV) and gave no reason" },
    };
    // One archive serves all the cases, since only the script in the running bundle differs
    // between them.
    auto const archive = update_archive();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tool(running, c.show, c.verify);
        fs::remove(applications / "arguments");
        auto const verified = verify_bundle(running, archive);
        if (!c.error) {
            EXPECT_TRUE(verified.has_value()) << verified.error().detail;
        } else {
            ASSERT_FALSE(verified.has_value());
            // Compared whole, so that trimming is checked too: the reason printed with blank
            // lines, spaces and a tab around it must arrive as bare text.
            EXPECT_EQ(verified.error().detail, c.error);
        }
        EXPECT_EQ(names_in(tmp), std::set<std::string> {});
        fs::remove(applications / "arguments");
    }

    // Runs once more on an empty log, to check the exact arguments of both runs and their order.
    fake_tool(running, "echo 'designated => identifier \"x\" and key \"k\"'", accept_x);
    ASSERT_TRUE(verify_bundle(running, archive).has_value());
    auto const logged = read_file(applications / "arguments");
    // Part of the staged path changes from run to run, so it is taken from the log, from the fixed
    // prefix up to the end of its line, and then put into the expected text.
    auto const staged_at = logged.find(tmp.string() + "/quenderly-update-");
    ASSERT_NE(staged_at, std::string::npos) << logged;
    auto const staged = logged.substr(staged_at, logged.find('\n', staged_at) - staged_at);
    EXPECT_EQ(logged,
        "-d\n-r-\n" + running.string() + "\n--verify\n--deep\n--strict\n-R\n=identifier \"x\" and key \"k\"\n" + staged + "\n");
    // The staged copy must keep the bundle's own name as its last part.
    EXPECT_TRUE(staged.ends_with("/Quenderly.app"));
}

TEST_F(Bundle, AMissingTemporaryFolderFailsWithTheSystemsText)
{
    ::setenv("TMPDIR", (tmp / "missing").c_str(), 1);
    auto const verified = verify_bundle(running, update_archive());
    ASSERT_FALSE(verified.has_value());
    // The whole detail is the system's text for a path that doesn't exist, with nothing put in
    // front of it.
    EXPECT_EQ(verified.error().detail, "No such file or directory");
}

TEST_F(Bundle, ADeepArchiveIsRefusedAndLeavesNothingBehind)
{
    std::string deep = "Quenderly.app";
    for (int i = 0; i < 1500; ++i)
        deep += "/a";
    // Written directly and without a seal, so an error about the depth also shows that the refusal
    // comes while unpacking, before the signature is looked at.
    auto const archive = testing::write_archive({ { "Quenderly.app", testing::TarEntry::Type::Folder, 0755 },
        { deep + "/file", testing::TarEntry::Type::File, 0644, "x" } });
    // Fewer descriptors than the archive has levels.
    testing::FileLimit limit(256);
    auto const verified = verify_bundle(running, archive);
    ASSERT_FALSE(verified.has_value());
    // The number is read from the app's configuration, so the test stays right when that limit
    // changes.
    EXPECT_EQ(verified.error().detail,
        fmt::format("The update archive holds a path more than {} levels deep.", app_config::unpacked_limit_depth));
    EXPECT_EQ(names_in(tmp), std::set<std::string> {});
}

TEST_F(Bundle, AToolThatCannotStartFailsWithTheSystemsText)
{
    // The tool that judges an update is the running app's own, so without it verification has to
    // fail whatever the update contains.
    fs::remove(running / "quenderly-seal");
    auto const verified = verify_bundle(running, update_archive());
    ASSERT_FALSE(verified.has_value());
    EXPECT_NE(verified.error().detail.find("No such file or directory"), std::string::npos) << verified.error().detail;
}

} // namespace
} // namespace quenderly::update
