/*
 * Feeds HTTP statuses and chunked bodies to probe_response and checks the Availability it answers,
 * along with how many times it asks for a chunk. A table of ProbeCase values drives one
 * parameterized test, whose fake next_chunk hands out the chunks in order and then reports the end
 * or a read error. The read count is what shows that reading stops at the body limit and that some
 * statuses are judged without touching the body. A separate test pins the text form of
 * Availability.
 */
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "sign_in/sign_in.h"

namespace quenderly::sign_in {
namespace {

enum class Ends { Normally, WithReadError };

struct ProbeCase {
    std::string name;
    unsigned status;
    std::vector<std::string> chunks;
    Availability expected;
    // Two chunks read through to the end count 3, and a status judged without its body counts 0.
    std::size_t expected_reads; // calls of next_chunk, the end or the error included
    Ends ends { Ends::Normally };
};

// googletest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of the struct's raw bytes.
void PrintTo(ProbeCase const& c, std::ostream* out)
{
    *out << c.name;
}

std::string const desktop_app_only = R"({"error":"desktop_app_only"})";

// JSON allows trailing spaces, so the result is the same object at whatever length is asked. The
// size must be at least the 28 characters of desktop_app_only, or the unsigned subtraction wraps
// round.
std::string padded_to(std::size_t size)
{
    return desktop_app_only + std::string(size - desktop_app_only.size(), ' ');
}

class ProbeResponse : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeResponse, JudgesStatusAndBody)
{
    auto const& c = GetParam();
    std::size_t reads = 0;
    NextChunk next_chunk = [&]() -> Result<std::optional<std::string>> {
        // The count goes up before the chunks are looked at, so the call that finds the end or the
        // error is counted too.
        auto index = reads++;
        if (index < c.chunks.size())
            return c.chunks[index];
        // Reached only once the chunks have run out, so ReadErrorAfterAGoodBody delivers a
        // complete, valid body first and must still end as Unverified.
        if (c.ends == Ends::WithReadError)
            return fail(ErrorCode::Network, "connection reset");
        // An empty optional in a successful Result marks the end of the body, which differs from a
        // chunk that is an empty string.
        return std::optional<std::string> {};
    };
    EXPECT_EQ(probe_response(c.status, next_chunk), c.expected);
    EXPECT_EQ(reads, c.expected_reads);
}

// The case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(SignIn, ProbeResponse,
    ::testing::Values(
        ProbeCase { "Unauthorized", 401, { "Unauthorized" }, Availability::Unavailable, 2 },
        ProbeCase { "UnauthorizedInTwoChunks", 401, { "Unauth", "orized" }, Availability::Unavailable, 3 },
        ProbeCase { "UnauthorizedWithLineEnd", 401, { "Unauthorized\n" }, Availability::Unverified, 2 },
        ProbeCase { "UnauthorizedLowerCase", 401, { "unauthorized" }, Availability::Unverified, 2 },
        ProbeCase { "EmptyUnauthorized", 401, {}, Availability::Unverified, 1 },
        ProbeCase { "UnauthorizedWithDesktopJson", 401, { desktop_app_only }, Availability::Unverified, 2 },
        ProbeCase { "DesktopAppOnly", 403, { desktop_app_only }, Availability::Supported, 2 },
        ProbeCase { "DesktopAppOnlyWithMoreMembers", 403, { R"( { "detail": "x", "error": "desktop_app_only" } )" },
            Availability::Supported, 2 },
        ProbeCase { "DesktopAppOnlySplit", 403, { R"({"error":)", R"("desktop_app_only"})" }, Availability::Supported, 3 },
        ProbeCase { "OtherError", 403, { R"({"error":"forbidden"})" }, Availability::Unverified, 2 },
        ProbeCase { "ErrorNotAString", 403, { R"({"error":["desktop_app_only"]})" }, Availability::Unverified, 2 },
        ProbeCase { "JsonString", 403, { R"("desktop_app_only")" }, Availability::Unverified, 2 },
        ProbeCase { "JsonArray", 403, { "[" + desktop_app_only + "]" }, Availability::Unverified, 2 },
        ProbeCase { "NotJson", 403, { "desktop_app_only" }, Availability::Unverified, 2 },
        ProbeCase { "ForbiddenUnauthorized", 403, { "Unauthorized" }, Availability::Unverified, 2 },
        ProbeCase { "BodyOfExactlyTheLimit", 403, { padded_to(probe_body_limit) }, Availability::Supported, 2 },
        ProbeCase { "LimitReachedInTwoChunks", 403, { padded_to(4096), std::string(4096, ' ') }, Availability::Supported, 3 },
        // Reading stops at the chunk that would pass the limit.
        ProbeCase { "BodyOverTheLimit", 403, { padded_to(probe_body_limit), " ", "never read" }, Availability::Unverified, 2 },
        ProbeCase { "ReadErrorAfterAGoodBody", 403, { desktop_app_only }, Availability::Unverified, 2, Ends::WithReadError },
        ProbeCase { "ReadErrorFirst", 401, {}, Availability::Unverified, 1, Ends::WithReadError },
        // Other statuses are judged without reading the body.
        ProbeCase { "NotFound", 404, { desktop_app_only }, Availability::Unverified, 0 },
        ProbeCase { "Ok", 200, { desktop_app_only }, Availability::Unverified, 0 },
        ProbeCase { "Redirect", 302, { "Unauthorized" }, Availability::Unverified, 0 },
        ProbeCase { "ServerError", 500, {}, Availability::Unverified, 0 }),
    [](auto const& info) { return info.param.name; });

TEST(Availability, SerialisesAsThePageExpects)
{
    EXPECT_EQ(to_string(Availability::Supported), "supported");
    EXPECT_EQ(to_string(Availability::Unavailable), "unavailable");
    EXPECT_EQ(to_string(Availability::Unverified), "unverified");
}

} // namespace
} // namespace quenderly::sign_in
