/*
 * Runs the updater against an HTTPS server inside the test program, from reading the feed through
 * download and verification to installing over a running bundle. The server answers from a table
 * of whole raw HTTP responses keyed by path. A test fills it by publishing a sealed and signed
 * bundle, or overwrites one entry with a faulty answer, and then runs the update code through a
 * builder pointed at that server. The signing keys are shared by the suite; the server, the folder
 * and the running bundle are new for each test.
 */
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../net/scripted_server.h"
#include "../net/test_pki.h"
#include "common/base64.h"
#include "support/largest_allocation.h"
#include "support/temporary_folder.h"
#include "support/sealed_bundle.h"
#include "update/phase.h"

namespace quenderly::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::testing::Peer;
using net::testing::reply;
using net::testing::ScriptedServer;
using testing::MinisignKey;
using namespace testing::bundles;

// What the endpoint in builder() becomes once {{current_version}} is filled in with 1.0.0. The
// server finds answers by exact path, so a change to the channel, platform or version there has to
// be made here too.
constexpr char const* feed_path = "/desktop/stable/linux-x86_64/1.0.0";

// Answers each request by its path from a table the test may change at any time; records the
// paths asked for.
class DownloadServer {
public:
    // The callback uses the members of this object, so requests are served from the same table
    // that set() changes.
    DownloadServer()
        : m_server([this](Peer& peer) { serve(peer); }, net::testing::test_pki().server)
    {
    }

    void set(std::string const& path, std::string answer)
    {
        // Puts a new string in place instead of altering the old one, so a request already being
        // served keeps the answer it took.
        std::lock_guard lock(m_mutex);
        m_answers[path] = std::make_shared<std::string const>(std::move(answer));
    }
    std::string answer(std::string const& path) const
    {
        std::lock_guard lock(m_mutex);
        // at() throws for a path that was never set, so a mistyped path ends the test instead of
        // giving an empty answer.
        return *m_answers.at(path);
    }
    void set_delay(std::chrono::milliseconds delay) { m_delay = delay; }
    std::vector<std::string> asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::string channel() const { return fmt::format("https://localhost:{}/desktop/stable/", m_server.port()); }
    std::vector<net::testing::ReceivedRequest> requests() const { return m_server.requests(); }

private:
    void serve(Peer& peer)
    {
        auto request = peer.read_request();
        if (!request)
            return;
        // Skips the four characters of "GET " and reads up to the next space. For "GET /a
        // HTTP/1.1" the space is at 6, so the path is substr(4, 2), "/a". A method of another
        // length would give a wrong path.
        auto const line_end = request->head.find(' ', 4);
        auto const path = request->head.substr(4, line_end - 4);
        // Shared, not copied: a test may count what the client allocates meanwhile.
        std::shared_ptr<std::string const> answer;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the lookup, so paths that end in 404 are listed as well.
            m_asked.push_back(path);
            auto const found = m_answers.find(path);
            answer = found != m_answers.end() ? found->second
                                              : std::make_shared<std::string const>(reply("404 Not Found", {}, ""));
        }
        // Outside the lock, so a delayed answer does not hold up set() or asked(). The answer was
        // chosen before the wait: a set() during the delay takes effect from the next request.
        std::this_thread::sleep_for(m_delay.load());
        peer.write(*answer);
    }

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<std::string const>> m_answers;
    std::vector<std::string> m_asked;
    // Atomic because the test sets it without taking the mutex that guards the table and the list.
    std::atomic<std::chrono::milliseconds> m_delay { 0ms };
    // Declared last: the members that serve() uses exist before the server does, and outlive it on
    // destruction.
    ScriptedServer m_server;
};

// The feed's JSON with a single platform entry. The default signature is for cases that are
// decided before any archive is verified; a download that should succeed needs the one publish()
// returns.
std::string release(std::string const& version, std::string const& url, std::string const& signature = "c2ln")
{
    return nlohmann::json { { "version", version }, { "notes", "n" }, { "pub_date", "2026-12-17T00:00:00Z" },
        { "platforms", { { "linux-x86_64", { { "url", url }, { "signature", signature } } } } } }
        .dump();
}

