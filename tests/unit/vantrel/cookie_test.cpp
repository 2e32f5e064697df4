// Set-Cookie values as the bridge reads them, and which of them the dashboard's store gets.
#include <gtest/gtest.h>

#include "vantrel/cookie.h"
#include "vantrel/vantrel.h"

namespace quenderly::vantrel {
namespace {

// A fixed clock handed to the parser, so that expiry times computed from Max-Age are exact:
// Max-Age=60 must give 1800000060.
constexpr std::int64_t now = 1'800'000'000;

// Seconds count from the Unix epoch and may be negative. std::nullopt means the date is refused,
// which differs from 0, a valid time.
struct DateCase {
    char const* text;
    std::optional<std::int64_t> seconds;
};

TEST(CookieDate, ReadsTheFormsServersSend)
{
    // The accepted rows vary the order of the parts, the separators, the case of the month and the
    // padding of the day. 1601 is the earliest year taken, one second before it is refused. 29
    // February passes in 2028 but not in 2029, which is no leap year. Other refused rows have a
    // field out of range, lack the time, the month or the year, or give the day three digits.
    DateCase const cases[] = {
        { "Wed, 09 Jun 2021 10:18:14 GMT", 1623233894 },
        { "Wednesday, 09-Jun-21 10:18:14 GMT", 1623233894 },
        { "Wed Jun  9 10:18:14 2021", 1623233894 },
        { "09 jun 2021 10:18:14", 1623233894 },
        { "Thu, 01 Jan 1970 00:00:00 GMT", 0 },
        { "Sat, 01 Jan 1601 00:00:00 GMT", -11644473600 },
        { "Mon, 01 Jan 2069 00:00:00 GMT", 3124224000 },
        { "01 Jan 69 00:00:00", 3124224000 },       // two-digit years below 70 are 20xx
        { "01 Jan 70 00:00:01", 1 },                // and 70 to 99 are 19xx
        { "Tue, 29 Feb 2028 23:59:59 GMT", 1835481599 },
        { "Fri, 31 Dec 1600 23:59:59 GMT", std::nullopt },
        { "Thu, 29 Feb 2029 00:00:00 GMT", std::nullopt },
        { "Wed, 31 Jun 2021 10:18:14 GMT", std::nullopt },
        { "Wed, 09 Jun 2021 24:00:00 GMT", std::nullopt },
        { "Wed, 09 Jun 2021 10:60:00 GMT", std::nullopt },
        { "Wed, 09 Jun 2021 GMT", std::nullopt },
        { "Wed, 09 2021 10:18:14 GMT", std::nullopt },
        { "Wed, 09 Jun 10:18:14 GMT", std::nullopt },
        { "Wed, 123 Jun 2021 10:18:14 GMT", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_cookie_date(c.text), c.seconds);
    }
}

// The defaults describe a cookie without attributes, so a row that must not parse can stop after
// its first few fields.
struct ParseCase {
    char const* text;
    bool parsed;
    char const* name = "";
    char const* value = "";
    std::optional<std::string> domain = {};
    std::optional<std::string> path = {};
    std::optional<std::int64_t> expires = {};
    bool secure = false;
    bool http_only = false;
    framework::SameSite same_site = framework::SameSite::Unset;
};

TEST(SetCookie, ReadsNameValueAndAttributes)
{
    using framework::SameSite;
    // Max-Age beats Expires in whichever order they come. Zero or a negative Max-Age gives expiry
    // 0, a malformed one is ignored, and one too large for the integer is capped at 253402300799.
    // Domain loses its leading dots and is lower-cased. Only the first "=" splits name from value,
    // so "a==b=" has the value "=b=", and the pair must come before the first semicolon.
    ParseCase const cases[] = {
        { "a=b", true, "a", "b", {}, {}, {}, false, false, SameSite::Unset },
        { " a = b c ; ", true, "a", "b c", {}, {}, {}, false, false, SameSite::Unset },
        { "a=%20x", true, "a", "%20x", {}, {}, {}, false, false, SameSite::Unset },
        { "a=", true, "a", "", {}, {}, {}, false, false, SameSite::Unset },
        { "a==b=", true, "a", "=b=", {}, {}, {}, false, false, SameSite::Unset },
        { "=b", false, "", "" },
        { "ab", false, "", "" },
        { "ab; a=b", false, "", "" },
        { "a=b; Domain=..Web.Acme.Example; Path=/api; Secure; HttpOnly; SameSite=strict", true, "a", "b",
            "web.acme.example", "/api", {}, true, true, SameSite::Strict },
        { "a=b; domain=; path=x", true, "a", "b", {}, {}, {}, false, false, SameSite::Unset },
        // The last Path wins, and one that is not absolute brings back the default.
        { "a=b; Path=/x; Path=y", true, "a", "b", {}, {}, {}, false, false, SameSite::Unset },
        { "a=b; Path=/x; Path=/y", true, "a", "b", {}, "/y", {}, false, false, SameSite::Unset },
        { "a=b; Max-Age=60", true, "a", "b", {}, {}, now + 60, false, false, SameSite::Unset },
        { "a=b; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT", true, "a", "b", {}, {}, now + 60, false, false, SameSite::Unset },
        { "a=b; Expires=Thu, 01 Jan 1970 00:00:10 GMT; Max-Age=60", true, "a", "b", {}, {}, now + 60, false, false, SameSite::Unset },
        { "a=b; Expires=Thu, 01 Jan 1970 00:00:10 GMT", true, "a", "b", {}, {}, 10, false, false, SameSite::Unset },
        { "a=b; Max-Age=0", true, "a", "b", {}, {}, 0, false, false, SameSite::Unset },
        { "a=b; Max-Age=-5", true, "a", "b", {}, {}, 0, false, false, SameSite::Unset },
        { "a=b; Max-Age=1x; Max-Age=+5; Max-Age=", true, "a", "b", {}, {}, {}, false, false, SameSite::Unset },
        { "a=b; Max-Age=99999999999999999999999", true, "a", "b", {}, {}, 253402300799, false, false, SameSite::Unset },
        { "a=b; Expires=never", true, "a", "b", {}, {}, {}, false, false, SameSite::Unset },
        { "a=b; SameSite=None", true, "a", "b", {}, {}, {}, false, false, SameSite::None },
        { "a=b; samesite=LAX; unknown=1", true, "a", "b", {}, {}, {}, false, false, SameSite::Lax },
        { "a=b; SameSite=odd", true, "a", "b", {}, {}, {}, false, false, SameSite::Unset },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto cookie = parse_set_cookie(c.text, now);
        // Fatal, so that the fields below are read only when parsing gave what the row expects.
        ASSERT_EQ(cookie.has_value(), c.parsed);
        if (!cookie)
            continue;
        EXPECT_EQ(cookie->name, c.name);
        EXPECT_EQ(cookie->value, c.value);
        // An absent or empty Domain must stay std::nullopt and not become "", because sent_cookies
        // treats a cookie without one differently.
        EXPECT_EQ(cookie->domain, c.domain);
        EXPECT_EQ(cookie->path, c.path);
        EXPECT_EQ(cookie->expires, c.expires);
        EXPECT_EQ(cookie->secure, c.secure);
        EXPECT_EQ(cookie->http_only, c.http_only);
        EXPECT_EQ(cookie->same_site, c.same_site);
    }
}

// The domain is written as the store should receive it, with a leading dot only when the cookie
// named a Domain itself. The path is not looked at in rows that store nothing.
struct SentCase {
    char const* set_cookie;
    std::optional<std::string> domain;  // none: not stored
    char const* path;
};

TEST(SentCookies, KeepOnlyTheVantrelsOwnHost)
{
    // The path shows the default rule: /api/chat/page is cut at its last slash to /api/chat, and
    // the query is left out. The port does not become part of the cookie's domain.
    auto target = url::parse("https://web.acme.quenderly.space:8443/api/chat/page?x=1");
    ASSERT_TRUE(target);
    // A Domain must equal the target's host; parent domains and sibling hosts drop the whole
    // cookie instead of falling back to the host. Max-Age=0 is still passed on, since an expired
    // cookie is how a server deletes one. Values with a non-ASCII byte or a control character are
    // dropped.
    SentCase const cases[] = {
        { "s=1", "web.acme.quenderly.space", "/api/chat" },
        { "s=1; Domain=.web.acme.quenderly.space", ".web.acme.quenderly.space", "/api/chat" },
        { "s=1; Domain=WEB.acme.quenderly.space; Path=/", ".web.acme.quenderly.space", "/" },
        { "s=1; Domain=acme.quenderly.space", std::nullopt, "" },
        { "s=1; Domain=quenderly.space", std::nullopt, "" },
        { "s=1; Domain=web.evil.quenderly.space", std::nullopt, "" },
        { "s=1; Path=api", "web.acme.quenderly.space", "/api/chat" },
        { "s=1; Max-Age=0", "web.acme.quenderly.space", "/api/chat" },
        { "s=caf\xc3\xa9", std::nullopt, "" },
        { "s=a\x01", std::nullopt, "" },
        { "no pair", std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.set_cookie);
        auto kept = sent_cookies(*target, { { "Set-Cookie", c.set_cookie } });
        // Checks the count before kept[0] is read, as indexing an empty vector is undefined.
        ASSERT_EQ(kept.size(), c.domain ? 1u : 0u);
        if (!c.domain)
            continue;
        EXPECT_EQ(kept[0].name, "s");
        EXPECT_EQ(kept[0].domain, *c.domain);
        EXPECT_EQ(kept[0].path, c.path);
    }
}

TEST(SentCookies, KeepTheirOrderAndAttributes)
{
    auto target = url::parse("https://web.acme.quenderly.space/api/x");
    ASSERT_TRUE(target);
    // Header names match in any case. The content-type value looks like a cookie but must be
    // ignored, and the last cookie is dropped for naming a parent domain without disturbing the
    // ones before it.
    auto kept = sent_cookies(*target,
        { { "set-cookie", "b=2; Max-Age=0; Secure; HttpOnly; SameSite=Lax" }, { "content-type", "a=1" },
            { "SET-COOKIE", "a=1; Path=/api/" }, { "Set-Cookie", "c=3; Domain=quenderly.space" } });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].name, "b");
    // The expired cookie stays in the list with expiry 0, ahead of the one that followed it in the
    // headers.
    EXPECT_EQ(kept[0].expires, 0);
    EXPECT_TRUE(kept[0].secure);
    EXPECT_TRUE(kept[0].http_only);
    EXPECT_EQ(kept[0].same_site, framework::SameSite::Lax);
    EXPECT_EQ(kept[0].path, "/api");
    EXPECT_EQ(kept[1].name, "a");
    // An explicit Path is kept as sent, with its trailing slash, unlike the default path /api
    // above.
    EXPECT_EQ(kept[1].path, "/api/");
    // Without Max-Age or Expires there is no expiry at all, which must not be confused with the 0
    // of a deleted cookie.
    EXPECT_EQ(kept[1].expires, std::nullopt);
}

} // namespace
} // namespace quenderly::vantrel
