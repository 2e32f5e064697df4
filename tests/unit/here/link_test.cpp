/*
 * Fixes how a chat link is read from JSON, written back and limited in size. The functions are
 * called directly, with no window or running chat. Reading yields a link or an error text, and the
 * record around a link may leave it out. The size limit is a separate step that turns an unfit
 * link into none instead of an error.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "here/here.h"

namespace quenderly::here {
namespace {

using Json = nlohmann::json;

TEST(Link, ReadsAnObjectOrAThreeElementArray)
{
    struct Case {
        char const* text;
        std::optional<Link> link;
    };
    // In an object only the query is required, null counts as absent and unknown keys are ignored.
    // An array must have exactly three elements, with null for an absent one. A wrong type fails
    // the whole link.
    Case const cases[] = {
        { R"({"query":"q","handoff":"h","draft":"d"})", Link { "q", "h", "d" } },
        { R"({"query":"q"})", Link { "q", std::nullopt, std::nullopt } },
        { R"({"query":"q","handoff":null,"extra":1})", Link { "q", std::nullopt, std::nullopt } },
        { R"(["q","h",null])", Link { "q", "h", std::nullopt } },
        { R"(["q",null,"d"])", Link { "q", std::nullopt, "d" } },
        { R"({"handoff":"h"})", std::nullopt },
        { R"({"query":1})", std::nullopt },
        { R"({"query":"q","draft":2})", std::nullopt },
        { R"(["q","h"])", std::nullopt },
        { R"(["q","h","d","e"])", std::nullopt },
        { R"("q")", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_link(Json::parse(c.text));
        EXPECT_EQ(read ? std::optional<Link>(*read) : std::nullopt, c.link);
        if (!c.link) {
            EXPECT_FALSE(read.error().empty());
        }
    }
}

TEST(Link, IsWrittenWithAllThreeKeysInOrder)
{
    EXPECT_EQ(to_json(Link { "q", std::nullopt, "d" }).dump(), R"({"query":"q","handoff":null,"draft":"d"})");
    EXPECT_EQ(to_json(Link { "", "h", std::nullopt }).dump(), R"({"query":"","handoff":"h","draft":null})");
}

TEST(Link, ShownRecordHasAnOptionalLink)
{
    // Two layers: the outer result tells whether the record could be read, the inner optional
    // whether it holds a link. A missing and a null link both read as none.
    EXPECT_EQ(*read_shown(Json::parse(R"({})")), std::optional<Link>());
    EXPECT_EQ(*read_shown(Json::parse(R"({"link":null})")), std::optional<Link>());
    EXPECT_EQ(*read_shown(Json::parse(R"({"link":["q",null,null]})")), std::optional<Link>(Link { "q", std::nullopt, std::nullopt }));
    EXPECT_FALSE(read_shown(Json::parse(R"([])")).has_value());
    EXPECT_FALSE(read_shown(Json::parse(R"({"link":5})")).has_value());
}

TEST(Link, IsKeptFromOneTo65536BytesInAll)
{
    struct Case {
        std::size_t query;
        std::size_t handoff;
        std::size_t draft;
        bool kept;
    };
    // The limit applies to the sum of the three parts: 65534+1+1 is 65536 and is kept, 65535+1+1
    // is 65537 and is dropped.
    Case const cases[] = {
        { 0, 0, 0, false },
        { 1, 0, 0, true },
        { 0, 0, 1, true },
        { 65536, 0, 0, true },
        { 65534, 1, 1, true },
        { 65537, 0, 0, false },
        { 65535, 1, 1, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.query << "+" << c.handoff << "+" << c.draft);
        Link link { std::string(c.query, 'q'), std::string(c.handoff, 'h'), std::string(c.draft, 'd') };
        EXPECT_EQ(bounded(link).has_value(), c.kept);
    }
    EXPECT_EQ(bounded(std::nullopt), std::nullopt);
}

} // namespace
} // namespace quenderly::here
