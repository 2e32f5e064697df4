// What the web-platform-tests data does not pin down: our error texts, host kinds, origins as
// values, the setters' refusals, the app's own schemes and the form codec.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "url/url.h"

namespace {

namespace url = quenderly::url;
using url::Host;
using url::URL;

// Lets the tests take a URL by value without unwrapping. EXPECT_TRUE records a failure but does
// not stop the caller, so a placeholder URL is returned when parsing fails and the rest of the
// test still has an object to work on.
URL must_parse(std::string_view input, URL const* base = nullptr)
{
    auto parsed = url::parse(input, base);
    // error() may only be read when there is no value, hence the conditional around the detail
    // text.
    EXPECT_TRUE(parsed.has_value()) << input << ": " << (parsed ? "" : parsed.error().detail);
    // The result of parsing "invalid:" is dereferenced unchecked, so this fallback relies on a
    // bare scheme with an empty path being a valid URL.
    return parsed ? *parsed : *url::parse("invalid:");
}

// An empty base means that parse gets a null pointer. The detail is compared as exact text, so
// rewording an error in the parser means changing these rows too.
struct ErrorCase {
    std::string_view input;
    std::optional<std::string_view> base;
    std::string_view detail;
};

TEST(Url, NamesWhyAnInputDoesNotParse)
{
    // Rows sit just past a limit or break one rule. 65536 is one above the largest 16-bit port,
    // 256 does not fit the last IPv4 byte, and "1::2::3" uses the zero shorthand twice. "a%2Fb" is
    // refused because the host is percent-decoded first, which yields a slash. The last two hosts
    // hold the noncharacter U+FDD0 and a leading zero width joiner, written as UTF-8 bytes.
    ErrorCase const cases[] = {
        { "", std::nullopt, "relative URL without a base" },
        { "index.html", std::nullopt, "relative URL without a base" },
        { "x", "about:blank", "relative URL without a base" },
        { "https://:443/", std::nullopt, "empty host" },
        { "http://", std::nullopt, "empty host" },
        { "http://user@/", std::nullopt, "empty host" },
        { "http://a b/", std::nullopt, "invalid domain character" },
        { "http://a%2Fb/", std::nullopt, "invalid domain character" },
        { "sc://a<b/", std::nullopt, "invalid domain character" },
        { "http://x:65536/", std::nullopt, "invalid port number" },
        { "http://x:8a/", std::nullopt, "invalid port number" },
        { "http://1.2.3.256/", std::nullopt, "invalid IPv4 address" },
        { "http://1.2.3.4.5/", std::nullopt, "invalid IPv4 address" },
        { "http://[1::2::3]/", std::nullopt, "invalid IPv6 address" },
        { "http://[::1/", std::nullopt, "invalid IPv6 address" },
        { "http://\xEF\xB7\x90zyx.com/", std::nullopt, "invalid international domain name" },
        { "https://\xE2\x80\x8D.example/", std::nullopt, "invalid international domain name" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        // Declared outside the parse call because parse receives a pointer to it, which must stay
        // valid while the input is resolved.
        std::optional<URL> base;
        if (c.base)
            base = must_parse(*c.base);
        auto const parsed = url::parse(c.input, base ? &*base : nullptr);
        // Must be fatal, since the next lines read error(), which exists only when parsing failed.
        // A failure here ends the whole test, not just this row.
        ASSERT_FALSE(parsed.has_value()) << parsed->serialize();
        EXPECT_EQ(parsed.error().code, quenderly::ErrorCode::Invalid);
        EXPECT_EQ(parsed.error().detail, c.detail);
    }
}

struct HostCase {
    std::string_view input;
    std::optional<Host::Kind> kind;  // std::nullopt: the URL has no host
    std::string_view serialized;
};

TEST(Url, TellsHostKindsApart)
{
    HostCase const cases[] = {
        { "https://EXAMPLE.com./", Host::Kind::Domain, "example.com." },
        { "https://b\xC3\xBC" "cher.de/", Host::Kind::Domain, "xn--bcher-kva.de" },
        { "http://0x7f.1/", Host::Kind::Ipv4, "127.0.0.1" },
        { "http://4294967295/", Host::Kind::Ipv4, "255.255.255.255" },
        { "http://[0:0:0:0:0:0:0:1]/", Host::Kind::Ipv6, "[::1]" },
        { "http://[1:0:0:2:0:0:0:3]/", Host::Kind::Ipv6, "[1:0:0:2::3]" },
        { "http://[::ffff:192.0.2.1]/", Host::Kind::Ipv6, "[::ffff:c000:201]" },
        { "sc://Ex%41mple/", Host::Kind::Opaque, "Ex%41mple" },
        { "quenderly://localhost/", Host::Kind::Opaque, "localhost" },
        { "file:///etc/hosts", Host::Kind::Empty, "" },
        { "file://localhost/etc/hosts", Host::Kind::Empty, "" },
        { "sc:/no/host", std::nullopt, "" },
        { "about:blank", std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        auto const parsed = must_parse(c.input);
        // Compares presence first and stops on a mismatch, so that the kind is read only from a
        // host that exists.
        ASSERT_EQ(parsed.host().has_value(), c.kind.has_value());
        if (c.kind) {
            EXPECT_EQ(parsed.host()->kind(), *c.kind);
        }
        EXPECT_EQ(parsed.serialized_host(), c.serialized);
    }
}

TEST(Url, ResolvesAgainstTheAppSchemes)
{
    auto const app = must_parse("quenderly://localhost/");
    // The relative reference replaces the last path segment of the base and brings its own query,
    // whose escapes must come through unchanged.
    auto const page = must_parse("index.html?open=https%3A%2F%2Fweb.x.quenderly.space%2F", &app);
    EXPECT_EQ(page.serialize(), "quenderly://localhost/index.html?open=https%3A%2F%2Fweb.x.quenderly.space%2F");
    // The scheme is not special, yet the path is a normal hierarchical one. That is what makes
    // relative references work against it.
    EXPECT_FALSE(page.is_special());
    EXPECT_FALSE(page.has_opaque_path());
    EXPECT_EQ(page.serialize_path(), "/index.html");

    // The ".." removes "here" before the path is stored, so /here/../api/chat/page becomes
    // /api/chat/page. The query and fragment are returned without their "?" and "#".
    auto const chat = must_parse("quenderly-chat://localhost/here/../api/chat/page?x=1#top");
    EXPECT_EQ(chat.scheme(), "quenderly-chat");
    EXPECT_EQ(chat.serialize_path(), "/api/chat/page");
    EXPECT_EQ(chat.query(), "x=1");
    EXPECT_EQ(chat.fragment(), "top");
    EXPECT_EQ(chat.serialize(url::ExcludeFragment::Yes), "quenderly-chat://localhost/api/chat/page?x=1");

    // With no slash after the scheme the path is one opaque string, so it serializes without a
    // leading slash.
    auto const blank = must_parse("about:blank");
    EXPECT_TRUE(blank.has_opaque_path());
    EXPECT_EQ(blank.serialize_path(), "blank");
}

TEST(Origin, ComparesTuplesByValue)
{
    // Differs from the second URL in credentials, host case, explicit default port, path, query
    // and fragment. None of these may reach the origin.
    auto const a = must_parse("https://user:pw@Example.com:443/a?b#c").origin();
    auto const b = must_parse("https://example.com/other").origin();
    EXPECT_FALSE(a.is_opaque());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.serialize(), "https://example.com");
    EXPECT_EQ(a.scheme(), "https");
    EXPECT_EQ(a.host().serialize(), "example.com");
    // 443 is the default for https and is dropped in parsing, so a missing port here means the
    // default one.
    EXPECT_EQ(a.port(), std::nullopt);

    auto const other_port = must_parse("https://example.com:8443/").origin();
    EXPECT_NE(a, other_port);
    EXPECT_EQ(other_port.port(), 8443);
    EXPECT_EQ(other_port.serialize(), "https://example.com:8443");
    EXPECT_NE(a, must_parse("http://example.com/").origin());
    // wss and https share the default port 443, so only the scheme can make these two origins
    // differ.
    EXPECT_NE(a, must_parse("wss://example.com/").origin());
}

TEST(Origin, KeepsEveryOpaqueOriginDistinct)
{
    auto const blank = must_parse("about:blank").origin();
    // An opaque origin equals its own copies but not one made from another parse of the same text,
    // so equality cannot be decided by comparing the serialized "null".
    auto const copy = blank;
    EXPECT_TRUE(blank.is_opaque());
    EXPECT_EQ(blank.serialize(), "null");
    EXPECT_EQ(blank, copy);
    EXPECT_NE(blank, must_parse("about:blank").origin());
    EXPECT_NE(blank, must_parse("https://example.com/").origin());
    // The app's own scheme gets an opaque origin although its URL has a host, and so do file URLs.
    EXPECT_TRUE(must_parse("quenderly://localhost/index.html").origin().is_opaque());
    EXPECT_TRUE(must_parse("file:///tmp/x").origin().is_opaque());
}

TEST(Origin, TakesABlobUrlsOriginFromItsPath)
{
    EXPECT_EQ(must_parse("blob:https://example.com:8443/uuid").origin().serialize(), "https://example.com:8443");
    EXPECT_EQ(must_parse("blob:https://example.com/uuid").origin(), must_parse("https://example.com/").origin());
    // Only a nested http or https URL lends its origin. ftp has a tuple origin of its own but not
    // through a blob, and neither unparseable text nor a second blob level is followed.
    EXPECT_TRUE(must_parse("blob:ftp://example.com/uuid").origin().is_opaque());
    EXPECT_TRUE(must_parse("blob:not a url").origin().is_opaque());
    EXPECT_TRUE(must_parse("blob:blob:https://example.com/uuid").origin().is_opaque());
}

TEST(SetQuery, EncodesWithTheSchemesQuerySet)
{
    // The query has three states: text replaces the old one, an empty string leaves a bare "?",
    // and std::nullopt removes the "?" as well.
    struct Case {
        std::string_view url;
        std::optional<std::string_view> query;
        std::string_view href;
    };
    // The apostrophe becomes %27 under https but stays as it is under sc, because special schemes
    // use a larger escape set. "#" is escaped in both, or it would start a fragment. Tabs and
    // newlines are removed rather than escaped, and existing escapes such as %3A are not escaped
    // twice.
    Case const cases[] = {
        { "https://a.com/p#frag", "sign-in=https%3A%2F%2Fweb.x.quenderly.space%2F", "https://a.com/p?sign-in=https%3A%2F%2Fweb.x.quenderly.space%2F#frag" },
        { "https://a.com/p?old", "it's a=b&c#d", "https://a.com/p?it%27s%20a=b&c%23d" },
        { "sc://a.com/p?old", "it's a=b&c#d", "sc://a.com/p?it's%20a=b&c%23d" },
        { "https://a.com/p?old#f", "", "https://a.com/p?#f" },
        { "https://a.com/p?old#f", std::nullopt, "https://a.com/p#f" },
        { "https://a.com/p", "\xC3\xA9\t\n", "https://a.com/p?%C3%A9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        auto parsed = must_parse(c.url);
        parsed.set_query(c.query);
        EXPECT_EQ(parsed.serialize(), c.href);
    }
}

TEST(SetHost, RefusesWithAReason)
{
    // The last field is the whole URL after the refused call, which shows whether the setter left
    // anything changed.
    struct Case {
        std::string_view url;
        std::string_view host;
        std::string_view detail;
        std::string_view href_after;
    };
    // The mailto URL has an opaque path, so there is no place for a host. In ":443" the host part
    // before the colon is empty, which a special scheme does not allow.
    Case const cases[] = {
        { "mailto:me@example.net", "example.com", "URL cannot have a host", "mailto:me@example.net" },
        { "https://a.com/", "", "empty host", "https://a.com/" },
        { "https://a.com/", "a b", "invalid domain character", "https://a.com/" },
        { "https://a.com/", "[::1", "invalid IPv6 address", "https://a.com/" },
        { "https://a.com/", ":443", "empty host", "https://a.com/" },
        // A valid host before a bad port is kept, as in browsers.
        { "https://a.com:8443/", "b.com:65536", "invalid port number", "https://b.com:8443/" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " <- " + std::string(c.host));
        auto parsed = must_parse(c.url);
        auto const result = parsed.set_host(c.host);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().detail, c.detail);
        EXPECT_EQ(parsed.serialize(), c.href_after);
    }
}

TEST(SetHost, ReplacesTheHostAndKeepsTheRest)
{
    auto parsed = must_parse("https://x.quenderly.space:8443/p?q#f");
    // The new value names no port, so the old 8443 stays.
    ASSERT_TRUE(parsed.set_host("web.x.quenderly.space").has_value());
    EXPECT_EQ(parsed.serialize(), "https://web.x.quenderly.space:8443/p?q#f");
    // An explicit default port does replace the old one: 443 is the https default, so 8443
    // disappears and no port is written. The host is also lower-cased.
    ASSERT_TRUE(parsed.set_host("WEB.Y.quenderly.space:443").has_value());
    EXPECT_EQ(parsed.serialize(), "https://web.y.quenderly.space/p?q#f");
}

TEST(DomainToAscii, AppliesStrictRulesOnlyWhenAsked)
{
    EXPECT_EQ(url::domain_to_ascii("B\xC3\xBC" "cher.DE"), "xn--bcher-kva.de");
    EXPECT_EQ(url::domain_to_ascii("a_b.com"), "a_b.com");
    // Strict mode refuses the underscore, which the lenient call above lets through.
    EXPECT_EQ(url::domain_to_ascii("a_b.com", url::BeStrict::Yes), std::nullopt);
    // 64 characters is one more than DNS allows in a label, so only the strict call refuses it.
    std::string const long_label(64, 'a');
    EXPECT_EQ(url::domain_to_ascii(long_label + ".com"), long_label + ".com");
    EXPECT_EQ(url::domain_to_ascii(long_label + ".com", url::BeStrict::Yes), std::nullopt);
    EXPECT_EQ(url::domain_to_ascii("x..com", url::BeStrict::Yes), std::nullopt);
    EXPECT_EQ(url::domain_to_ascii("example.com", url::BeStrict::Yes), "example.com");
    EXPECT_EQ(url::domain_to_ascii("\xC2\xAD"), std::nullopt);  // only an ignored code point
}

TEST(PercentDecode, DecodesOnlyWholeEscapes)
{
    // %41 and %4a decode to "A" and "J", in either hex case. "%zz" is not hex and "%4" is cut
    // short, so both are copied through as they stand.
    EXPECT_EQ(url::percent_decode("%41%4a%zz%4"), "AJ%zz%4");
    EXPECT_EQ(url::percent_decode("%"), "%");
    // The result is raw bytes and need not be valid UTF-8. The expected literal is split so that
    // the "b" is not read as part of the hex escape.
    EXPECT_EQ(url::percent_decode("a%FFb"), std::string("a\xFF" "b"));
    // Decoding is a single pass: %25 gives "%", and the "%41" formed by it is not decoded again.
    EXPECT_EQ(url::percent_decode("%2541"), "%41");
}

TEST(Form, ParsesPairs)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view input;
        Pairs pairs;
    };
    // Empty pieces between "&" signs are skipped, the first "=" ends the name, and a piece without
    // "=" gets an empty value. "+" turns into a space before escapes are decoded, so "%2B+" gives
    // a plus and then a space. The stray bytes FF and C3 each become one U+FFFD.
    Case const cases[] = {
        { "", {} },
        { "again=1", { { "again", "1" } } },
        { "a=1&&b=%zz&c+d=%E2%82%AC&e", { { "a", "1" }, { "b", "%zz" }, { "c d", "\xE2\x82\xAC" }, { "e", "" } } },
        { "a=b=c&=x", { { "a", "b=c" }, { "", "x" } } },
        { "%61gain=%31", { { "again", "1" } } },
        { "bad=%FF%C3", { { "bad", "\xEF\xBF\xBD\xEF\xBF\xBD" } } },
        { "plus=%2B+", { { "plus", "+ " } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(url::parse_form(c.input), c.pairs);
    }
}

TEST(Form, RoundTrips)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Names and values here contain the codec's own separators and escape signs. The pair of two
    // empty strings has to be written with its "=", since parsing skips an empty piece.
    Pairs const cases[] = {
        {},
        { { "open", "https://web.x.quenderly.space:8443/" } },
        { { "a b", "c+d" }, { "&=", "%20" }, { "", "" } },
        { { "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80 ~!*'()" } },
    };
    for (auto const& pairs : cases) {
        auto const encoded = url::serialize_form(pairs);
        SCOPED_TRACE(encoded);
        // Vector equality also checks order, and that repeated or empty names are not merged or
        // lost.
        EXPECT_EQ(url::parse_form(encoded), pairs);
    }
    EXPECT_EQ(url::serialize_form(Pairs { { "open", "https://web.x.quenderly.space/" } }),
        "open=https%3A%2F%2Fweb.x.quenderly.space%2F");
    // A round trip alone would accept any reversible encoding, so the exact bytes are fixed here:
    // a space is "+", "~" is escaped and "*" is not.
    EXPECT_EQ(url::serialize_form(Pairs { { "a b", "~*" }, { "x", "" } }), "a+b=%7E*&x=");
}

} // namespace