std::string ok(std::string const& body)
{
    return reply("200 OK", { { "Content-Type", "application/json" } }, body);
}

// The fixture holds everything a check needs: builder() and feed() describe the client's side,
// publish() fills the server's side, and `running` is the installed app. A test that wants other
// limits or a timeout changes its own copy of the builder.
class FeedTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { keys = std::make_unique<KeyRing>(); }
    static void TearDownTestSuite() { keys.reset(); }
    static inline std::unique_ptr<KeyRing> keys;

    void SetUp() override
    {
        // The bundle is sealed with the same key that publish() uses for updates, so the installed
        // app and a properly published update carry seals of one origin.
        fs::create_directories(running.parent_path());
        make_bundle(running, "version 1.0.0", QUENDERLY_SEAL_TOOL);
        seal_bundle(running, keys->seal);
    }

    UpdaterBuilder builder() const
    {
        // Built afresh on each call. The limits reappear as plain numbers in the expected
        // messages: 65536 for the feed, and 4 << 20, which is 4194304, for the archive.
        UpdaterBuilder b {
            .settings = { .endpoint = server.channel() + "linux-x86_64/{{current_version}}",
                .pubkey = base64::encode(keys->update.public_text()),
                .require_signed_version = true,
                .allow_downgrades = false },
            .current_version = "1.0.0",
            .platform = "linux-x86_64",
            .limits = { .feed_bytes = 65536, .archive_bytes = 4 << 20 },
        };
        // Sends every host name to the local machine, so no lookup leaves it.
        b.client.resolver = [](std::string_view) -> Result<std::vector<std::string>> {
            return std::vector<std::string> { "127.0.0.1" };
        };
        return b;
    }

    Feed feed() const { return Feed { *url::parse(server.channel()), "x86_64" }; }

    // The full address that goes into the feed; archive_path() gives the same place as the server
    // sees it in a request. The two have to agree, or the download is answered with 404. For 1.4.0
    // both end in /desktop/stable/1.4.0/Quenderly_1.4.0_x86_64.app.tar.gz.
    std::string archive_url(std::string const& version) const
    {
        return fmt::format("{0}{1}/Quenderly_{1}_x86_64.app.tar.gz", server.channel(), version);
    }
    std::string archive_path(std::string const& version) const
    {
        return fmt::format("/desktop/stable/{0}/Quenderly_{0}_x86_64.app.tar.gz", version);
    }

    // Publishes version: a sealed bundle packed and signed for signed_version, with the feed
    // pointing at it. Returns the signature as the feed carries it.
    std::string publish(std::string const& version, std::string const& signed_version = {},
        std::function<void(fs::path const&)> const& tamper = {})
    {
        // Needed only while the bundle is built and signed; what is published lives on as bytes in
        // the server's table.
        testing::TemporaryFolder staging;
        auto const bundle = staging.path() / "Quenderly.app";
        make_bundle(bundle, "version " + version, QUENDERLY_SEAL_TOOL);
        seal_bundle(bundle, keys->seal);
        // After sealing but before packing: the archive's signature then covers the changed bundle
        // and verifies, and the seal alone gives the change away.
        if (tamper)
            tamper(bundle);
        auto const archive = pack(bundle);
        auto const file = staging.path() / "archive.tar.gz";
        // The signed comment names a version of its own. publish("1.5.0", "1.6.0") therefore gives
        // a genuine signature over the right bytes and file name that speaks for the wrong
        // version.
        auto const signature = base64::encode(keys->update.sign(file,
            fmt::format("timestamp:1\tfile:Quenderly_{0}_x86_64.app.tar.gz\tversion:{1}", version,
                signed_version.empty() ? version : signed_version)));
        server.set(archive_path(version), reply("200 OK", {}, archive));
        server.set(feed_path, ok(release(version, archive_url(version), signature)));
        return signature;
    }

    std::size_t downloads() const
    {
        // Counts requests, not successes: an archive answered with 404 or refused after the
        // download is counted too.
        auto const asked = server.asked();
        return std::ranges::count_if(asked, [](auto const& p) { return p.ends_with(".tar.gz"); });
    }

    DownloadServer server;
    testing::TemporaryFolder folder;
    // Initialised from `folder`, so it has to stay declared after it.
    fs::path running = folder.path() / "Applications" / "Quenderly.app";
};

