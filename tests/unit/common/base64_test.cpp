/*
 * Checks Base64 in its standard form, which demands padding, and its URL form, which forbids it.
 * Known vectors fix the exact text in both directions, malformed inputs have to be refused, and
 * round trips cover longer inputs. The two decoders are strict about each other's alphabet, so
 * callers have to pick the matching one.
 */
#include <gtest/gtest.h>

#include "common/base64.h"

namespace quenderly {
namespace {

// One row serves four checks. Views carry their length, which lets a row hold NUL bytes when the
// size is given. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places
// where the alphabets differ.
struct Vector {
    std::string_view bytes;
    std::string_view standard;
    std::string_view url;
};

// RFC 4648 test vectors, plus bytes that differ between the two alphabets.
constexpr Vector vectors[] = {
    { "", "", "" },
    { "f", "Zg==", "Zg" },
    { "fo", "Zm8=", "Zm8" },
    { "foo", "Zm9v", "Zm9v" },
    { "foob", "Zm9vYg==", "Zm9vYg" },
    { "fooba", "Zm9vYmE=", "Zm9vYmE" },
    { "foobar", "Zm9vYmFy", "Zm9vYmFy" },
    { "\xfb\xff\xbf", "+/+/", "-_-_" },
    { std::string_view("\x00\x00", 2), "AAA=", "AAA" },
};

TEST(Base64, EncodesAndDecodesBothAlphabets)
{
    for (auto const& v : vectors) {
        SCOPED_TRACE(v.standard);
        EXPECT_EQ(base64::encode(v.bytes), v.standard);
        EXPECT_EQ(base64::encode_url(v.bytes), v.url);
        EXPECT_EQ(base64::decode(v.standard), std::string(v.bytes));
        EXPECT_EQ(base64::decode_url(v.url), std::string(v.bytes));
    }
}

TEST(Base64, RejectsMalformedText)
{
    // In Zh== the h is 33, binary 100001, and its low four bits belong to no byte. They have to be
    // zero, as in Zg==, so that each byte string has a single encoding.
    for (std::string_view bad : { "Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9v", "-_-_", "Zh==", "Zm8=Zm8=" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64::decode(bad));
    }
    // Z and Zm9vY leave one character over after groups of four; its six bits cannot fill a byte.
    for (std::string_view bad : { "Zg==", "+/+/", "Z", "Zh", "Zm9vY" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64::decode_url(bad));
    }
}

TEST(Base64, RoundTripsEveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    // 37 is one more than a multiple of 3, so successive lengths 0, 37 and 74 leave 0, 1 and 2
    // bytes over and go through each padding form.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        auto bytes = all.substr(0, length);
        EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes);
        EXPECT_EQ(base64::decode_url(base64::encode_url(bytes)), bytes);
    }
}

} // namespace
} // namespace quenderly
