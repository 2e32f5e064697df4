// The generator refuses inputs that would otherwise build a silently wrong context.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.h"

namespace quenderly::framework::context {
namespace {

namespace fs = std::filesystem;

// The status is what std::system returns, not a plain exit code; the tests rely only on zero
// meaning success. The output joins standard output and standard error.
struct GeneratorRun {
    int status;
    std::string output;
};

// Gives each test a private copy of app_config, so that it can damage one file and run the
// generator without touching the source tree. A test calls write first, if it changes anything,
// and then generate.
class Generator : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Names of parameterised tests contain a slash, as in FailsTheBuildNamingTheFault/NotJson,
        // which would otherwise add a folder level. The process id in the path keeps test
        // processes running side by side apart.
        std::ranges::replace(name, '/', '-');
        m_dir = fs::temp_directory_path() / fmt::format("context-gen-{}-{}", ::getpid(), name);
        // A run that was cut short may have left a folder of the same name, and its files would
        // mix with the new copy.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        fs::copy(fs::path(QUENDERLY_SOURCE_DIR) / "app_config", m_dir / "app_config", fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void write(std::string const& relative, std::string_view text)
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the generator starts. Binary mode matters for the icon case, which writes PNG bytes. The
        // target's folder must already exist, as the stream does not create it.
        std::ofstream(m_dir / "app_config" / relative, std::ios::binary | std::ios::trunc) << text;
    }

    GeneratorRun generate()
    {
        // The log and out.cpp lie beside app_config, not in it, so they do not become part of the
        // input.
        auto const log = m_dir / "log";
        // The single quotes let paths contain spaces, but not a single quote. Standard output is
        // redirected first so that 2>&1 sends errors to the same log.
        auto const command = fmt::format("'{}' config --app-config '{}' --cpp '{}' --platform linux-x86_64 >'{}' 2>&1", QUENDERLY_CONTEXT_GEN,
                                         (m_dir / "app_config").string(), (m_dir / "out.cpp").string(), log.string());
        auto const status = std::system(command.c_str());
        return { status, test::read_file(log) };
    }

    fs::path m_dir;
};

// The baseline for the tests below: the untouched copy is accepted, so a refusal there comes from
// the one file they change.
TEST_F(Generator, AcceptsTheApplicationsOwnConfiguration)
{
    auto const run = generate();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(fs::exists(m_dir / "out.cpp"));
}

// The strings own their text, because some cases build it in a function call and one holds a whole
// PNG. The name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
struct BrokenCase {
    std::string name;
    std::string file;
    std::string text;
    std::string message;
};

void PrintTo(BrokenCase const& c, std::ostream* out)
{
    *out << c.name;
}

// Generator already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BrokenInput : public Generator, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenInput, FailsTheBuildNamingTheFault)
{
    auto const& c = GetParam();
    write(c.file, c.text);
    auto const run = generate();
    EXPECT_NE(run.status, 0);
    // A non-zero status could come from some other fault, so the message must also match. In
    // DuplicateCommand, for example, the command start_state yields the permission
    // allow-start-state, which the copied configuration already defines.
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
}

std::string capability(std::string_view body)
{
    // Doubled braces are literal in fmt, and the single pair takes the body. Cases that must lack
    // the context or the labels spell out their whole JSON instead.
    return fmt::format(R"({{ "identifier": "extra", "local": true, "webviews": ["main"], {} }})", body);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Config, BrokenInput, ::testing::Values(
    BrokenCase { "UnknownPermission", "capabilities/extra.json",
                 capability(R"("permissions": ["allow-start-sate"])"), "no manifest defines the permission allow-start-sate" },
    BrokenCase { "PluginPermissionWithoutPrefix", "capabilities/extra.json",
                 capability(R"("permissions": ["allow-notify"])"), "no manifest defines the permission allow-notify" },
    BrokenCase { "PatternWithPath", "capabilities/extra.json",
                 R"({ "identifier": "extra", "remote": ["https://web.*.example.com/path"], "windows": ["main"], "permissions": ["allow-start-state"] })",
                 "is not of the form scheme://host" },
    BrokenCase { "PatternWithTwoStars", "capabilities/extra.json",
                 R"({ "identifier": "extra", "remote": ["https://*.web.*.example.com"], "windows": ["main"], "permissions": ["allow-start-state"] })",
                 "is not of the form scheme://host" },
    BrokenCase { "NoContext", "capabilities/extra.json",
                 R"({ "identifier": "extra", "webviews": ["main"], "permissions": ["allow-start-state"] })", "needs a context" },
    BrokenCase { "NoLabels", "capabilities/extra.json",
                 R"({ "identifier": "extra", "local": true, "permissions": ["allow-start-state"] })", "needs a context" },
    BrokenCase { "MisspelledKey", "capabilities/extra.json",
                 capability(R"("permissions": ["allow-start-state"], "webview": ["x"])"), "unknown key \"webview\"" },
    BrokenCase { "DuplicateIdentifier", "capabilities/extra.json",
                 R"({ "identifier": "start-screen", "local": true, "webviews": ["main"], "permissions": ["allow-start-state"] })",
                 "capability start-screen is defined twice" },
    BrokenCase { "DuplicateCommand", "permissions/extra.json", R"({ "commands": ["start_state"] })",
                 "permission allow-start-state is defined twice" },
    BrokenCase { "NotJson", "capabilities/extra.json", "{ identifier: 1", "not a JSON object" },
    BrokenCase { "NotAPublicKey", "updater.pub", "untrusted comment: x\nnot base64\n", "not a minisign public-key file" },
    BrokenCase { "WrongIconSize", "icons/32x32.png", test::read_file(fs::path(QUENDERLY_SOURCE_DIR) / "app_config/icons/128x128.png"),
                 "the window icon must be 32x32" }),
    [](auto const& info) { return info.param.name; });
// clang-format on

TEST_F(Generator, RefusesAVersionThatIsNotSemantic)
{
    auto text = test::read_file(m_dir / "app_config/app.json");
    auto const at = text.find("\"0.2.0\"");
    // Without this check, replace would throw on npos if the version in app.json had changed.
    ASSERT_NE(at, std::string::npos);
    // Seven characters are replaced, the five of 0.2.0 and its two quotes. The result lacks the
    // patch number that a semantic version needs.
    write("app.json", text.replace(at, 7, "\"0.2\""));
    auto const run = generate();
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("is not a semantic version"), std::string::npos) << run.output;
}

} // namespace
} // namespace quenderly::framework::context
