/*
 * Checks the rules that decide which addresses the app accepts and where it shows or sends a page.
 * Each test walks a table of inputs, mostly URLs parsed by must_parse, and compares the policy
 * functions' answers with the expected ones. The tables cover typed addresses, navigation targets,
 * the recognition of dashboards and built-in pages, origin roots, start screen URLs and the choice
 * of chat surface. The cases share no state, so a new rule can be pinned down by adding a row.
 */
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "policy/policy.h"

namespace {

namespace policy = quenderly::policy;
namespace url = quenderly::url;

// Records a failure and goes on with a stand-by URL, because the fatal assertions of GoogleTest
// work only in functions that return void.
url::URL must_parse(std::string_view input)
{
    auto parsed = url::parse(input);
    EXPECT_TRUE(parsed.has_value()) << input;
    return parsed ? *parsed : *url::parse("invalid:");
}

constexpr std::string_view app_sentence = "That's the Quenderly app. Enter your Vantrel's address, which the app shows.";

// A case fills either root or sentence. An empty root is what tells the test to expect a refusal.
struct AddressCase {
    std::string_view typed;
    std::string_view root;      // the origin root on success
    std::string_view sentence;  // the refusal otherwise
};

TEST(Policy, ParseAddressGivesAnOriginRootOrASentence)
{
    AddressCase const cases[] = {
        { "", {}, "Enter your Vantrel's address." },
        { " \t\n\xE3\x80\x80\xC2\xA0 ", {}, "Enter your Vantrel's address." },
        { "acme", {}, "Enter the whole address, like your-company.quenderly.space." },
        { "  acme  ", {}, "Enter the whole address, like your-company.quenderly.space." },
        // A colon passes the first check; "https://" goes in front, but localhost is no Vantrel.
        { "localhost:8080", {}, "\"localhost:8080\" is not a supported HTTPS Vantrel address." },
        { "acme.quenderly.space", "https://web.acme.quenderly.space/", {} },
        { "acme.quenderly.space/some/page?q=1#top", "https://web.acme.quenderly.space/", {} },
        { "ACME.Quenderly.SPACE", "https://web.acme.quenderly.space/", {} },
        { " \t acme.quenderly.space \xE2\x80\xA8", "https://web.acme.quenderly.space/", {} },
        { "acme.quenderly.space:8443/x", "https://web.acme.quenderly.space:8443/", {} },
        { "acme.quenderly.space:443", "https://web.acme.quenderly.space/", {} },
        { "user:secret@acme.quenderly.space", "https://web.acme.quenderly.space/", {} },
        { "acme.quenderly.com", "https://web.acme.quenderly.com/", {} },
        { "https://acme.quenderly.dev", "https://web.acme.quenderly.dev/", {} },
        { "b\xC3\xBC" "cher.quenderly.space", "https://web.xn--bcher-kva.quenderly.space/", {} },
        // Already a dashboard: two labels before the domain, so no second "web.".
        { "https://web.acme.quenderly.space/chat/1", "https://web.acme.quenderly.space/", {} },
        { "web.acme.quenderly.space", "https://web.acme.quenderly.space/", {} },
        { "http://acme.quenderly.space", {}, "\"http://acme.quenderly.space\" is not a supported HTTPS Vantrel address." },
        { "http://web.acme.quenderly.space", {}, "\"http://web.acme.quenderly.space\" is not a supported HTTPS Vantrel address." },
        { "app.quenderly.com", {}, app_sentence },
        { "https://app.quenderly.space/", {}, app_sentence },
        { "APP.quenderly.dev", {}, app_sentence },
        { "team.acme.quenderly.space", {}, "\"team.acme.quenderly.space\" is not a supported HTTPS Vantrel address." },
        { "acme.example.com", {}, "\"acme.example.com\" is not a supported HTTPS Vantrel address." },
        { "acme.quenderly.space.example.com", {}, "\"acme.quenderly.space.example.com\" is not a supported HTTPS Vantrel address." },
        { "quenderly://localhost/index.html", {}, "\"quenderly://localhost/index.html\" is not a supported HTTPS Vantrel address." },
        { " acme corp.quenderly.space ", {}, "\"acme corp.quenderly.space\" is not an address." },
        { "acme.quenderly.space:99999", {}, "\"acme.quenderly.space:99999\" is not an address." },
    };
    for (auto const& c : cases) {
        // Names the typed text in failure messages, as the rows have no titles.
        SCOPED_TRACE(std::string(c.typed));
        auto const result = policy::parse_address(c.typed);
        if (c.root.empty()) {
            ASSERT_FALSE(result.has_value()) << result->serialize();
            // Compares the whole sentence, since the user reads it as it is. Quoted input appears
            // without its outer blanks. Input that does not parse, such as one with port 99999,
            // "is not an address", while a parsed but unaccepted one "is not a supported HTTPS
            // Vantrel address".
            EXPECT_EQ(result.error().detail, c.sentence);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().detail;
            EXPECT_EQ(result->serialize(), c.root);
        }
    }
}

// Mirrors the three alternatives of the policy's result, so that a table row can name the one it
// expects.
enum class Goes { Stay, Login, Browser };

// login_root matters for Login rows alone and stays empty in the others.
struct DestinationCase {
    std::string_view url;
    Goes goes;
    std::string_view login_root = {};
};

TEST(Policy, DestinationDecidesWhereANavigationGoes)
{
    // On a dashboard the exact path /login leads to Login, unless the query has again=1, which
    // sends it to the browser. The query is compared after decoding, so %61gain=1 and again=%31
    // count as again=1, while again=1+ decodes to a 1 with a space and does not. Paths below
    // /login/ go to the browser. /loginx, /login.html and /Login are ordinary pages and stay,
    // because the match is exact and case-sensitive.
    DestinationCase const cases[] = {
        { "https://web.acme.quenderly.space/login", Goes::Login, "https://web.acme.quenderly.space/" },
        { "https://web.acme.quenderly.space:8443/login?next=%2Fchat&again=0#x", Goes::Login, "https://web.acme.quenderly.space:8443/" },
        { "https://web.acme.quenderly.space/login?again=1+", Goes::Login, "https://web.acme.quenderly.space/" },
        { "https://web.acme.quenderly.space/login?again=1", Goes::Browser },
        { "https://web.acme.quenderly.space/login?next=x&again=%31", Goes::Browser },
        { "https://web.acme.quenderly.space/login?%61gain=1", Goes::Browser },
        { "https://web.acme.quenderly.space/login/", Goes::Browser },
        { "https://web.acme.quenderly.space/login/sso/callback", Goes::Browser },
        { "https://web.acme.quenderly.space/loginx", Goes::Stay },
        { "https://web.acme.quenderly.space/login.html", Goes::Stay },
        { "https://web.acme.quenderly.space/Login", Goes::Stay },
        { "https://web.acme.quenderly.space/", Goes::Stay },
        { "https://web.acme.quenderly.com/chat/7?x=1", Goes::Stay },
        { "http://web.acme.quenderly.space/login", Goes::Browser },
        { "quenderly://localhost/index.html?choose", Goes::Stay },
        // Loopback, where any local process may answer: not the built-in pages.
        { "http://quenderly.localhost/index.html", Goes::Browser },
        { "http://quenderly.localhost:8089/", Goes::Browser },
        { "about:blank", Goes::Stay },
        { "about:srcdoc", Goes::Stay },
        { "blob:https://web.acme.quenderly.space/0b1c", Goes::Stay },
        { "blob:null/0b1c", Goes::Stay },
        { "https://example.com/", Goes::Browser },
        { "https://acme.quenderly.space/", Goes::Browser },
        { "mailto:someone@example.com", Goes::Browser },
        { "quenderly-chat://localhost/", Goes::Browser },
        { "quenderly://elsewhere/", Goes::Browser },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        auto const destination = policy::destination(must_parse(c.url));
        // Each branch asks for one alternative, so an answer of a different kind fails the row.
        switch (c.goes) {
        case Goes::Stay:
            EXPECT_TRUE(std::holds_alternative<policy::Stay>(destination));
            break;
        case Goes::Browser:
            EXPECT_TRUE(std::holds_alternative<policy::Browser>(destination));
            break;
        case Goes::Login:
            // Must end the test on failure, because std::get throws when the variant holds another
            // alternative.
            ASSERT_TRUE(std::holds_alternative<policy::Login>(destination));
            EXPECT_EQ(std::get<policy::Login>(destination).origin_root.serialize(), c.login_root);
            break;
        }
    }
}

// The two answers are checked independently for each URL. No row expects both to be true.
struct PredicateCase {
    std::string_view url;
    bool is_dashboard;
    bool is_bundled;
};

TEST(Policy, TellsDashboardsAndBuiltInPages)
{
    PredicateCase const cases[] = {
        { "https://web.acme.quenderly.space/", true, false },
        { "https://user:pw@WEB.Acme.quenderly.space:8443/a?b#c", true, false },
        { "https://web.acme.quenderly.com/", true, false },
        { "https://web.acme.quenderly.dev/", true, false },
        { "https://web.quenderly.space/", false, false },
        { "https://web..quenderly.space/", false, false },
        { "https://web.team.acme.quenderly.space/", false, false },
        { "https://acme.quenderly.space/", false, false },
        { "https://www.acme.quenderly.space/", false, false },
        { "https://web.acme.quenderly.space.example.com/", false, false },
        { "https://web.acmequenderly.space/", false, false },
        { "http://web.acme.quenderly.space/", false, false },
        { "wss://web.acme.quenderly.space/", false, false },
        { "quenderly://localhost/", false, true },
        { "quenderly://localhost:9000/index.html?choose", false, true },
        { "quenderly://LOCALHOST/", false, false },
        { "quenderly://other/", false, false },
        { "quenderly:localhost", false, false },
        { "http://quenderly.localhost/", false, false },
        { "https://quenderly.localhost:1420/x", false, false },
        { "http://quenderly.localhost:8089/", false, false },
        { "ws://quenderly.localhost/", false, false },
        { "http://localhost/", false, false },
        { "http://app.quenderly.localhost/", false, false },
        { "quenderly-chat://localhost/", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        // Parsed once, so both predicates judge the same URL.
        auto const parsed = must_parse(c.url);
        EXPECT_EQ(policy::is_dashboard(parsed), c.is_dashboard);
        EXPECT_EQ(policy::is_bundled(parsed), c.is_bundled);
    }
}

TEST(Policy, OriginRootKeepsSchemeHostAndPortOnly)
{
    struct Case {
        std::string_view url;
        std::optional<std::string_view> root;  // std::nullopt: opaque origin, the parser's error
    };
    // Port 443 is the default for https and disappears, while 8443 stays. A blob URL takes its
    // origin from the URL inside it. The about, quenderly and file URLs have opaque origins, from
    // which no root can be made.
    Case const cases[] = {
        { "https://web.acme.quenderly.space:8443/a/b?c#d", "https://web.acme.quenderly.space:8443/" },
        { "https://user:pw@web.acme.quenderly.space:443/x", "https://web.acme.quenderly.space/" },
        { "http://[::1]:8080/x", "http://[::1]:8080/" },
        { "blob:https://web.acme.quenderly.space/0b1c", "https://web.acme.quenderly.space/" },
        { "about:blank", std::nullopt },
        { "quenderly://localhost/index.html", std::nullopt },
        { "file:///tmp/x", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        auto const root = policy::origin_root(must_parse(c.url));
        // An expected root means success, and its absence means that the call has to fail.
        if (c.root) {
            ASSERT_TRUE(root.has_value()) << root.error().detail;
            EXPECT_EQ(root->serialize(), *c.root);
        } else {
            ASSERT_FALSE(root.has_value());
            // The URL standard writes an opaque origin as the text null, which has no scheme and
            // so cannot stand alone as a URL.
            EXPECT_EQ(root.error().detail, "relative URL without a base");
        }
    }
}

TEST(Policy, StartScreenUrlCarriesTheQueryAsGiven)
{
    struct Case {
        std::string_view query;
        std::string_view href;
    };
    // The query is escaped just enough to remain a query: "a b=<c>&d#e" becomes
    // "a%20b=%3Cc%3E&d%23e". An unescaped # would start the fragment and cut the query short.
    // Percent signs, & and = pass through, so %3A is not encoded twice, and a caller has to encode
    // a value that contains such characters itself.
    Case const cases[] = {
        { "choose", "quenderly://localhost/index.html?choose" },
        { "exchange", "quenderly://localhost/index.html?exchange" },
        { "sign-in=https%3A%2F%2Fweb.acme.quenderly.space%2F", "quenderly://localhost/index.html?sign-in=https%3A%2F%2Fweb.acme.quenderly.space%2F" },
        { "a b=<c>&d#e", "quenderly://localhost/index.html?a%20b=%3Cc%3E&d%23e" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.query));
        auto const start = policy::start_screen_url(c.query);
        EXPECT_EQ(start.serialize(), c.href);
        // The start screen must count as built in and must stay in the app, or opening it would
        // hand the app's own page to the browser. This ties start_screen_url to the other two
        // functions, so a change of its address has to be made in them as well.
        EXPECT_TRUE(policy::is_bundled(start));
        EXPECT_TRUE(std::holds_alternative<policy::Stay>(policy::destination(start)));
    }
}

TEST(Policy, ChatSurfaceFollowsTheVantrelsAnswer)
{
    using policy::ChatSurface;
    // A body that satisfies the theme check. Rows that use it with a status outside 200 to 299
    // show that the status decides there and not the body.
    constexpr std::string_view themed = R"({"chat":{"shell":{"theme":"dark"}}})";
    struct Case {
        std::uint16_t status;
        std::string_view body;
        ChatSurface surface;
    };
    // 404, 405 and 501 give Dashboard whatever the body says, and the other statuses outside 200
    // to 299 give Local. Within that range the body decides: Local needs valid JSON with a string
    // at chat.shell.theme, and an empty string is enough. A number, null, an array on the way, a
    // wrong nesting or an unclosed brace gives Dashboard. 199 and 300 test the edges of the range
    // from outside, 200 and 299 from inside.
    Case const cases[] = {
        { 404, themed, ChatSurface::Dashboard },
        { 405, themed, ChatSurface::Dashboard },
        { 501, themed, ChatSurface::Dashboard },
        { 401, "", ChatSurface::Local },
        { 500, "not json", ChatSurface::Local },
        { 199, themed, ChatSurface::Local },
        { 300, themed, ChatSurface::Local },
        { 200, themed, ChatSurface::Local },
        { 299, R"( {"chat":{"shell":{"theme":"","x":1}},"y":[]} )", ChatSurface::Local },
        { 200, R"({"chat":{"shell":{}}})", ChatSurface::Dashboard },
        { 200, R"({"chat":{"shell":{"theme":1}}})", ChatSurface::Dashboard },
        { 200, R"({"chat":{"shell":{"theme":null}}})", ChatSurface::Dashboard },
        { 200, R"({"chat":{"shell":"dark"}})", ChatSurface::Dashboard },
        { 200, R"({"chat":[{"shell":{"theme":"dark"}}]})", ChatSurface::Dashboard },
        { 200, R"({"shell":{"theme":"dark"}})", ChatSurface::Dashboard },
        { 200, R"([{"chat":{"shell":{"theme":"dark"}}}])", ChatSurface::Dashboard },
        { 200, R"({"chat":{"shell":{"theme":"dark"}})", ChatSurface::Dashboard },
        { 200, "not json", ChatSurface::Dashboard },
        { 204, "", ChatSurface::Dashboard },
    };
    for (auto const& c : cases) {
        // Many rows share a status, so the trace needs the body as well to tell them apart.
        SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body));
        EXPECT_EQ(policy::chat_surface(c.status, c.body), c.surface);
    }
}

} // namespace