// Each row puts one answer on the feed path and runs one check, which stops at the offer: no
// archive is published here, as the rule is applied to the URL alone.
TEST_F(FeedTest, ReadsTheFeedAndHoldsTheArchiveToTheChannelsRule)
{
    struct Case {
        char const* name;
        // A function and not a string, because archive URLs contain the port of this test's
        // server.
        std::function<std::string(FeedTest&)> answer;
        char const* version;  // offered; nullptr with error nullptr: no update
        char const* error;
    };
    // The version in the feed and the URL are given apart, so that a row can make them disagree.
    // Both are captured by value since the returned function outlives this call.
    auto const offer = [](char const* version, std::function<std::string(FeedTest&)> url) {
        return [version, url](FeedTest& t) { return ok(release(version, url(t))); };
    };
    auto const proper = [](char const* version) { return [version](FeedTest& t) { return t.archive_url(version); }; };
    auto const variant = [](char const* pattern) {
        return [pattern](FeedTest& t) { return fmt::format(fmt::runtime(pattern), t.server.channel()); };
    };
    // The running version is 1.0.0. By semantic versioning 1.0.1-beta.2 comes after it and is
    // offered, while 1.0.0-rc.1 comes before it and counts as no update, not as an error.
    std::vector<Case> const cases {
        { "no update", [](FeedTest&) { return reply("204 No Content", {}, ""); }, nullptr, nullptr },
        { "a newer version", offer("1.4.0", proper("1.4.0")), "1.4.0", nullptr },
        { "a newer pre-release", offer("1.0.1-beta.2", proper("1.0.1-beta.2")), "1.0.1-beta.2", nullptr },
        { "the same version", offer("1.0.0", proper("1.0.0")), nullptr, nullptr },
        { "an older version", offer("0.9.9", proper("0.9.9")), nullptr, nullptr },
        { "a pre-release of the running version", offer("1.0.0-rc.1", proper("1.0.0-rc.1")), nullptr, nullptr },
        { "a redirect", [](FeedTest&) { return reply("302 Found", { { "Location", "https://localhost/x" } }, ""); },
            nullptr, "The update feed answered with status 302." },
        { "a server error", [](FeedTest&) { return reply("500 Internal Server Error", {}, "oops"); }, nullptr,
            "The update feed answered with status 500." },
        { "bad JSON", [](FeedTest&) { return ok("{\"version\": "); }, nullptr, "The update feed's answer is not a JSON object." },
        { "no entry for this platform",
            [](FeedTest& t) {
                // The version is newer and the entry has both its fields, so the missing
                // linux-x86_64 key alone decides the outcome.
                return ok(nlohmann::json { { "version", "1.4.0" },
                    { "platforms", { { "darwin-aarch64", { { "url", t.archive_url("1.4.0") }, { "signature", "x" } } } } } }
                        .dump());
            },
            nullptr, "The update feed offers nothing for linux-x86_64." },
        { "a version that is not semantic", offer("1.4", variant("{}1.4/Quenderly_1.4_x86_64.app.tar.gz")), nullptr,
            "The update feed offers \"1.4\", which is not a semantic version." },
        { "a version that would climb out of the folder",
            offer("../../1.4.0", variant("{}../../1.4.0/Quenderly_1.4.0_x86_64.app.tar.gz")), nullptr,
            "The update feed offers \"../../1.4.0\", which is not a semantic version." },
        { "a version with a control character", offer("1.4.0\n", proper("1.4.0")), nullptr,
            "The update feed offers \"1.4.0\\x0a\", which is not a semantic version." },
        { "a file name in other letter case", offer("1.4.0", variant("{}1.4.0/quenderly_1.4.0_x86_64.app.tar.gz")),
            nullptr, "The update feed returned an unexpected archive URL." },
        { "a query", offer("1.4.0", variant("{}1.4.0/Quenderly_1.4.0_x86_64.app.tar.gz?x=1")), nullptr,
            "The update feed returned an unexpected archive URL." },
        { "another host",
            offer("1.4.0",
                [](FeedTest&) { return std::string("https://elsewhere.example/desktop/stable/1.4.0/Quenderly_1.4.0_x86_64.app.tar.gz"); }),
            nullptr, "The update feed returned an unexpected archive URL." },
        { "the staging channel's archive",
            offer("1.4.0",
                [](FeedTest& t) {
                    auto url = t.archive_url("1.4.0");
                    // Swaps the eight characters of "/stable/" and leaves the host, version and
                    // file name as they should be.
                    return url.replace(url.find("/stable/"), 8, "/staging/");
                }),
            nullptr, "The update feed returned an unexpected archive URL." },
        { "another version's folder", offer("1.4.0", variant("{}1.3.0/Quenderly_1.4.0_x86_64.app.tar.gz")), nullptr,
            "The update feed returned an unexpected archive URL." },
        { "another processor's archive", offer("1.4.0", variant("{}1.4.0/Quenderly_1.4.0_aarch64.app.tar.gz")),
            nullptr, "The update feed returned an unexpected archive URL." },
        { "an upper-case host", offer("1.4.0", [](FeedTest& t) {
              auto url = t.archive_url("1.4.0");
              // Host names do not depend on letter case, so this is accepted, unlike the file name
              // in other letter case above.
              return url.replace(url.find("localhost"), 9, "LOCALHOST");
          }),
            "1.4.0", nullptr },
        { "an oversized answer", [](FeedTest&) { return ok(std::string(70000, ' ')); }, nullptr,
            "The update feed's answer is larger than 65536 bytes." },
        { "an oversized answer without a length",
            [](FeedTest&) {
                // Neither chunk passes 65536 bytes by itself; together they make 80000. With no
                // length announced, the excess shows only while the body is being read.
                return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + net::testing::chunk(std::string(40000, ' '))
                    + net::testing::chunk(std::string(40000, ' ')) + net::testing::chunk("");
            },
            nullptr, "The update feed's answer is larger than 65536 bytes." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set(feed_path, c.answer(*this));
        // An optional inside a result, which keeps three outcomes apart: an error, a good answer
        // without an update, and an offered update.
        auto const offered = feed().check(builder());
        if (c.error) {
            ASSERT_FALSE(offered.has_value());
            EXPECT_EQ(offered.error().detail, c.error);
        } else if (c.version) {
            ASSERT_TRUE(offered.has_value()) << offered.error().detail;
            ASSERT_TRUE(offered->has_value());
            EXPECT_EQ((*offered)->version, c.version);
        } else {
            ASSERT_TRUE(offered.has_value()) << offered.error().detail;
            EXPECT_FALSE(offered->has_value());
        }
    }
    // The first request belongs to the first row. It shows that the version was filled into the
    // endpoint and that JSON was asked for; the line breaks around the header make the search
    // match a whole line.
    auto const requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].head.starts_with(fmt::format("GET {} HTTP/1.1\r\n", feed_path))) << requests[0].head;
    EXPECT_NE(requests[0].head.find("\r\nAccept: application/json\r\n"), std::string::npos) << requests[0].head;
}

