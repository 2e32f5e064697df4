// Every case of the web-platform-tests URL data, run against our parser.
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url/url.h"

namespace {

using nlohmann::json;
using quenderly::url::URL;

// Reads one data file into a JSON tree. A file that does not open is reported by name first;
// parsing then throws on the empty input, which fails the calling test as well.
json load(std::string const& name)
{
    // The directory comes from a macro that the build has to define.
    std::ifstream file(std::string(WPT_URL_DATA_DIR) + "/" + name);
    EXPECT_TRUE(file.is_open()) << name;
    return json::parse(file);
}

// Gives an empty string when the URL has no port, which includes a default port written out,
// because the parser drops it.
std::string port_text(URL const& url)
{
    return url.port() ? std::to_string(*url.port()) : std::string();
}

// Tests the optional and not the number, so port 0 still counts as a port and is appended.
std::string host_text(URL const& url)
{
    return url.port() ? url.serialized_host() + ":" + port_text(url) : url.serialized_host();
}

std::string with_prefix(char prefix, std::optional<std::string> const& text)
{
    return text && !text->empty() ? prefix + *text : std::string();
}

// Decodes the query into pairs and encodes them again, so the result is the normalized form and
// can differ from the raw query: "a=%7e&&b" becomes "a=%7E&b=".
std::string search_params_text(URL const& url)
{
    auto const pairs = quenderly::url::parse_form(url.query().value_or(""));
    return quenderly::url::serialize_form(pairs);
}

// The URL API's attribute of that name, as a page would read it.
std::string attribute(URL const& url, std::string const& name)
{
    // Our accessors return bare components, so the punctuation a page would see, such as the colon
    // after the scheme, is added in this chain.
    if (name == "href")
        return url.serialize();
    if (name == "origin")
        return url.origin().serialize();
    if (name == "protocol")
        return url.scheme() + ":";
    if (name == "username")
        return url.username();
    if (name == "password")
        return url.password();
    if (name == "host")
        return host_text(url);
    if (name == "hostname")
        return url.serialized_host();
    if (name == "port")
        return port_text(url);
    if (name == "pathname")
        return url.serialize_path();
    if (name == "search")
        return with_prefix('?', url.query());
    if (name == "hash")
        return with_prefix('#', url.fragment());
    if (name == "searchParams")
        return search_params_text(url);
    // Records a failure instead of returning silently, so a name in the data that this chain lacks
    // cannot pass by matching an empty string.
    ADD_FAILURE() << "unknown attribute " << name;
    return {};
}

TEST(WptUrl, ParsesEveryCaseOfUrlTestData)
{
    // Rows also carry keys that are not attributes, such as "input", "base" and "failure". This
    // set selects the keys that are compared.
    static std::set<std::string> const attributes = { "href", "origin", "protocol", "username", "password",
        "host", "hostname", "port", "pathname", "search", "hash", "searchParams" };
    int cases = 0;
    for (auto const& test : load("urltestdata.json")) {
        // The array mixes plain strings in with the test objects; only the objects are cases.
        if (!test.is_object())
            continue;
        ++cases;
        std::string const input = test["input"];
        SCOPED_TRACE("input: " + input + " base: " + test["base"].dump());

        std::optional<URL> base;
        if (!test["base"].is_null()) {
            auto parsed_base = quenderly::url::parse(test["base"].get<std::string>());
            // A base that does not parse is acceptable only when the row expects failure. There is
            // then nothing to resolve against, so the row ends here.
            if (!parsed_base) {
                EXPECT_TRUE(test.value("failure", false)) << "base does not parse";
                continue;
            }
            base = *parsed_base;
        }
        auto const url = quenderly::url::parse(input, base ? &*base : nullptr);
        // Rows that should succeed may leave out "failure", so a missing key counts as false.
        if (test.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->serialize();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error().detail;
        // Walks the keys of the row and not the set, so an attribute the row does not list is not
        // checked.
        for (auto const& [name, expected] : test.items()) {
            if (attributes.contains(name)) {
                EXPECT_EQ(attribute(*url, name), expected.get<std::string>()) << name;
            }
        }
        // The href is a fixed point: parsing it again gives the same URL.
        auto const again = quenderly::url::parse(url->serialize());
        ASSERT_TRUE(again.has_value()) << url->serialize();
        EXPECT_EQ(again->serialize(), url->serialize());
    }
    EXPECT_GT(cases, 800);  // the file was found and read
}

TEST(WptUrl, ConvertsEveryCaseOfToAscii)
{
    int cases = 0;
    for (auto const& test : load("toascii.json")) {
        if (!test.is_object())
            continue;
        ++cases;
        std::string const input = test["input"];
        SCOPED_TRACE("input: " + input);
        // Each name goes through two routes, as the host of a full URL and through set_host on an
        // existing one, and both must agree with the data.
        auto const url = quenderly::url::parse("https://" + input + "/x");
        // Starts from the known host "x", so a refused set_host can be recognized by the host
        // still being "x".
        auto setter_target = quenderly::url::parse("https://x/x");
        ASSERT_TRUE(setter_target.has_value());
        auto const set = setter_target->set_host(input);

        // A null output means the name has no ASCII form, so both routes must refuse it.
        if (test["output"].is_null()) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->serialize();
            EXPECT_FALSE(set.has_value());
            EXPECT_EQ(setter_target->serialized_host(), "x");
            continue;
        }
        std::string const output = test["output"];
        ASSERT_TRUE(url.has_value()) << url.error().detail;
        EXPECT_EQ(url->serialized_host(), output);
        // host_text would append a port, so equality here also shows that no part of the input was
        // taken for one.
        EXPECT_EQ(host_text(*url), output);
        EXPECT_EQ(url->serialize_path(), "/x");
        EXPECT_EQ(url->serialize(), "https://" + output + "/x");
        EXPECT_TRUE(set.has_value());
        EXPECT_EQ(setter_target->serialized_host(), output);
    }
    // Guards against a run that passes because the data was empty or had changed shape and every
    // row was skipped.
    EXPECT_GT(cases, 80);
}

// Only the UTF-8 rows apply: URLs here are always UTF-8.
TEST(WptUrl, PercentEncodesEveryCaseAsUtf8)
{
    int cases = 0;
    for (auto const& test : load("percent-encoding.json")) {
        if (!test.is_object())
            continue;
        ++cases;
        std::string const input = test["input"];
        std::string const output = test["output"]["utf-8"];
        SCOPED_TRACE("input: " + input);
        // The same text is placed in the query and in the fragment, and one expected output is
        // checked for both.
        auto const url = quenderly::url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
        ASSERT_TRUE(url.has_value()) << url.error().detail;
        EXPECT_EQ(attribute(*url, "search"), "?" + output);
        EXPECT_EQ(attribute(*url, "hash"), "#" + output);
    }
    EXPECT_GT(cases, 3);
}

// The host and search setters (our set_host and set_query).
TEST(WptUrl, AppliesEverySetterCaseForHostAndSearch)
{
    // This file is an object keyed by setter name, each key holding an array of cases.
    auto const setters = load("setters_tests.json");
    int cases = 0;
    for (std::string const setter : { "host", "search" }) {
        for (auto const& test : setters[setter]) {
            ++cases;
            std::string const value = test["new_value"];
            SCOPED_TRACE(setter + " of " + test["href"].get<std::string>() + " to " + test["new_value"].dump());
            auto url = quenderly::url::parse(test["href"].get<std::string>());
            ASSERT_TRUE(url.has_value()) << url.error().detail;
            // The result of set_host is dropped on purpose: rows with a refused value are judged
            // by the attributes they expect afterwards.
            if (setter == "host") {
                (void)url->set_host(value);
            } else if (value.empty()) {
                // Assigning "" to search removes the query, so this passes std::nullopt. An empty
                // string would leave a bare "?" in the href.
                url->set_query(std::nullopt);
            } else {
                url->set_query(std::string_view(value).substr(value.starts_with('?') ? 1 : 0));
            }
            for (auto const& [name, expected] : test["expected"].items())
                EXPECT_EQ(attribute(*url, name), expected.get<std::string>()) << name;
        }
    }
    EXPECT_GT(cases, 80);
}

} // namespace
