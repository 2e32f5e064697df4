// Reading run starts out of requests to the computer service, against real folders.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "consent/consent.h"
#include "support/temporary_folder.h"

namespace quenderly::consent {
namespace {

namespace fs = std::filesystem;

// home/ with the folders a and b, a file, a link to b and a link to a folder outside home.
class RunStart : public ::testing::Test {
protected:
    // The order matters: std::ofstream does not create parent folders, so home has to exist before
    // notes.txt is written, and b and the outside folder exist before the links to them are made.
    void SetUp() override
    {
        fs::create_directories(home() / "a");
        fs::create_directories(home() / "b");
        fs::create_directories(outside());
        std::ofstream(home() / "notes.txt") << "not a folder";
        fs::create_directory_symlink(home() / "b", home() / "to-b");
        fs::create_directory_symlink(outside(), home() / "away");
    }

    fs::path home() const { return m_folder.path() / "home"; }
    // Two levels deep: followed on disk, ~/away/.. would be the folder elsewhere, which holds no
    // b. If the link were followed before the dots, ~/away/../b would not be found and its case
    // would fail.
    fs::path outside() const { return m_folder.path() / "elsewhere" / "deep"; }
    // The temporary folder may itself be reached through a link, so expected paths are resolved to
    // their real form before they are compared. fs::canonical throws for a path that does not
    // exist, so this fits only folders made in SetUp.
    std::string canonical(fs::path const& path) const { return fs::canonical(path).string(); }

