/*
 * Checks that random_token gives unpadded base64url text that decodes to the asked number of
 * bytes, and that challenge matches the published example.
 */
#include <set>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "sign_in/sign_in.h"

namespace quenderly::sign_in {
namespace {

TEST(Token, IsUnpaddedBase64UrlOfFreshRandomBytes)
{
    // A character carries six bits, rounded up: 32 bytes are 256 bits and need 43 characters, 24
    // bytes need exactly 32, and 1 byte needs 2.
    struct Case {
        std::size_t bytes;
        std::size_t characters;
    };
    // The verifier's 32 bytes and the state's 24 bytes.
    for (auto c : { Case { 32, 43 }, Case { 24, 32 }, Case { 1, 2 } }) {
        SCOPED_TRACE(c.bytes);
        std::set<std::string> seen;
        for (int i = 0; i < 16; ++i) {
            auto token = random_token(c.bytes);
            EXPECT_EQ(token.size(), c.characters);
            auto decoded = base64::decode_url(token);
            ASSERT_TRUE(decoded.has_value()) << token;
            EXPECT_EQ(decoded->size(), c.bytes);
            seen.insert(token);
        }
        // One byte has just 256 values, so 16 draws would often repeat; only the longer tokens
        // must all differ.
        if (c.bytes >= 24) {
            EXPECT_EQ(seen.size(), 16u);
        }
    }
}

TEST(Challenge, IsTheS256TransformOfTheVerifier)
{
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(challenge(random_token(32)).size(), 43u);
}

} // namespace
} // namespace quenderly::sign_in
