// Visits of Vantrels this Mac is linked to already, with the stand-in service: switching,
// quitting, reconnecting, and what the service reports back.
#include <fstream>
#include <future>
#include <signal.h>
#include <sys/stat.h>

#include "link_fixture.h"
#include "support/stderr_file.h"
#include "thread_refusal.h"

namespace quenderly::computer::testing {
namespace {

// The fixture builds each computer id from the character at index 12 of the address. The scheme
// takes 8 characters and "web." takes 4, so index 12 is 'a' here and 'b' below; an address with
// another prefix would give a wrong id.
constexpr char const* a = "https://web.a.quenderly.space/";
constexpr char const* b = "https://web.b.quenderly.space/";

// Whether pid still runs (a zombie no longer does).
bool runs(pid_t pid)
{
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name in parentheses may itself hold spaces or ')', so only the last ')' ends it.
    // In "42 (x) y) S 1" the state is the 'S' two characters after that one.
    auto close = stat.rfind(')');
    // Text without a ')' or cut off before the state letter counts as not running.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The number after each "<word> " line of the log.
std::vector<pid_t> pids(std::string const& log, std::string const& word)
{
    std::vector<pid_t> found;
    // A match may lie anywhere in a line. The number ends at the first character that is no digit,
    // so "started 12\nstarted 34\n" gives 12 and 34; a word with no number after it makes
    // std::stoi throw.
    for (std::size_t at = log.find(word + " "); at != std::string::npos; at = log.find(word + " ", at + 1))
        found.push_back(std::stoi(log.substr(at + word.size() + 1)));
    return found;
}

class Visits : public LinkTest {
protected:
    // The links are stored before a test calls start(), so the app finds both Vantrels linked from
    // the beginning. The ids become "cmp_a" and "cmp_b", which the tests then look for in the log.
    Visits()
    {
        for (auto const* url : { a, b }) {
            modify_json(store(), [&](Links& links) {
                links[url] = Link { .computer_id = std::string("cmp_") + url[12], .access = "local", .terminal_sessions = true, .connected = {}, .all_listed = true };
                return true;
            });
        }
    }

    // Signs in to both hosts, so a test can switch between them without a sign-in being asked for.
    // A test about a missing sign-in calls start() alone instead.
    void start_signed_in()
    {
        start();
        sign_in_with_key("web.a.quenderly.space");
        sign_in_with_key("web.b.quenderly.space");
    }

    // Sends a line as the service, through the stand-in's FIFO.
    void from_service(json const& line) { std::ofstream(fifo) << line.dump() << "\n"; }

    void use_fifo()
    {
        fifo = root() / "service.fifo";
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ::setenv("STAND_IN_FIFO", fifo.c_str(), 1);
    }

    std::size_t count(std::string const& text) const { return quenderly::testing::occurrences(log_path(), text); }

    std::filesystem::path fifo;
};

TEST_F(Visits, SwitchingStopsTheFirstServiceBeforeTheNextDetection)
{
    start_signed_in();
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(wait_for_log("\"computer_id\":\"cmp_a\""));
    load(std::string(b) + "dashboard");
    ASSERT_TRUE(wait_for_log("\"computer_id\":\"cmp_b\""));
    auto text = log();
    auto ended = text.find("end of input");
    ASSERT_NE(ended, std::string::npos) << text;
    EXPECT_LT(text.find("cmp_a"), ended);
    // With exactly two detections, rfind gives the second one. A log without the word would give
    // npos and satisfy this line, so the count below is needed as well.
    EXPECT_LT(ended, text.rfind("detection")) << text;
    EXPECT_EQ(count("detection"), 2u);
    EXPECT_TRUE(sign_ins.empty());
}

TEST_F(Visits, AVisitWhoseThreadCannotStartIsSaidOnceAndTheNextLoadTriesAgain)
{
    start_signed_in();
    {
        quenderly::testing::StandardErrorFile said(root() / "stderr");
        // The refusal hits the next thread started from here, so it is made after the sign-ins and
        // directly before the load it is meant for.
        ThreadRefusal refusal;
        load(std::string(a) + "dashboard");
        ASSERT_TRUE(refusal.refused());
        EXPECT_EQ(quenderly::testing::occurrences(said.path(), fmt::format("quenderly-shell: couldn't start the visit of {}: ", a)), 1u)
            << said.text();
    }
    // The refused visit must leave no current address behind. Loading the dashboard that is
    // already current starts no visit, so a leftover address would keep the second load from
    // trying again.
    EXPECT_FALSE(current(app())->url.has_value());
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(wait_for_log("\"computer_id\":\"cmp_a\""));
    // One detection for two loads: the refused visit never got that far.
    EXPECT_EQ(count("detection"), 1u);
}

// One way to break the resource folder. The name becomes the test's suffix, so it may hold only
// letters, digits and underscores.
struct MissingFiles {
    char const* name;
    char const* path;  // below the resource folder
};

class WithoutTheService : public Visits, public ::testing::WithParamInterface<MissingFiles> {};

TEST_P(WithoutTheService, SaysSoOnceAndStartsNothing)
{
    // Removed before start(), so the app never sees the complete folder. remove_all takes a single
    // file as well as a whole folder, which lets one test body serve all three cases.
    std::filesystem::remove_all(root() / "resources" / GetParam().path);
    quenderly::testing::StandardErrorFile said(root() / "stderr");
    // Not signed in with the key: the visit asks for the sign-in right after it would have started
    // the service.
    start();
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(pump_until([&] { return !sign_ins.empty(); }, 20s));
    EXPECT_EQ(quenderly::testing::occurrences(said.path(),
                  "quenderly-shell: this build has no computer service, or only part of it; the agents can't be reached\n"),
        1u)
        << said.text();
    EXPECT_FALSE(current(app())->supervisor.has_value());
    EXPECT_EQ(count("started"), 0u);
    // Detection still runs although there is no service to start afterwards.
    EXPECT_EQ(count("detection"), 1u);
}

INSTANTIATE_TEST_SUITE_P(ComputerLink, WithoutTheService,
    ::testing::Values(MissingFiles { "no_folder", "computer" }, MissingFiles { "no_service", "computer/service/src/main.mjs" },
        MissingFiles { "no_adapter", "computer/adapters/node_modules/pi-acp/dist/index.js" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Visits, OtherPagesLeaveARunningServiceAndTheSameDashboardStartsNoVisit)
{
    start_signed_in();
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(wait_for_log("read {"));
    load("https://example.com/");
    load(std::string(a) + "dashboard");
    // The condition never holds, so this pumps for the full 300 ms and gives a wrongly started
    // second visit time to show up in the log.
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(count("detection"), 1u);
    EXPECT_EQ(count("end of input"), 0u);
}

TEST_F(Visits, QuitKillsAServiceThatIgnoresItsInputAndItsGroupAfterFiveSeconds)
{
    ::setenv("STAND_IN_IGNORE_END", "1", 1);
    ::setenv("STAND_IN_GRANDCHILD", "1", 1);
    start_signed_in();
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(wait_for_log("read {"));
    ASSERT_TRUE(wait_for_log("grandchild "));
    auto service = pids(log(), "started").at(0);
    auto grandchild = pids(log(), "grandchild").at(0);
    // quit() blocks until the service is gone, so it runs on a thread of its own while this one
    // moves the clock. The future's destructor waits for quit() too, even when an ASSERT leaves
    // the test early.
    auto quitting = std::async(std::launch::async, [&] { quit(app()); });
    ASSERT_TRUE(wait_for_log("end of input"));
    EXPECT_EQ(quitting.wait_for(200ms), std::future_status::timeout) << "still waiting for the service";
    // Four seconds here and one more below make up the five second limit; the service must outlive
    // the first step and not the second.
    advance(4s);
    EXPECT_EQ(quitting.wait_for(200ms), std::future_status::timeout) << "killed before five seconds";
    EXPECT_TRUE(runs(service));
    advance(1s);
    EXPECT_EQ(quitting.wait_for(10s), std::future_status::ready);
    // SIGKILL takes effect a moment after it is sent.
    EXPECT_TRUE(pump_until([&] { return !runs(service) && !runs(grandchild); }, 2s));
}

// The program ends while the login shell is still busy with its start-up files: the shell and
// what it started go at once, and the visit thread is done before the end returns.
TEST_F(Visits, TheEndGivesUpASlowDetectionAndWaitsForTheVisit)
{
    // The profile logs the process id of its background sleep and then blocks in a second one. The
    // "job " line therefore shows both that the shell is still busy and which process has to
    // disappear with it.
    write_file(root() / "home/.profile",
        "echo detection >> \"$STAND_IN_LOG\"\nsleep 300 &\necho \"job $!\" >> \"$STAND_IN_LOG\"\nsleep 300\n");
    // Far beyond any test's time: only giving up can end this detection.
    detection = { .shell = std::chrono::hours(1), .version = std::chrono::hours(1) };
    start_signed_in();
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(wait_for_log("job "));
    auto job = pids(log(), "job").at(0);
    {
        quenderly::testing::StandardErrorFile caught(root() / "stderr");
        app().exit(0);
        driver().pump();
        end(app());
        EXPECT_EQ(caught.text(), "");
    }
    // The 30 seconds are far below the 300 the job would sleep, so a job that is gone was ended
    // and did not simply finish.
    EXPECT_TRUE(pump_until([&] { return !runs(job); }, 30s)) << "job " << job;
    EXPECT_EQ(count("started"), 0u);
    EXPECT_EQ(count("detection"), 1u);
}

TEST_F(Visits, ReconnectReachesARunningServiceOnlyAndNeverBlocks)
{
    start_signed_in();
    reconnect(app());  // no service yet: nothing
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(wait_for_log("read {"));
    reconnect(app());
    EXPECT_TRUE(wait_for_log("read {\"t\":\"reconnect\"}"));
    // A single line for two calls shows that the one made before there was a service was dropped,
    // not kept for later.
    EXPECT_EQ(count("reconnect"), 1u);
}

TEST_F(Visits, ReconnectDoesNotWaitForAServiceThatStoppedReading)
{
    ::setenv("STAND_IN_STOP_READING", "1", 1);
    start_signed_in();
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(wait_for_log("read {"));
    // Far more than the pipe holds; each must come back at once on the main thread.
    auto began = std::chrono::steady_clock::now();
    // One line is {"t":"reconnect"} and a newline, 18 bytes, so 20000 of them are 360000 bytes,
    // against the 64 KiB a Linux pipe holds by default.
    for (int i = 0; i < 20000; ++i)
        reconnect(app());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "a reconnect waited for the pipe";
}

TEST_F(Visits, ARefusedLinkIsForgottenAndLinkedAgain)
{
    use_fifo();
    start_signed_in();
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(wait_for_log("read {"));
    ::testing::internal::CaptureStderr();
    from_service({ { "t", "link" }, { "state", "refused" } });
    // A new visit: the service stops, detection runs again, and this Mac is no longer linked.
    bool relinked = wait_for_log("end of input") && pump_until([&] { return count("detection") == 2; }, 20s);
    // The outcome is kept in a bool up to here because an ASSERT that failed earlier would return
    // with standard error still captured.
    auto said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(relinked) << log();
    EXPECT_NE(said.find(fmt::format("quenderly-shell: {} refused this Mac's link; linking it again\n", a)), std::string::npos) << said;
    EXPECT_FALSE(read_json(store()).contains(a));
    EXPECT_TRUE(read_json(store()).contains(b));
}

TEST_F(Visits, AWideningTheVantrelAsksForIsAskedThenTheLineIsSentOnce)
{
    use_fifo();
    start_signed_in();
    load(std::string(a) + "dashboard");
    ASSERT_TRUE(wait_for_log("read {"));
    // One message with both a narrowing (access off) and a widening (codex connected). The first
    // must be stored at once, the second only after the user agrees.
    from_service({ { "t", "settings" }, { "access", "off" }, { "harnesses", json::array({ { { "harness", "codex" }, { "connected", true } } }) } });
    ASSERT_TRUE(pump_until([&] { return !driver().alerts().empty(); }, 20s));
    EXPECT_EQ(read_json(store()).at(a).access, "off") << "the narrowing is kept before the answer";
    EXPECT_EQ(driver().alerts()[0].alert.title, "Turn on Codex?");
    // No further config line goes out while the alert is open; the second one follows the answer.
    EXPECT_EQ(count("\"t\":\"config\""), 1u);
    driver().answer_alert(0, 0);
    ASSERT_TRUE(pump_until([&] { return count("\"t\":\"config\"") == 2; }, 20s));
    EXPECT_EQ(read_json(store()).at(a).connected, (std::map<std::string, bool> { { "codex", true } }));
    auto text = log();
    // Cuts the JSON out of the last "read " line, from 5 characters after its start up to the
    // newline.
    auto second = json::parse(text.substr(text.rfind("read ") + 5, text.find('\n', text.rfind("read ")) - text.rfind("read ") - 5));
    EXPECT_EQ(second["access"], "off");
}

} // namespace
} // namespace quenderly::computer::testing
