/*
 * Runs a Supervisor against the service double and checks where each line the double writes ends
 * up: as an event at the owner, as a copy on our standard error, as an answer sent back, or
 * nowhere. A table drives one parameterised test, in which a marker line at the end of the output
 * shows that everything before it was handled. A second test covers the answers to calls, which
 * depend on the ids given out in order and on the test clock.
 */
#include <string>
#include <vector>

#include "fixture.h"

namespace quenderly::service::testing {
namespace {

using namespace std::string_literals;

// Written after a case's own output. Lines are handled in order, so once the owner has been told
// of this one, all earlier lines are done.
constexpr char const* end_marker = R"({"t":"started","end":1})";
// Kept compact and with sorted keys, as nlohmann::json writes it, because the line the double
// receives is compared as text.
constexpr char const* config_line = R"({"n":1,"t":"config"})";

// nested(2) gives "[[]]", and nested(0) an empty string, which is not JSON.
std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// An empty list means that nothing may arrive there, not that the check is skipped. No case draws
// copies from both the output and the errors, so the order in `copied` is that of a single stream.
struct ChannelCase {
    char const* name;
    std::string output;                  // what the service writes; the end marker follows
    bool overlong_first { false };       // a line of 32 MiB and one byte comes before the output
    std::string errors {};               // what it writes to its standard error
    bool output_ends_itself { false };   // the output closes after its own last line
    std::vector<std::string> events {};  // what the owner is told, in order
    std::vector<std::string> copied {};  // our standard error, in order
    std::vector<std::string> answers {}; // lines sent back after the first configuration line
};

// Expected events and answers have their keys sorted, whatever order the service used. In copies,
// bytes that are not UTF-8 appear as EF BF BD and the line feed is gone.
std::vector<ChannelCase> channel_cases()
{
    auto const deep_sign = R"({"t":"sign","nonce":"n","id":)" + nested(512) + "}";
    auto const limit_sign = R"({"t":"sign","nonce":"n","id":)" + nested(511) + "}";
    // 200000 characters long, far below 32 MiB, so it is refused for its depth and not dropped for
    // its length.
    auto const very_deep = nested(100000);
    // Longer than the 64 KiB kept of a line of standard error: the first 65536 characters are
    // copied, the other 4464 vanish, and the next line must arrive whole.
    auto const long_error = std::string(70000, 'e');
    // The s suffix in the NUL case keeps the string from ending at its first zero byte. "again"
    // makes RecordingHost::settings return true, which is why that case expects the configuration
    // line a second time, while the settings line without it brings none.
    return {
        { .name = "CarriageReturnBeforeLineFeed",
            .output = "{\"t\":\"started\",\"a\":1}\r\n",
            .events = { R"(started {"a":1,"t":"started"})" } },
        { .name = "LastLineWithoutLineFeed",
            .output = std::string("{\"t\":\"started\",\"a\":1}\n") + end_marker,
            .output_ends_itself = true,
            .events = { R"(started {"a":1,"t":"started"})" } },
        { .name = "NotUtf8ThenGood",
            .output = "{\"t\":\"started\",\"a\":\"\xff\"}\n{\"t\":\"started\",\"a\":2}\n",
            .events = { R"(started {"a":2,"t":"started"})" },
            .copied = { "computer-service: {\"t\":\"started\",\"a\":\"\xEF\xBF\xBD\"}" } },
        { .name = "NulByteIsNotJson",
            .output = "{\"t\":\"sign\",\"nonce\":\"n\"}\0x\n\"t\"\0\xcf\n"s,
            .copied = { "computer-service: {\"t\":\"sign\",\"nonce\":\"n\"}\0x"s, "computer-service: \"t\"\0\xEF\xBF\xBD"s } },
        { .name = "OverlongThenGood",
            .output = "{\"t\":\"started\",\"a\":2}\n",
            .overlong_first = true,
            .events = { R"(started {"a":2,"t":"started"})" },
            .copied = { "quenderly-shell: dropped a line of the computer service longer than 32 MiB" } },
        { .name = "TooDeepThenGood",
            .output = deep_sign + "\n" + very_deep + "\n{\"t\":\"started\",\"a\":2}\n",
            .events = { R"(started {"a":2,"t":"started"})" },
            .copied = { "computer-service: " + deep_sign, "computer-service: " + very_deep } },
        { .name = "AtTheNestingLimit",
            .output = limit_sign + "\n",
            .events = { "sign n" },
            .answers = { R"({"id":)" + nested(511) + R"(,"signature":"sig:n","t":"signed"})" } },
        { .name = "NotJson",
            .output = "hello\nnull\n\n",
            .copied = { "computer-service: hello", "computer-service: null", "computer-service: " } },
        { .name = "UnknownLines",
            .output = "{\"t\":\"what\"}\n{\"t\":5}\n{\"a\":1}\n{\"t\":\"link\",\"state\":\"other\"}\n",
            .copied = { R"(computer-service: {"t":"what"})", R"(computer-service: {"t":5})", R"(computer-service: {"a":1})",
                R"(computer-service: {"t":"link","state":"other"})" } },
        { .name = "LinkRefused", .output = "{\"t\":\"link\",\"state\":\"refused\"}\n", .events = { "refused" } },
        { .name = "CalledWithNoCallWaiting", .output = "{\"t\":\"called\",\"id\":1}\n{\"t\":\"called\",\"id\":-1}\n" },
        { .name = "SignWithoutNonce",
            .output = "{\"t\":\"sign\",\"id\":4}\n{\"t\":\"sign\",\"id\":\"a\",\"nonce\":5}\n",
            .answers = { R"({"error":"no nonce","id":4,"t":"signed"})", R"({"error":"no nonce","id":"a","t":"signed"})" } },
        { .name = "SignWithoutId",
            .output = "{\"t\":\"sign\",\"nonce\":\"abc\"}\n",
            .events = { "sign abc" },
            .answers = { R"({"id":null,"signature":"sig:abc","t":"signed"})" } },
        { .name = "SignFails",
            .output = "{\"t\":\"sign\",\"id\":[1],\"nonce\":\"bad\"}\n",
            .events = { "sign bad" },
            .answers = { R"({"error":"no key","id":[1],"t":"signed"})" } },
        { .name = "SettingsAskingForTheConfigurationAgain",
            .output = "{\"t\":\"settings\",\"again\":true}\n{\"t\":\"settings\",\"access\":\"off\"}\n",
            .events = { R"(settings {"again":true,"t":"settings"})", R"(settings {"access":"off","t":"settings"})" },
            .answers = { config_line } },
        { .name = "ServiceStandardError",
            .output = "",
            .errors = "oops\r\nsecond\xff\n" + long_error + "\nafter",
            .copied = { "computer-service: oops", "computer-service: second\xEF\xBF\xBD",
                "computer-service: " + long_error.substr(0, 64 * 1024), "computer-service: after" } },
    };
}

// ServiceTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LineChannel : public ServiceTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(LineChannel, HostAndStandardErrorSeeWhatTheProtocolSays)
{
    auto const& c = GetParam();
    // Built here rather than in the table, which every run of the test program builds.
    auto output = c.overlong_first ? std::string(32 * 1024 * 1024 + 1, 'x') + "\n" + c.output : c.output;
    // A case that ends its own output already carries the marker, without a line feed; closing the
    // output is what ends that last line.
    if (!c.output_ends_itself)
        output += std::string(end_marker) + "\n";
    // Passed as files because the output may hold zero bytes, which a program argument can't, or
    // be over 32 MiB long.
    std::vector<std::string> args { "--emit", file("output", output), "--errors", file("errors", c.errors) };
    if (c.output_ends_itself)
        args.push_back("--close-output");
    args.push_back("serve");
    auto host = std::make_shared<RecordingHost>(json::parse(config_line));
    auto supervisor = Supervisor::start(double_launch(args), host, m_clock);

    auto const end_event = R"(started {"end":1,"t":"started"})";
    ASSERT_TRUE(eventually([&] { return !host->events().empty() && host->events().back() == end_event; }));
    // The marker shows that the output was handled, not that the double has read what was sent
    // back. With two answers expected, this waits for three lines, the configuration being the
    // first.
    ASSERT_TRUE(wait_received(1 + c.answers.size()));
    supervisor.stop(); // the double ends with its input; every reader has ended afterwards

    auto events = host->events();
    events.pop_back();
    EXPECT_EQ(events, c.events);
    auto copied = errors();
    // The loop below indexes both lists, so a difference in length has to end the test here.
    ASSERT_EQ(copied.size(), c.copied.size());
    // Compared inside EXPECT_TRUE and cut to 200 characters, so that a mismatch in a line of
    // 200000 doesn't flood the report.
    for (std::size_t i = 0; i < copied.size(); ++i)
        EXPECT_TRUE(copied[i] == c.copied[i]) << "line " << i << ": " << copied[i].substr(0, 200);
    // The whole log is compared after the stop, so an answer too many fails as well as a missing
    // one.
    std::vector<std::string> answers { config_line };
    answers.insert(answers.end(), c.answers.begin(), c.answers.end());
    EXPECT_EQ(received(), answers);
}

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique,
// so case names have to keep to that.
INSTANTIATE_TEST_SUITE_P(Service, LineChannel, ::testing::ValuesIn(channel_cases()),
    [](auto const& info) { return std::string(info.param.name); });

// Answers reach only the call waiting under exactly their id, and only while it waits.
TEST_F(ServiceTest, CalledLinesReachOnlyTheirWaitingCall)
{
    auto host = std::make_shared<RecordingHost>();
    auto supervisor = Supervisor::start(double_launch({ "serve" }), host, m_clock);
    auto caller = supervisor.caller();
    ASSERT_TRUE(host->wait_configs(1));

    // The held call must have reached the double before the next one is made; this fixes its id at
    // 1 and gives the second call 2.
    HeldCall held(caller, *m_clock);
    ASSERT_TRUE(wait_received(2)); // null, then the held call (id 1)

    // The first five lines are near misses for the held call: "1" and 1.0 would match 1 in a loose
    // comparison. The sixth answers the second call, and since it comes last, the others have been
    // handled by the time that call returns.
    json reply = json::array({ R"({"t":"called","id":-1})", R"({"t":"called","id":2.5})", R"({"t":"called","id":"1"})",
        R"({"t":"called","id":1.0})", R"({"t":"called","id":7})", R"({"t":"called","id":2,"status":201})" });
    auto second = caller.call({ { "body", { { "reply", reply } } } }, 60s);
    ASSERT_TRUE(second.has_value()) << second.error().detail;
    EXPECT_EQ(*second, json::parse(R"({"t":"called","id":2,"status":201})"));

    // Had one of the near misses reached the held call, it would have ended with that answer
    // instead of running into its limit of 60 s on the test clock.
    auto timed_out = held.time_out();
    ASSERT_TRUE(timed_out && !timed_out->has_value());
    EXPECT_EQ(timed_out->error().detail, "The agent didn't answer in time.");

    // A late answer to the call that gave up goes nowhere.
    json late = json::array({ R"({"t":"called","id":1,"late":true})", R"({"t":"called","id":3,"late":false})" });
    // This call has id 3. The line for id 1 comes first, so getting "late" as false shows that the
    // old answer was passed over.
    auto third = caller.call({ { "body", { { "reply", late } } } }, 60s);
    ASSERT_TRUE(third.has_value()) << third.error().detail;
    EXPECT_EQ(third->at("late"), false);
    supervisor.stop();
    // Stray answers are dropped without a word, unlike unknown lines, which are copied. Read after
    // the stop, when nothing more can be written.
    EXPECT_EQ(errors(), std::vector<std::string> {});
}

} // namespace
} // namespace quenderly::service::testing
