// The question's texts, the ranking of access levels, the run notice and the record of
// announced runs.

#include <gtest/gtest.h>

#include "consent/consent.h"

namespace quenderly::consent {
namespace {

// One change to the settings and the question it should raise. Without an asking_host the user
// made the choice in the chat. With one, its text stands in the message unchanged, so it can be a
// host or a phrase such as Your Vantrel.
struct WideningCase {
    char const* name;
    std::optional<std::string> asking_host;
    // Picks the refusing button when the change carries an access text, since that button says
    // what stays: local gives Keep Only on This Mac, while off and an unknown level give Keep Off.
    std::string current;
    // Raw JSON, so that a row can hold a member of the wrong type or no object at all.
    nlohmann::json change;
    std::string title;
    std::string message;
    // Compared in order, with the agreeing button first.
    std::vector<std::string> buttons;
};

class Widening : public ::testing::TestWithParam<WideningCase> { };

TEST_P(Widening, TitleMessageAndButtons)
{
    auto const& c = GetParam();
    auto alert = widening(c.asking_host, c.current, c.change);
    EXPECT_EQ(alert.title, c.title);
    EXPECT_EQ(alert.message, c.message);
    EXPECT_EQ(alert.buttons, c.buttons);
}

constexpr char anywhere_title[] = "Let agents on this Mac take work from anywhere?";
// The message texts that start with a space need the one who asks in front of them: either user,
// or a host followed by the word asks.
constexpr char anywhere_text[] = " to pass work from your other devices to the agents on this Mac. They run here with your files and your accounts.";
constexpr char local_title[] = "Turn on the agents on this Mac?";
constexpr char local_text[] = " to turn on the agents on this Mac, for Quenderly on this Mac alone.";
constexpr char terminal_title[] = "Show the sessions you start in Terminal?";
constexpr char terminal_text[] = " to list the agents' sessions from Terminal beside their chats in Quenderly.";
// Expected only where a host asks. When the user chose in the chat, the message ends without it.
constexpr char only_if[] = "\n\nAllow it only if you just chose it.";
constexpr char also_terminal[] = "\n\nIt also shows the sessions you start in Terminal.";
constexpr char user[] = "You chose in This Mac's chat";

// Before C++26 the standard library has no operator+ for std::string_view, so the expected
// messages are joined with this one. The first + of a chain needs a std::string_view on one side,
// because two character arrays cannot be added. From there on the left side is a std::string.
std::string operator+(std::string_view a, std::string_view b)
{
    return std::string(a).append(b);
}

// The rows pin which part of a change names the question. An access text comes first, then
// harnesses, then terminal sessions, and the parts that rank lower become extra paragraphs.
// Anywhere has its own title; another access text is asked as turning on. An access of null is
// passed over, so the harness pi makes the title. A null change ends at the Terminal question.
// Codex is written before claude-code yet named after it, as a default nlohmann::json object sorts
// its keys.
INSTANTIATE_TEST_SUITE_P(Consent, Widening,
    ::testing::Values(
        WideningCase { "VantrelAsksForAnywhere", "web.acme.example", "local", { { "access", "anywhere" } }, anywhere_title,
            "web.acme.example asks" + std::string_view(anywhere_text) + only_if, { "Allow", "Keep Only on This Mac" } },
        WideningCase { "UserChoosesAnywhereWhileOff", std::nullopt, "off", { { "access", "anywhere" } }, anywhere_title,
            user + std::string_view(anywhere_text), { "Allow", "Keep Off" } },
        WideningCase { "UnknownCurrentLevelRanksWithOff", std::nullopt, "disabled", { { "access", "anywhere" } }, anywhere_title,
            user + std::string_view(anywhere_text), { "Allow", "Keep Off" } },
        WideningCase { "LocalWithHarnessesAndTerminal", std::nullopt, "off",
            { { "access", "local" }, { "harnesses", { { "codex", true }, { "claude-code", true } } }, { "terminal_sessions", true } },
            local_title,
            user + std::string_view(local_text) + "\n\nIt also turns on Claude Code and Codex." + also_terminal,
            { "Turn On", "Keep Off" } },
        WideningCase { "AnyOtherAccessTextAsksToTurnOn", "web.acme.example", "local", { { "access", "everywhere" } }, local_title,
            "web.acme.example asks" + std::string_view(local_text) + only_if, { "Turn On", "Keep Only on This Mac" } },
        WideningCase { "HarnessesInOrderOfTheirIds", "web.acme.example", "local",
            { { "harnesses", { { "codex", true }, { "claude-code", true } } } }, "Turn on Claude Code and Codex?",
            "web.acme.example asks to let Claude Code and Codex take messages on this Mac." + std::string_view(only_if),
            { "Turn On", "Don't Allow" } },
        WideningCase { "HarnessWithTerminalSessions", std::nullopt, "local",
            { { "harnesses", { { "gemini-cli", true } } }, { "terminal_sessions", true } }, "Turn on Gemini CLI?",
            user + std::string_view(" to let Gemini CLI take messages on this Mac.") + also_terminal, { "Turn On", "Don't Allow" } },
        WideningCase { "IdOutsideTheTableShownAsItIs", std::nullopt, "local", { { "harnesses", { { "zed", true } } } }, "Turn on zed?",
            user + std::string_view(" to let zed take messages on this Mac."), { "Turn On", "Don't Allow" } },
        WideningCase { "OnlyTerminalSessions", std::nullopt, "local", { { "terminal_sessions", true } }, terminal_title,
            user + std::string_view(terminal_text), { "Show", "Don't Allow" } },
        WideningCase { "TerminalSessionsAskedByTheVantrel", "Your Vantrel", "local", { { "terminal_sessions", true } },
            terminal_title, "Your Vantrel asks" + std::string_view(terminal_text) + only_if, { "Show", "Don't Allow" } },
        WideningCase { "AccessThatIsNoTextIsLeftOut", std::nullopt, "off", { { "access", nullptr }, { "harnesses", { { "pi", true } } } },
            "Turn on Pi?", user + std::string_view(" to let Pi take messages on this Mac."), { "Turn On", "Don't Allow" } },
        WideningCase { "ChangeThatIsNoObject", std::nullopt, "local", nullptr, terminal_title, user + std::string_view(terminal_text),
            { "Show", "Don't Allow" } }),
    [](auto const& info) { return std::string(info.param.name); });

// The ranks run off, local, anywhere, and only a step up widens. An unknown current level counts
// as off, so disabled to local is true. An unknown requested level does not rank above even off:
// off to Local is false, since case matters.
TEST(Consent, WidensOnlyToAHigherRank)
{
    struct Case {
        std::string_view current;
        std::string_view requested;
        bool widens;
    };
    for (auto const& c : std::vector<Case> {
             { "off", "local", true },
             { "off", "anywhere", true },
             { "local", "anywhere", true },
             { "local", "local", false },
             { "anywhere", "local", false },
             { "anywhere", "off", false },
             { "disabled", "local", true },
             { "", "anywhere", true },
             { "local", "disabled", false },
             { "off", "Local", false },
         }) {
        SCOPED_TRACE(std::string(c.current) + " -> " + std::string(c.requested));
        EXPECT_EQ(widens(c.current, c.requested), c.widens);
    }
}

// None of these folders has to exist. Each .. takes away the last part kept so far and does
// nothing when none is left: in /a/../../b the first removes a, the second finds nothing, and b
// gives /b. A relative path drops its surplus dots too, where lexically_normal of std::filesystem
// would turn a/../../b into ../b. Doubled and trailing slashes go as well.
TEST(Consent, LexicalResolvesDotsByTextAlone)
{
    struct Case {
        std::string_view path;
        std::string_view resolved;
    };
    for (auto const& c : std::vector<Case> {
             { "/home/alice/a/../b", "/home/alice/b" },
             { "/a/./b/./c", "/a/b/c" },
             { "/a/b/../../..", "/" },
             { "/..", "/" },
             { "/", "/" },
             { "//a//b/", "/a/b" },
             { "/a/../../b", "/b" },
             { "a/../../b", "b" },
             { "/home/alice/link/../x", "/home/alice/x" },
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lexical(c.path), c.resolved);
    }
}

struct NoticeCase {
    std::string engine;
    std::string folder;
    // No value and the mode auto read the same in the notice: Its own settings.
    std::optional<std::string> chat_mode;
    StartedFrom from;
    // A trailing slash makes no difference. With / as home, /srv/work is shown as ~/srv/work.
    std::string home;
    std::string title;
    std::string body;
};

// The title joins agent and folder, the body joins mode and origin. A folder equal to home becomes
// a bare ~, one below it keeps the rest after ~/, and one elsewhere is shown in full.
TEST(Consent, NoticeNamesAgentPlaceAndMode)
{
    for (auto const& c : std::vector<NoticeCase> {
             { "claude-code", "/home/alice", "edit", StartedFrom::ThisMac, "/home/alice", "Claude Code started in ~",
                 "Auto-edit \u00b7 in This Mac's chat" },
             { "codex", "/home/alice/projects/x", "plan", StartedFrom::AnotherDevice, "/home/alice",
                 "Codex started in ~/projects/x", "Plan \u00b7 from another device, through web.acme.example" },
             { "opencode", "/home/alice/x", "full", StartedFrom::ThisMac, "/home/alice/", "OpenCode started in ~/x",
                 "Full access \u00b7 in This Mac's chat" },
             // Whole components: /home/alice is not inside /home/al.
             { "pi", "/home/alice", "ask", StartedFrom::ThisMac, "/home/al", "Pi started in /home/alice",
                 "Ask first \u00b7 in This Mac's chat" },
             { "hermes", "/srv/work", "auto", StartedFrom::ThisMac, "/home/alice", "Hermes started in /srv/work",
                 "Its own settings \u00b7 in This Mac's chat" },
             { "zed", "/srv/work", std::nullopt, StartedFrom::AnotherDevice, "/", "zed started in ~/srv/work",
                 "Its own settings \u00b7 from another device, through web.acme.example" },
         }) {
        SCOPED_TRACE(c.folder);
        consent::Run run { .engine = c.engine, .session_id = "s1", .folder = c.folder, .chat_mode = c.chat_mode };
        // The host is passed in every row but belongs in the body only for AnotherDevice. The
        // ThisMac rows fail if it shows up there.
        auto shown = notice(run, c.from, "web.acme.example", c.home);
        EXPECT_EQ(shown.title, c.title);
        EXPECT_EQ(shown.body, c.body);
    }
}

TEST(Consent, AgentNameFromTheTable)
{
    EXPECT_EQ(agent_name("claude-code"), "Claude Code");
    EXPECT_EQ(agent_name("openclaw"), "OpenClaw");
    // A name that is already the display name has to come back unchanged, so naming it twice does
    // no harm.
    EXPECT_EQ(agent_name("Claude Code"), "Claude Code");
    EXPECT_EQ(agent_name("unknown-tool"), "unknown-tool");
}

// tells() both answers and remembers, so the order of the calls matters and one Consent object
// serves the whole test. The first call is true even with the window focused, because s1 is new;
// the second is false for the same arguments.
TEST(Consent, TellsTheFirstRunOfASessionAndLaterOnesOnlyWhileNotFocused)
{
    Consent consent;
    consent::Run run { .engine = "codex", .session_id = "s1", .folder = "/tmp", .chat_mode = std::nullopt };
    std::string vantrel = "https://web.acme.example/";
    EXPECT_TRUE(consent.tells(vantrel, run, MainWindow::Focused));
    EXPECT_FALSE(consent.tells(vantrel, run, MainWindow::Focused));
    // A known session is told again because the window is not focused. That does not make it new:
    // the next focused call is false.
    EXPECT_TRUE(consent.tells(vantrel, run, MainWindow::NotFocused));
    EXPECT_FALSE(consent.tells(vantrel, run, MainWindow::Focused));

    // Each of the three parts makes a new session.
    consent::Run other_session = run;
    other_session.session_id = "s2";
    consent::Run other_engine = run;
    other_engine.engine = "claude-code";
    // The window is focused in all three calls, so only a session not seen before can make them
    // true. The last call repeats codex and s1 and differs by the address alone.
    EXPECT_TRUE(consent.tells(vantrel, other_session, MainWindow::Focused));
    EXPECT_TRUE(consent.tells(vantrel, other_engine, MainWindow::Focused));
    EXPECT_TRUE(consent.tells("https://web.other.example/", run, MainWindow::Focused));
}

} // namespace
} // namespace quenderly::consent