TEST_F(FeedTest, ARequestPastItsTimeLimitFails)
{
    server.set(feed_path, reply("204 No Content", {}, ""));
    // Three times the limit set below, so the answer cannot arrive in time. The server waits after
    // it has read the request, which puts the delay in the answer and not in the connection.
    server.set_delay(600ms);
    auto b = builder();
    b.timeout = 200ms;
    auto const offered = feed().check(b);
    ASSERT_FALSE(offered.has_value());
    EXPECT_NE(offered.error().detail.find("did not answer within 200 ms"), std::string::npos) << offered.error().detail;
}

TEST_F(FeedTest, AStoppedCheckEndsAtOnce)
{
    server.set(feed_path, reply("204 No Content", {}, ""));
    // Longer than the 1000 ms allowed at the end: a check that sat out the answer would fail the
    // test, while one stopped after about 100 ms has plenty of room on a slow machine.
    server.set_delay(1500ms);
    auto b = builder();
    // Works on a copy of the stop handle, which has to share its state with the one in `b` for the
    // cancel to reach the check.
    std::thread stopper([stop = b.stop] {
        std::this_thread::sleep_for(100ms);
        stop.cancel();
    });
    auto const started = std::chrono::steady_clock::now();
    auto const offered = feed().check(b);
    // A thread that is still joinable when destroyed ends the whole program.
    stopper.join();
    EXPECT_FALSE(offered.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
}

// One Phase lives through the whole test, and each step starts from what the last one left: ready
// with the first signature, ready with the second, unchanged by the failures, and idle at the end.
// recheck() gives true when a new update became ready, and false when nothing new did.
TEST_F(FeedTest, DownloadsANewUpdateOnceAndKeepsWhatIsReady)
{
    auto phase = Phase::idle();
    int downloading = 0;
    auto const on_downloading = [&] { ++downloading; };
    auto const first_signature = publish("1.4.0");

    auto became = phase.recheck(builder(), feed(), running, on_downloading);
    ASSERT_TRUE(became.has_value()) << became.error().detail;
    EXPECT_TRUE(*became);
    EXPECT_EQ(downloading, 1);
    ASSERT_EQ(phase.kind(), PhaseKind::Ready);
    EXPECT_EQ(phase.ready()->record.version, "1.4.0");
    EXPECT_EQ(downloads(), 1U);

    // The same update again: nothing is fetched.
    became = phase.recheck(builder(), feed(), running, on_downloading);
    ASSERT_TRUE(became.has_value()) << became.error().detail;
    EXPECT_FALSE(*became);
    EXPECT_EQ(downloads(), 1U);
    EXPECT_EQ(downloading, 1);

    // The same version with a new signature is a new update.
    auto const second_signature = publish("1.4.0");
    // The next step means something only if the signatures differ, as the version and URL are the
    // same as before.
    ASSERT_NE(first_signature, second_signature);
    became = phase.recheck(builder(), feed(), running, on_downloading);
    ASSERT_TRUE(became.has_value()) << became.error().detail;
    EXPECT_TRUE(*became);
    EXPECT_EQ(phase.ready()->record.signature, second_signature);
    EXPECT_EQ(downloads(), 2U);

    // Failed downloads leave the ready update held.
    struct Failure {
        char const* name;
        std::function<void(FeedTest&)> publish;
        char const* error;
    };
    // Each row offers 1.5.0 and spoils one thing: the fetch, the version in the signature, the
    // bytes, the size or the seal. Rows that replace the archive do so after publish(), which
    // would otherwise overwrite their answer.
    std::vector<Failure> const failures {
        { "an archive that is gone",
            [](FeedTest& t) {
                t.publish("1.5.0");
                t.server.set(t.archive_path("1.5.0"), reply("404 Not Found", {}, ""));
            },
            "The update download answered with status 404." },
        { "a signature for another version", [](FeedTest& t) { t.publish("1.5.0", "1.6.0"); },
            "The update's signature is for version \"1.6.0\", not \"1.5.0\"." },
        { "a tampered archive",
            [](FeedTest& t) {
                t.publish("1.5.0");
                t.server.set(t.archive_path("1.5.0"), reply("200 OK", {}, "not the signed bytes"));
            },
            "The update's signature does not verify: The signature does not match the data." },
        { "an oversized archive",
            [](FeedTest& t) {
                t.publish("1.5.0");
                // One byte over the builder's limit: 4194305 against 4194304.
                t.server.set(t.archive_path("1.5.0"), reply("200 OK", {}, std::string((4 << 20) + 1, 'x')));
            },
            "The update archive is larger than 4194304 bytes." },
        { "a bundle changed after sealing",
            [](FeedTest& t) { t.publish("1.5.0", {}, [](fs::path const& b) { testing::write_file(b / "quenderly-shell", "evil"); }); },
            "The update isn't signed as this app: quenderly-seal: quenderly-shell: contents differ from the seal" },
    };
    for (auto const& failure : failures) {
        SCOPED_TRACE(failure.name);
        failure.publish(*this);
        became = phase.recheck(builder(), feed(), running, on_downloading);
        ASSERT_FALSE(became.has_value());
        EXPECT_EQ(became.error().detail, failure.error);
        ASSERT_EQ(phase.kind(), PhaseKind::Ready);
        // Compares with the signature of the second 1.4.0, so a phase that took over the failed
        // 1.5.0 would be caught even though it is Ready.
        EXPECT_EQ(phase.ready()->record.signature, second_signature);
    }

    // A feed that offers nothing discards the ready update.
    server.set(feed_path, reply("204 No Content", {}, ""));
    became = phase.recheck(builder(), feed(), running, on_downloading);
    // An update that was withdrawn is a normal outcome: no error, and false since nothing became
    // ready.
    ASSERT_TRUE(became.has_value());
    EXPECT_FALSE(*became);
    EXPECT_EQ(phase.kind(), PhaseKind::Idle);
}

TEST_F(FeedTest, AnArchiveWithoutALengthNeverTakesMoreRoomThanTheCap)
{
    // Growing by doubling would pass this cap on the way to it.
    constexpr std::size_t cap = 3 << 20;
    // Signs the real archive, while the bodies served below are filled with 'x'. Neither can
    // verify, so the error tells how far the download came: a signature error at exactly the cap
    // means the size was accepted.
    auto const signature = publish("1.4.0");
    auto b = builder();
    b.limits.archive_bytes = cap;
    auto const updater = b.build();
    ASSERT_TRUE(updater.has_value()) << updater.error().detail;
    auto const chunked = [](std::size_t size) {
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The last piece is cut to fit. For 3145728 bytes that is 78 chunks of 40000 and one of
        // 25728; the empty chunk after the loop ends the body.
        for (std::size_t sent = 0; sent < size; sent += 40000)
            answer += net::testing::chunk(std::string(std::min<std::size_t>(40000, size - sent), 'x'));
        return answer + net::testing::chunk("");
    };
    for (auto const& [size, error] : std::vector<std::pair<std::size_t, char const*>> {
             { cap, "The update's signature does not verify: The signature does not match the data." },
             { cap + 1, "The update archive is larger than 3145728 bytes." },
         }) {
        SCOPED_TRACE(size);
        server.set(archive_path("1.4.0"), chunked(size));
        // Starts after the answer is stored, because that string, with its chunk framing, is
        // itself longer than the cap and would spoil the measurement.
        testing::LargestAllocation largest;
        // Filled in by hand, so download() runs without a feed check before it.
        UpdateRecord record;
        record.version = "1.4.0";
        record.archive_url = archive_url("1.4.0");
        record.signature = signature;
        auto const downloaded = updater->download(record);
        ASSERT_FALSE(downloaded.has_value());
        EXPECT_EQ(downloaded.error().detail, error);
        // The string's own terminator is the one byte over.
        EXPECT_LE(largest.bytes(), cap + 1);
    }
}

TEST_F(FeedTest, AnArchiveVerifiesHoweverItsPiecesArrive)
{
    // Bytes gzip cannot shrink, so the archive comes in many pieces and, without a length, moves
    // to larger buffers on the way.
    auto const signature = publish("1.4.0", {}, [](fs::path const& bundle) {
        std::string noise(2 << 20, '\0');
        // A fixed start gives the same bytes on every run. The product wraps at 32 bits, and the
        // top byte is taken because the low bits of such a generator repeat soon. The first state
        // is 1015568748, whose top byte is 60.
        std::uint32_t state = 1;
        for (auto& byte : noise) {
            state = state * 1664525 + 1013904223;
            byte = static_cast<char>(state >> 24);
        }
        testing::write_file(bundle / "noise", noise);
    });
    auto const sent = server.answer(archive_path("1.4.0"));
    // The stored answer is the raw response; the body starts four characters after the first blank
    // line's "\r\n\r\n".
    auto const archive = sent.substr(sent.find("\r\n\r\n") + 4);
    auto changed_middle = archive;
    // Flips a single bit, here and in the last byte below, so the length stays right and only the
    // content differs.
    changed_middle[archive.size() / 2] ^= 1;
    auto changed_end = archive;
    changed_end.back() ^= 1;
    // Chunks of an odd size: the client's pieces end anywhere in them.
    auto const chunked = [](std::string const& body) {
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // substr() stops at the end of the body, so the last chunk may be shorter.
        for (std::size_t sent = 0; sent < body.size(); sent += 1021)
            answer += net::testing::chunk(body.substr(sent, 1021));
        return answer + net::testing::chunk("");
    };
    auto b = builder();
    // Well above the size of this archive, so that the limit plays no part in the outcome.
    b.limits.archive_bytes = 64 << 20;
    auto const updater = b.build();
    ASSERT_TRUE(updater.has_value()) << updater.error().detail;
    // One record serves all the rows, since only the answer behind its URL changes.
    UpdateRecord record;
    record.version = "1.4.0";
    record.archive_url = archive_url("1.4.0");
    record.signature = signature;
    struct Case {
        char const* name;
        std::string answer;
        char const* error;  // nullptr: downloaded
    };
    std::vector<Case> const cases {
        { "whole, with its length", sent, nullptr },
        { "in chunks", chunked(archive), nullptr },
        { "in chunks, a byte changed in the middle one", chunked(changed_middle),
            "The update's signature does not verify: The signature does not match the data." },
        { "with its length, the last byte changed", reply("200 OK", {}, changed_end),
            "The update's signature does not verify: The signature does not match the data." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set(archive_path("1.4.0"), c.answer);
        auto const downloaded = updater->download(record);
        if (!c.error) {
            ASSERT_TRUE(downloaded.has_value()) << downloaded.error().detail;
            // The very bytes that were signed, with neither headers nor chunk framing left in
            // them.
            EXPECT_EQ(*downloaded, archive);
        } else {
            ASSERT_FALSE(downloaded.has_value());
            EXPECT_EQ(downloaded.error().detail, c.error);
        }
    }
}

TEST_F(FeedTest, InstallsOnlyWhatTheFeedStillOffers)
{
    publish("1.4.0");
    auto phase = Phase::idle();
    ASSERT_TRUE(phase.recheck(builder(), feed(), running, [] {}).has_value());
    // Takes the update out of the phase; from here the test holds it and installs it directly.
    auto ready = phase.take_ready();
    ASSERT_TRUE(ready.has_value());
    auto const before = tree_of(running);

    // install() asks the feed again before it changes anything. In the last row the version and
    // URL still match and only the signature differs, which is enough to refuse.
    for (auto const& [name, answer] : std::vector<std::pair<char const*, std::string>> {
             { "no update", reply("204 No Content", {}, "") },
             { "a newer update", ok(release("1.5.0", archive_url("1.5.0"))) },
             { "the same version signed again", ok(release("1.4.0", archive_url("1.4.0"), "b3RoZXI=")) },
         }) {
        SCOPED_TRACE(name);
        server.set(feed_path, answer);
        auto const installed = ready->install(builder(), feed(), running);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().detail, "This update is no longer offered. Check for updates again.");
        // A refusal leaves the running app as it was. The same `ready` is used for the next row,
        // so a refused install does not use it up.
        EXPECT_EQ(tree_of(running), before);
    }

    // Offers exactly what the record holds again, so the install that was refused three times now
    // goes through.
    server.set(feed_path, ok(release(ready->record.version, ready->record.archive_url, ready->record.signature)));
    auto const installed = ready->install(builder(), feed(), running);
    ASSERT_TRUE(installed.has_value()) << installed.error().detail;
    EXPECT_EQ(testing::read_file(running / "quenderly-shell"), "version 1.4.0");
    // The new bundle stands alone in its folder: no old copy or half-finished one is left beside
    // it.
    EXPECT_EQ(names_in(running.parent_path()), std::set<std::string> { "Quenderly.app" });
}

} // namespace
} // namespace quenderly::update