    // Wraps a body in a request with the method and path of a run start, so a test varies the body
    // alone. The home folder is handed over as it stands, and run_of has to resolve it itself.
    RunRequest start(nlohmann::json body) const
    {
        return run_of({ { "engine", "codex" }, { "method", "POST" }, { "path", "/v1/runs" }, { "body", std::move(body) } },
            home().string());
    }

private:
    testing::TemporaryFolder m_folder;
};

TEST_F(RunStart, FolderResolvesToItsCanonicalPath)
{
    struct Case {
        char const* name;
        nlohmann::json folder;  // discarded: no member
        fs::path expected;
    };
    for (auto const& c : std::vector<Case> {
             { "missing", nlohmann::json::value_t::discarded, home() },
             { "null", nullptr, home() },
             { "tilde", "~", home() },
             { "tilde slash", "~/", home() },
             { "inside home", "~/a", home() / "a" },
             // By text first: the link "away" leads elsewhere, but ~/away/../b is ~/b.
             { "dots by text", "~/away/../b", home() / "b" },
             { "dots", "~/a/../b", home() / "b" },
             { "symbolic link", (home() / "to-b").string(), home() / "b" },
             { "absolute with dots", (home() / "a" / ".." / "b" / ".").string(), home() / "b" },
             { "absolute outside home", outside().string(), outside() },
         }) {
        SCOPED_TRACE(c.name);
        nlohmann::json body = { { "sessionId", "s1" } };
        // A discarded value leaves the member out, while nullptr sends an explicit null. Both have
        // to end in the home folder, but they reach run_of as different bodies.
        if (!c.folder.is_discarded())
            body["folder"] = c.folder;
        auto read = start(body);
        auto const* run = std::get_if<consent::Run>(&read);
        // A refused folder would leave run null, so the test has to stop before run is read below.
        // This ends the whole test: rows after a failing one are not tried.
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(run->folder, canonical(c.expected));
    }
}

// Two kinds of refusal are told apart. Values that are no text, and text that is neither absolute
// nor under ~/, get 400 whatever is on disk: ./a is refused although home has an a. A well-formed
// path that leads to no directory gets 404, and notes.txt shows that an existing file counts as
// not found too.
TEST_F(RunStart, FoldersThatAreNoPathOrNoDirectoryAreRefused)
{
    struct Case {
        nlohmann::json folder;
        int status;
        char const* error;
    };
    for (auto const& c : std::vector<Case> {
             { "projects/x", 400, "invalid_run" },
             { "", 400, "invalid_run" },
             { "~alice/x", 400, "invalid_run" },
             { "./a", 400, "invalid_run" },
             { 5, 400, "invalid_run" },
             { nlohmann::json::array({ "/" }), 400, "invalid_run" },
             { "~/notes.txt", 404, "folder_not_found" },
             { "~/missing", 404, "folder_not_found" },
             { "/nonexistent-quenderly-folder/x", 404, "folder_not_found" },
         }) {
        SCOPED_TRACE(c.folder.dump());
        auto read = start({ { "folder", c.folder } });
        auto const* answer = std::get_if<ErrorAnswer>(&read);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->error, c.error);
    }
}

TEST_F(RunStart, ErrorAnswerIsTheServiceShape)
{
    auto answer = ErrorAnswer { .status = 404, .error = "folder_not_found" }.to_json();
    EXPECT_EQ(answer, nlohmann::json::parse(R"({"status": 404, "body": {"error": "folder_not_found"}})"));
    // nlohmann::json compares numbers across types, so 404.0 would equal 404 in the check above.
    // The type is asked for separately to pin the status to an integer.
    EXPECT_TRUE(answer["status"].is_number_integer());
}

// Method and path are compared whole and with case: post, a trailing slash and a query each make
// the request something else. A missing method and a request that is no object get the same
// answer, not an error.
TEST_F(RunStart, OnlyAPostOnExactlyV1RunsIsARunStart)
{
    for (auto const& request : std::vector<nlohmann::json> {
             { { "method", "GET" }, { "path", "/v1/runs" } },
             { { "method", "POST" }, { "path", "/v1/runs/" } },
             { { "method", "post" }, { "path", "/v1/runs" } },
             { { "method", "POST" }, { "path", "/v1/runs?x=1" } },
             { { "method", "POST" }, { "path", "/v1/run" } },
             { { "path", "/v1/runs" } },
             nlohmann::json::array({ "POST", "/v1/runs" }),
             nullptr,
         }) {
        SCOPED_TRACE(request.dump());
        // A folder that would be refused: a request that is not a run start is never looked at.
        auto with_body = request;
        // Only objects can take the member. operator[] with a text key throws on an array, and it
        // would turn the null request into an object, which would lose that case.
        if (with_body.is_object())
            with_body["body"] = { { "folder", "relative" } };
        EXPECT_TRUE(std::holds_alternative<NotARunStart>(run_of(with_body, home().string())));
    }
}

// A wrong type here does not refuse the run, as it does for folder: engine and session fall back
// to empty text and the chat mode to no value.
TEST_F(RunStart, EngineSessionAndChatModeAreTakenWhenText)
{
    auto read = start({ { "sessionId", "s-7" }, { "folder", "~/a" }, { "chatMode", "plan" } });
    auto const* run = std::get_if<consent::Run>(&read);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->engine, "codex");
    EXPECT_EQ(run->session_id, "s-7");
    EXPECT_EQ(run->chat_mode, "plan");

    read = run_of({ { "engine", 3 }, { "method", "POST" }, { "path", "/v1/runs" }, { "body", { { "sessionId", 9 }, { "chatMode", false } } } },
        home().string());
    // run pointed into the old value of read, so it has to be fetched again after each assignment.
    run = std::get_if<consent::Run>(&read);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->engine, "");
    EXPECT_EQ(run->session_id, "");
    EXPECT_EQ(run->chat_mode, std::nullopt);
    EXPECT_EQ(run->folder, canonical(home()));

    // A body that is no object has no folder: the run goes to the home folder.
    read = run_of({ { "method", "POST" }, { "path", "/v1/runs" }, { "body", "text" } }, home().string());
    run = std::get_if<consent::Run>(&read);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->folder, canonical(home()));
}

} // namespace
} // namespace quenderly::consent
