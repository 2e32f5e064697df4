/*
 * Pins down which commands a page may call, by where the page comes from and by the labels of its
 * window and webview. The generated table is first flattened to sorted text rows and compared with
 * rows written out here, so a grant that is added, lost or changed shows as a difference. Then
 * single calls are put to allows(), grouped by the page that makes them, with refused calls beside
 * accepted ones. The rule that a denied grant wins, and the matching of labels with stars, are
 * tried on small inputs built in the tests.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <app_config/app_config.h>

#include "framework/context/access.h"
#include "framework/context/generated.h"

namespace quenderly::framework::context {
namespace {

// One grant written out as text, so that the whole table compares as one sorted list and a
// difference shows which grant is missing or extra.
std::string describe(std::string_view command, std::string_view context, std::vector<std::string> const& windows,
                     std::vector<std::string> const& webviews)
{
    // fmt writes a vector as a bracketed list of quoted texts and an empty one as [], so a grant
    // by window and a grant by webview give different rows. Both sides of the comparison come
    // through here, which keeps the layout equal.
    return fmt::format("{} | {} | windows {} | webviews {}", command, context, windows, webviews);
}

std::vector<std::string> generated_grants(std::span<detail::CommandGrants const> map)
{
    std::vector<std::string> out;
    for (auto const& [command, grants] : map)
        for (auto const& grant : grants) {
            // Origin and pattern have to agree: a remote grant without a pattern would be listed
            // as local below. EXPECT fits here where ASSERT would not compile, since ASSERT needs
            // a function that returns void.
            EXPECT_EQ(grant.origin == Origin::Remote, grant.remote != nullptr) << command;
            auto const context = grant.remote ? grant.remote->text : std::string_view("local");
            out.push_back(describe(command, context, { grant.windows.begin(), grant.windows.end() },
                                   { grant.webviews.begin(), grant.webviews.end() }));
        }
    // Sorting takes the order of the table out of the comparison. Duplicates stay, so a grant
    // listed twice still makes the lists differ.
    std::ranges::sort(out);
    return out;
}

// Commands and labels are written out by hand, but the web addresses come from
// app_config::service_domains. A domain added there widens what is expected, and the generated
// table has to follow.
std::vector<std::string> expected_grants()
{
    std::vector<std::string> remote;
    for (auto const domain : app_config::service_domains)
        remote.push_back(fmt::format("https://web.*{}", domain));

    std::vector<std::string> out;
    // A grant by webview leaves the windows empty. It holds whichever window the webview sits in,
    // and for local pages only.
    auto const local_webview = [&](std::string_view command, std::string const& webview) {
        out.push_back(describe(command, "local", {}, { webview }));
    };
    // A grant by window covers the webviews inside that window. It goes to local pages and to each
    // service domain, so with three domains a command gets four rows.
    auto const shell_windows = [&](std::string_view command) {
        out.push_back(describe(command, "local", { "main", "window-*" }, {}));
        for (auto const& pattern : remote)
            out.push_back(describe(command, pattern, { "main", "window-*" }, {}));
    };

    // These hang on the webview main alone. An extra window such as window-1 has a webview with a
    // label of its own and is left out. There is no remote row, so the dashboard is refused even
    // in main.
    for (auto const command : { "begin_sign_in", "cancel_sign_in", "open_address", "probe_sign_in", "start_state",
                                "take_exchange" })
        local_webview(command, "main");
    // The webview main can share a window with local-chat but gets none of these, because no row
    // names the window.
    for (auto const command : { "choose_here", "computer_call", "here_ready", "here_shown", "here_state",
                                "vantrel_close", "vantrel_events", "vantrel_socket", "vantrel_socket_send" })
        local_webview(command, "local-chat");
    for (auto const command : { "show_local_chat", "hide_local_chat" })
        shell_windows(command);
    // The chat in the window main meets both the window row and its own webview row. The table
    // keeps them apart, so both are expected.
    for (auto const command : { "notification.is_permission_granted", "notification.notify",
                                "notification.request_permission" }) {
        shell_windows(command);
        local_webview(command, "local-chat");
    }
    // Here the webview main has a row of its own, which the notification commands lack. The cases
    // with the window elsewhere further down rest on that difference.
    for (auto const command : { "window.internal_toggle_maximize", "window.start_dragging" }) {
        shell_windows(command);
        local_webview(command, "local-chat");
        local_webview(command, "main");
    }
    std::ranges::sort(out);
    return out;
}

TEST(AccessTable, ReproducesEveryGrantAndNothingElse)
{
    auto const& table = detail::access_table();
    EXPECT_EQ(generated_grants(table.allowed), expected_grants());
    // expected_grants() lists allowed rows only, so the denied part needs its own check. An entry
    // there could take away a grant that the comparison has just accepted.
    EXPECT_TRUE(table.denied.empty());
    // The lists compared above are sorted copies and say nothing about the table's own order. This
    // reads the table in place by command name; equal neighbours would pass.
    EXPECT_TRUE(std::ranges::is_sorted(table.allowed, {}, &detail::CommandGrants::command));
}

// The members are views, so a case must be built from text that outlives the tests. String
// literals and the constants below do.
struct AccessCase {
    std::string_view name;
    std::string_view command;
    Origin origin;
    std::string_view url;
    // Window and webview are separate because they can differ: the chat is the webview local-chat
    // in the window main. Matching either label is enough for a grant that names it.
    std::string_view window;
    std::string_view webview;
    bool allowed;
};

// GoogleTest finds this through the namespace of AccessCase, so it has to stay there. Without it a
// failing case would be printed as raw bytes.
void PrintTo(AccessCase const& c, std::ostream* out)
{
    *out << c.command << " from " << c.webview << " in " << c.window << " on " << c.url;
}

class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, Decides)
{
    auto const& c = GetParam();
    EXPECT_EQ(allows(c.command, Caller { c.origin, c.url, c.window, c.webview }), c.allowed);
}

constexpr std::string_view start_screen = "quenderly://localhost/index.html";
constexpr std::string_view chat_page = "quenderly-chat://localhost/agents/chat";
constexpr std::string_view dashboard = "https://web.team.quenderly.com/agents";

// Short forms that keep a case on one line. The origin is stated in each case and not worked out
// from the url, so the two have to be chosen together.
constexpr auto L = Origin::Local;
constexpr auto R = Origin::Remote;

// clang-format off
INSTANTIATE_TEST_SUITE_P(StartScreen, Access, ::testing::Values(
    AccessCase { "StartStateInMain", "start_state", L, start_screen, "main", "main", true },
    AccessCase { "OpenAddressInMain", "open_address", L, start_screen, "main", "main", true },
    AccessCase { "ProbeSignInInMain", "probe_sign_in", L, start_screen, "main", "main", true },
    AccessCase { "BeginSignInInMain", "begin_sign_in", L, start_screen, "main", "main", true },
    AccessCase { "CancelSignInInMain", "cancel_sign_in", L, start_screen, "main", "main", true },
    AccessCase { "TakeExchangeInMain", "take_exchange", L, start_screen, "main", "main", true },
    AccessCase { "StartStateInExtraWindow", "start_state", L, start_screen, "window-1", "window-1", false },
    AccessCase { "TakeExchangeInExtraWindow", "take_exchange", L, start_screen, "window-7", "window-7", false },
    AccessCase { "StartStateFromChatWebview", "start_state", L, start_screen, "main", "local-chat", false },
    AccessCase { "ChatCommandFromStartScreen", "here_state", L, start_screen, "main", "main", false },
    AccessCase { "DragFromStartScreen", "window.start_dragging", L, start_screen, "main", "main", true },
    AccessCase { "MaximiseFromExtraWindow", "window.internal_toggle_maximize", L, start_screen, "window-2", "window-2", true },
    AccessCase { "ShowChatFromStartScreen", "show_local_chat", L, start_screen, "main", "main", true }),
    [](auto const& info) { return std::string(info.param.name); });

// The labels are ones the window grants accept, so origin, command and address decide. The star
// takes one label or several: team and a.b both pass. In web.quenderly.com nothing is left for it,
// because web. and .quenderly.com would have to share a dot. A host that goes on after the domain
// is refused, even by a single final dot. Port, path, query and fragment play no part, and the
// case of the host does not count.
INSTANTIATE_TEST_SUITE_P(Dashboard, Access, ::testing::Values(
    AccessCase { "ShowLocalChat", "show_local_chat", R, dashboard, "main", "main", true },
    AccessCase { "HideLocalChat", "hide_local_chat", R, dashboard, "main", "main", true },
    AccessCase { "IsPermissionGranted", "notification.is_permission_granted", R, dashboard, "main", "main", true },
    AccessCase { "Notify", "notification.notify", R, dashboard, "main", "main", true },
    AccessCase { "RequestPermission", "notification.request_permission", R, dashboard, "main", "main", true },
    AccessCase { "StartDragging", "window.start_dragging", R, dashboard, "main", "main", true },
    AccessCase { "ToggleMaximize", "window.internal_toggle_maximize", R, dashboard, "main", "main", true },
    AccessCase { "InExtraWindow", "show_local_chat", R, dashboard, "window-3", "window-3", true },
    AccessCase { "StartState", "start_state", R, dashboard, "main", "main", false },
    AccessCase { "OpenAddress", "open_address", R, dashboard, "main", "main", false },
    AccessCase { "TakeExchange", "take_exchange", R, dashboard, "main", "main", false },
    AccessCase { "ComputerCall", "computer_call", R, dashboard, "main", "main", false },
    AccessCase { "HereState", "here_state", R, dashboard, "main", "main", false },
    AccessCase { "VantrelSocket", "vantrel_socket", R, dashboard, "main", "main", false },
    AccessCase { "SecondDomain", "show_local_chat", R, "https://web.team.quenderly.space/", "main", "main", true },
    AccessCase { "ThirdDomain", "notification.notify", R, "https://web.team.quenderly.dev/x", "main", "main", true },
    AccessCase { "TwoLabelsMatch", "show_local_chat", R, "https://web.a.b.quenderly.space/", "main", "main", true },
    AccessCase { "PathQueryFragmentAndPortFree", "show_local_chat", R,
                 "https://web.team.quenderly.com:8443/a/b?c=d#e", "main", "main", true },
    AccessCase { "HostCaseNormalised", "show_local_chat", R, "https://WEB.Team.Quenderly.COM/", "main", "main", true },
    AccessCase { "HttpRefused", "show_local_chat", R, "http://web.team.quenderly.com/", "main", "main", false },
    AccessCase { "WssRefused", "show_local_chat", R, "wss://web.team.quenderly.com/", "main", "main", false },
    AccessCase { "NoLabelBetween", "show_local_chat", R, "https://web.quenderly.com/", "main", "main", false },
    AccessCase { "NotWebPrefix", "show_local_chat", R, "https://app.team.quenderly.com/", "main", "main", false },
    AccessCase { "WebOnlyAsSuffixOfLabel", "show_local_chat", R, "https://myweb.team.quenderly.com/", "main", "main", false },
    AccessCase { "DomainOnlyAsPrefix", "show_local_chat", R, "https://web.team.quenderly.com.example.net/", "main", "main", false },
    AccessCase { "DomainWithoutDot", "show_local_chat", R, "https://web.team.notquenderly.com/", "main", "main", false },
    AccessCase { "TrailingDotHost", "show_local_chat", R, "https://web.team.quenderly.com./", "main", "main", false },
    AccessCase { "UnparsableUrl", "show_local_chat", R, "web.team.quenderly.com", "main", "main", false }),
    [](auto const& info) { return std::string(info.param.name); });

// The windows main and window-2 would satisfy a grant by window, but a remote page also has to
// match an address pattern, and example.com matches none. The last row turns this round: the
// address is a known one and the webview is local-chat, yet computer_call has local grants only.
INSTANTIATE_TEST_SUITE_P(OtherSites, Access, ::testing::Values(
    AccessCase { "DragRefused", "window.start_dragging", R, "https://example.com/", "window-2", "window-2", false },
    AccessCase { "ShowChatRefused", "show_local_chat", R, "https://example.com/", "main", "main", false },
    AccessCase { "NotifyRefused", "notification.notify", R, "https://example.com/", "main", "main", false },
    AccessCase { "InChatWebviewNotify", "notification.notify", R, "https://example.com/", "main", "local-chat", false },
    AccessCase { "InChatWebviewComputerCall", "computer_call", R, "https://example.com/", "main", "local-chat", false },
    AccessCase { "InChatWebviewShowChat", "show_local_chat", R, "https://example.com/", "main", "local-chat", false },
    AccessCase { "DashboardInChatWebview", "computer_call", R, dashboard, "main", "local-chat", false }),
    [](auto const& info) { return std::string(info.param.name); });

// The page itself does not earn the chat commands; the webview label does. The same chat_page that
// may use computer_call in local-chat is refused it in window-1.
INSTANTIATE_TEST_SUITE_P(LocalChat, Access, ::testing::Values(
    AccessCase { "HereShown", "here_shown", L, chat_page, "main", "local-chat", true },
    AccessCase { "HereReady", "here_ready", L, chat_page, "main", "local-chat", true },
    AccessCase { "HereState", "here_state", L, chat_page, "main", "local-chat", true },
    AccessCase { "ChooseHere", "choose_here", L, chat_page, "main", "local-chat", true },
    AccessCase { "ComputerCall", "computer_call", L, chat_page, "main", "local-chat", true },
    AccessCase { "VantrelEvents", "vantrel_events", L, chat_page, "main", "local-chat", true },
    AccessCase { "VantrelSocket", "vantrel_socket", L, chat_page, "main", "local-chat", true },
    AccessCase { "VantrelSocketSend", "vantrel_socket_send", L, chat_page, "main", "local-chat", true },
    AccessCase { "VantrelClose", "vantrel_close", L, chat_page, "main", "local-chat", true },
    AccessCase { "Notify", "notification.notify", L, chat_page, "main", "local-chat", true },
    AccessCase { "StartDragging", "window.start_dragging", L, chat_page, "main", "local-chat", true },
    // Its window is "main", so the table lets these through; the commands check the caller.
    AccessCase { "ShowLocalChatThroughWindow", "show_local_chat", L, chat_page, "main", "local-chat", true },
    AccessCase { "HideLocalChatThroughWindow", "hide_local_chat", L, chat_page, "main", "local-chat", true },
    AccessCase { "StartStateRefused", "start_state", L, chat_page, "main", "local-chat", false },
    AccessCase { "ChatCommandFromMainWebview", "computer_call", L, start_screen, "main", "main", false },
    AccessCase { "ChatCommandFromExtraWindow", "computer_call", L, chat_page, "window-1", "window-1", false }),
    [](auto const& info) { return std::string(info.param.name); });

// Labels are compared whole and with case, and only a star gives room. window-* takes window-12,
// but windows-1 has an s where the dash must be, and main-2 is not main.
INSTANTIATE_TEST_SUITE_P(Labels, Access, ::testing::Values(
    // The webview "main" is granted the window commands on its own, whatever its window.
    AccessCase { "WebviewGrantAlone", "window.start_dragging", L, start_screen, "elsewhere", "main", true },
    AccessCase { "WebviewGrantNotNotify", "notification.notify", L, start_screen, "elsewhere", "main", false },
    AccessCase { "WindowGlobTwoDigits", "show_local_chat", L, start_screen, "window-12", "window-12", true },
    AccessCase { "WindowGlobNeedsDash", "show_local_chat", L, start_screen, "windows-1", "windows-1", false },
    AccessCase { "MainIsExact", "show_local_chat", L, start_screen, "main-2", "main-2", false },
    AccessCase { "LabelsAreCaseSensitive", "start_state", L, start_screen, "Main", "Main", false }),
    [](auto const& info) { return std::string(info.param.name); });

// A command has to match by its full name, prefix included: start does not reach start_state, and
// notify does not reach notification.notify. A name without an entry is refused even for a local
// page.
INSTANTIATE_TEST_SUITE_P(Commands, Access, ::testing::Values(
    AccessCase { "Unknown", "no_such_command", L, start_screen, "main", "main", false },
    AccessCase { "PrefixOfKnown", "start", L, start_screen, "main", "main", false },
    AccessCase { "FrameworkOpener", "opener.open_url", L, start_screen, "main", "main", false },
    AccessCase { "UnprefixedNotify", "notify", L, start_screen, "main", "local-chat", false },
    // Channels reach pages without a command: a page that asks for one by this name is refused.
    AccessCase { "ChannelFetchNotInTable", "channel.fetch", L, chat_page, "main", "local-chat", false }),
    [](auto const& info) { return std::string(info.param.name); });
// clang-format on

TEST(AccessTable, DeniedGrantWinsOverAllowedOne)
{
    // Static storage is needed because the constexpr grants below refer to these arrays and to the
    // pattern, and a constant expression can only hold addresses of static objects.
    static constexpr std::array<std::string_view, 1> main { "main" };
    // With no window named, the grants below can be met through the webview main alone.
    static constexpr std::array<std::string_view, 0> none {};
    // The host a.example.com fits: its scheme is https and it ends in .example.com, with a in
    // place of the star.
    static constexpr detail::RemotePattern example { "https://*.example.com", "https", "", ".example.com", true };
    static constexpr std::array<detail::Grant, 2> allow_both {
        detail::Grant { Origin::Local, nullptr, none, main },
        detail::Grant { Origin::Remote, &example, none, main },
    };
    // The same remote grant as in allow_both. The remote call therefore matches both tables, and
    // only the precedence between them settles the answer.
    static constexpr std::array<detail::Grant, 1> deny_remote { detail::Grant { Origin::Remote, &example, none, main } };
    static constexpr std::array<detail::CommandGrants, 1> allowed { detail::CommandGrants { "go", allow_both } };
    static constexpr std::array<detail::CommandGrants, 1> denied { detail::CommandGrants { "go", deny_remote } };
    detail::AccessTable const table { allowed, denied };

    // The denial names remote pages, so the local grant of the same command has to stay in force.
    // A rule that blocked the whole command would fail here.
    EXPECT_TRUE(detail::allows(table, "go", Caller { Origin::Local, "quenderly://localhost/", "main", "main" }));
    EXPECT_FALSE(detail::allows(table, "go", Caller { Origin::Remote, "https://a.example.com/", "main", "main" }));
}

// A star may stand for nothing, as in window-* against window- and * against empty text. In a*b*c
// against axxbyyc the stars take xx and yy. Against axxcyyb the only b is the last letter, which
// leaves no c after it. Without a star the whole text has to be equal, so mainx is not main.
TEST(Glob, MatchesRunsAnywhere)
{
    struct GlobCase { std::string_view pattern; std::string_view text; bool matches; };
    for (auto const& c : { GlobCase { "main", "main", true }, GlobCase { "main", "mainx", false },
                           GlobCase { "window-*", "window-", true }, GlobCase { "window-*", "window-3", true },
                           GlobCase { "*-chat", "local-chat", true }, GlobCase { "a*b*c", "axxbyyc", true },
                           GlobCase { "a*b*c", "axxcyyb", false }, GlobCase { "*", "", true } }) {
        SCOPED_TRACE(fmt::format("{} ~ {}", c.pattern, c.text));
        EXPECT_EQ(detail::glob_matches(c.pattern, c.text), c.matches);
    }
}

// Checks two fragments and not the full sentence, so the rest of the wording can change without
// touching the test.
TEST(Refusal, NamesTheCommand)
{
    auto const text = refusal("start_state");
    EXPECT_NE(text.find("start_state"), std::string::npos);
    EXPECT_NE(text.find("not allowed"), std::string::npos);
}

} // namespace
} // namespace quenderly::framework::context
