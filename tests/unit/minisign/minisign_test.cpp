/*
 * Has minisign keys sign files through the test support tool, then checks that the library accepts
 * the results and refuses altered ones. One set of keys and one data file are made for the whole
 * suite and shared by the fixture's tests. The mutation test hands copies of the key text,
 * signature text and data to verify_material, which parses both texts before it verifies. Other
 * tests feed the data in pieces, read keys and signatures from Base64 settings, and take the
 * version from a trusted comment after its signature has been verified.
 */
#include "minisign/minisign.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/temporary_folder.h"

namespace quenderly::minisign {
namespace {

using testing::MinisignKey;
using testing::SignatureFormat;

// The tabs separate the fields of the trusted comment. The settings test compares the parsed
// comment with this whole text, so the tabs have to survive signing and parsing.
constexpr char const* comment = "timestamp:1700000000\tfile:Quenderly_1.4.0_x86_64.app.tar.gz\tversion:1.4.0";

// Members are initialised in the order they are declared, and the two keys and data_file are built
// from folder.path(), so folder must stay first. Destruction runs the other way, which keeps the
// folder alive until the keys are gone.
struct Keys {
    testing::TemporaryFolder folder;
    MinisignKey key { folder.path(), "update" };
    MinisignKey other { folder.path(), "other" };
    std::string data = "the archive's bytes\n";
    std::filesystem::path data_file = folder.path() / "archive.tar.gz";

    // Runs after the members are set and puts data on disk, because signing works on the file
    // while verification works on the string. The two must hold the same bytes.
    Keys() { testing::write_file(data_file, data); }

    std::string sign(std::string const& trusted_comment, SignatureFormat format)
    {
        return key.sign(data_file, trusted_comment, format);
    }
};

class Minisign : public ::testing::Test {
protected:
    // The keys are made once for the suite, so tests must leave them as they found them and change
    // copies instead.
    static void SetUpTestSuite() { keys = std::make_unique<Keys>(); }
    // Resetting here destroys the temporary folder when the suite ends instead of leaving that to
    // the destruction of statics at program exit.
    static void TearDownTestSuite() { keys.reset(); }
    static inline std::unique_ptr<Keys> keys;
};

// What one verification needs, held as plain text and bytes so that a mutation can damage any part
// before parsing.
struct Material {
    std::string key_file;
    std::string signature_file;
    std::string data;
};

// Stops at the first step that fails and passes its error on unchanged, so the expected text in a
// mutation also shows whether parsing or verification refused.
Result<void> verify_material(Material const& m)
{
    auto key = parse_public_key_file(m.key_file);
    if (!key)
        return tl::unexpected(key.error());
    auto signature = parse_signature_file(m.signature_file);
    if (!signature)
        return tl::unexpected(signature.error());
    return verify(*key, *signature, m.data);
}

// A line counts when a line feed ends it, and text after the last line feed is dropped: "a\nb\n"
// gives "a" and "b", while "a\nb" gives just "a".
std::vector<std::string> split_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Ends every line with a line feed, which makes it the inverse of split_lines for text that ends
// in one.
std::string join_lines(std::vector<std::string> const& lines)
{
    std::string out;
    for (auto const& line : lines)
        out += line + "\n";
    return out;
}

// Rewrites the decoded bytes of one Base64 line of a signature file.
void edit_line_bytes(std::string& file, std::size_t line, std::function<void(std::string&)> const& edit)
{
    // The line index counts from zero: in a signature file 1 is the signature and 3 the global
    // signature. The line must exist and hold valid Base64, as the decoded value is used without a
    // check.
    auto lines = split_lines(file);
    auto bytes = *base64::decode(lines[line]);
    edit(bytes);
    // Encoding again keeps the line valid Base64 even when the edit changed its length, so a
    // refusal comes from the bytes and not from the encoding.
    lines[line] = base64::encode(bytes);
    file = join_lines(lines);
}

struct Mutation {
    char const* name;
    std::function<void(Material&)> mutate;
    // Otherwise a part of the expected error detail, not the whole sentence.
    char const* error;  // nullptr: verifies
};

TEST_F(Minisign, VerifiesWhatMinisignSignsAndRefusesEveryMutation)
{
    // The lambdas below hold this by reference, so it has to outlive the table.
    auto const other_key = keys->other.public_text();
    // A signature line decodes to 2 algorithm bytes, 8 key id bytes and 64 signature bytes.
    // Flipping byte 40 therefore leaves algorithm and id intact and reaches the signature check,
    // whereas setting byte 1 spoils the algorithm.
    std::vector<Mutation> const mutations {
        { "unchanged", [](Material&) {}, nullptr },
        { "no final line feed", [](Material& m) { m.signature_file.pop_back(); }, nullptr },
        { "a byte of data", [](Material& m) { m.data[3] ^= 1; }, "does not match the data" },
        { "a byte of the signature",
            [](Material& m) { edit_line_bytes(m.signature_file, 1, [](std::string& b) { b[40] ^= 1; }); },
            "does not match the data" },
        { "the trusted comment",
            [](Material& m) {
                auto lines = split_lines(m.signature_file);
                // The new comment is well formed, so parsing succeeds and the global signature is
                // what gives the change away.
                lines[2] = "trusted comment: timestamp:1700000000\tversion:9.9.9";
                m.signature_file = join_lines(lines);
            },
            "trusted comment does not match" },
        { "a byte of the global signature",
            [](Material& m) { edit_line_bytes(m.signature_file, 3, [](std::string& b) { b[0] ^= 1; }); },
            "trusted comment does not match" },
        { "another key", [&](Material& m) { m.key_file = other_key; }, ", not with key " },
        { "another key under this key's id",
            [&](Material& m) {
                // A key line decodes to 2 algorithm bytes, 8 id bytes and 32 key bytes. Replacing
                // the 32 bytes from offset 10 keeps this key's id, so the id comparison passes and
                // the signature check itself has to refuse.
                auto const other_bytes = *base64::decode(split_lines(other_key)[1]);
                edit_line_bytes(m.key_file, 1, [&](std::string& b) { b.replace(10, 32, other_bytes.substr(10)); });
            },
            "does not match the data" },
        { "unknown algorithm",
            [](Material& m) { edit_line_bytes(m.signature_file, 1, [](std::string& b) { b[1] = 'x'; }); },
            "unsupported algorithm" },
        { "bad Base64",
            [](Material& m) {
                auto lines = split_lines(m.signature_file);
                // An asterisk is outside the Base64 alphabet, and overwriting a character leaves
                // the line's length as it was.
                lines[1][5] = '*';
                m.signature_file = join_lines(lines);
            },
            "not a minisign signature" },
        { "a line missing",
            [](Material& m) {
                auto lines = split_lines(m.signature_file);
                lines.pop_back();
                m.signature_file = join_lines(lines);
            },
            "not a minisign signature" },
        { "a line more", [](Material& m) { m.signature_file += "\n"; }, "not a minisign signature" },
        { "a short signature line",
            [](Material& m) { edit_line_bytes(m.signature_file, 1, [](std::string& b) { b.pop_back(); }); },
            "not a minisign signature" },
        { "a key that is not Base64",
            [](Material& m) { m.key_file.insert(m.key_file.find('\n') + 3, "!"); }, "not valid minisign key text" },
    };
    for (auto format : { SignatureFormat::Prehashed, SignatureFormat::Legacy }) {
        auto const signature = keys->sign(comment, format);
        for (auto const& mutation : mutations) {
            SCOPED_TRACE(std::string(mutation.name) + (format == SignatureFormat::Legacy ? " (legacy)" : ""));
            // Fresh copies for each mutation, so that one case's damage does not reach the next.
            Material material { keys->key.public_text(), signature, keys->data };
            mutation.mutate(material);
            auto const result = verify_material(material);
            if (!mutation.error) {
                EXPECT_TRUE(result.has_value()) << result.error().detail;
            } else {
                // The error is read next, which needs a result that failed, so this check must end
                // the test and not just record a failure.
                ASSERT_FALSE(result.has_value());
                EXPECT_NE(result.error().detail.find(mutation.error), std::string::npos) << result.error().detail;
            }
        }
    }
}

TEST_F(Minisign, VerifiesDataAddedInPiecesAsItVerifiesItWhole)
{
    // Long enough for pieces that end inside, at and across the hash's 128-byte blocks.
    std::string data(70000, '\0');
    // i * 131 alone would repeat every 256 bytes in the low eight bits. Adding i / 7 shifts the
    // pattern by 36 or 37 over that distance, so neighbouring stretches differ and a piece hashed
    // in the wrong place would show.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + i / 7);
    auto const file = keys->folder.path() / "pieces.bin";
    testing::write_file(file, data);
    auto const key = parse_public_key_file(keys->key.public_text());
    ASSERT_TRUE(key.has_value());

    struct Case {
        char const* name;
        std::vector<std::size_t> sizes;  // repeated until the data is all added
        std::optional<std::size_t> changed_byte;
    };
    // With the odd sizes, 127 bytes end inside a block and 127 + 129 = 256 end exactly on one. The
    // sizes add up to 4486, so byte 33333 falls in the eighth round, at offset 1931, inside the
    // 4099-byte piece.
    std::vector<Case> const cases {
        { "whole", { data.size() }, std::nullopt },
        { "single bytes, then large pieces", { 1, 1, 1, 30000 }, std::nullopt },
        { "odd sizes", { 127, 129, 3, 4099, 128 }, std::nullopt },
        { "empty pieces among them", { 0, 5000, 0 }, std::nullopt },
        { "a byte changed in a middle piece", { 127, 129, 3, 4099, 128 }, 33333 },
        { "the last byte changed", { 4099 }, data.size() - 1 },
    };
    for (auto format : { SignatureFormat::Prehashed, SignatureFormat::Legacy }) {
        auto const signature = parse_signature_file(keys->key.sign(file, comment, format));
        ASSERT_TRUE(signature.has_value());
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (format == SignatureFormat::Legacy ? " (legacy)" : ""));
            auto delivered = data;
            if (c.changed_byte)
                delivered[*c.changed_byte] ^= 1;
            // A new object for each case, since pieces already added belong to one run over the
            // data.
            Verification verification(*key, *signature);
            std::size_t at = 0;
            // The turn advances even when an empty piece leaves the position where it was. That
            // lets the loop get past a zero, provided the list also has a size above zero.
            for (std::size_t turn = 0; at < delivered.size(); ++turn) {
                // The last piece is cut to what is left: pieces of 4099 leave 70000 - 17 * 4099 =
                // 317 bytes.
                auto const size = std::min(c.sizes[turn % c.sizes.size()], delivered.size() - at);
                verification.add(std::string_view(delivered).substr(at, size));
                at += size;
            }
            // Takes the same bytes again as a whole, changed byte included. A legacy signature
            // covers the data itself, a prehashed one its BLAKE2b hash.
            auto const result = verification.finish(delivered);
            if (!c.changed_byte) {
                EXPECT_TRUE(result.has_value()) << result.error().detail;
            } else {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().detail, "The signature does not match the data.");
            }
        }
    }
}

// The signature text is the parser's sole source for the algorithm, so both formats are signed and
// read back.
TEST_F(Minisign, ReadsTheAlgorithmMinisignUsed)
{
    EXPECT_EQ(parse_signature_file(keys->sign(comment, SignatureFormat::Legacy))->algorithm, Algorithm::Legacy);
    EXPECT_EQ(parse_signature_file(keys->sign(comment, SignatureFormat::Prehashed))->algorithm, Algorithm::Prehashed);
}

TEST_F(Minisign, ReadsBothSettingsAsBase64OfTheFiles)
{
    auto const key_text = keys->key.public_text();
    // The setting is the whole key file encoded once more, so the key line inside it is Base64
    // within Base64.
    auto const key = parse_public_key_setting(base64::encode(key_text));
    ASSERT_TRUE(key.has_value()) << key.error().detail;
    EXPECT_EQ(key->line(), split_lines(key_text)[1]);
    EXPECT_NE(key_text.find(key->id_text()), std::string::npos);

    auto const signature = parse_signature_setting(base64::encode(keys->sign(comment, SignatureFormat::Prehashed)));
    ASSERT_TRUE(signature.has_value()) << signature.error().detail;
    EXPECT_EQ(signature->trusted_comment, comment);
    EXPECT_TRUE(verify(*key, *signature, keys->data).has_value());

    // The two refusals come from different layers: the first text does not decode, and the second
    // decodes to a single line that is no signature.
    EXPECT_FALSE(parse_public_key_setting("not base64!").has_value());
    EXPECT_FALSE(parse_signature_setting(base64::encode("untrusted comment: x\n")).has_value());
}

TEST(MinisignKeyId, IsShownAsMinisignPrintsIt)
{
    // The id is stored little-endian; minisign prints it as a number, so leading zeros go.
    struct Case {
        std::string id_bytes;
        char const* shown;
    };
    // The explicit length 8 keeps the zero bytes, at which a plain C string would end. Read from
    // the last byte to the first, F8 27 B3 3A 0C D6 F1 00 becomes 00F1D60C3AB327F8 and is shown
    // without the two zeros. The last case shows that zeros go digit by digit: 01 becomes 1.
    Case const cases[] {
        { std::string("\x53\xAB\x0B\xD6\x3F\xC8\xBE\xD1", 8), "D1BEC83FD60BAB53" },
        { std::string("\xF8\x27\xB3\x3A\x0C\xD6\xF1\x00", 8), "F1D60C3AB327F8" },
        { std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8), "1" },
    };
    for (auto const& c : cases) {
        // Two algorithm bytes, 8 id bytes and 32 key bytes make a full line. The key bytes are
        // filler, as the test parses the key and verifies nothing with it.
        auto const key = parse_public_key_line(base64::encode("Ed" + c.id_bytes + std::string(32, 'k')));
        ASSERT_TRUE(key.has_value()) << key.error().detail;
        EXPECT_EQ(key->id_text(), c.shown);
    }
}

TEST_F(Minisign, ReadsTheSignedVersionOnlyFromAVerifiedComment)
{
    struct Case {
        char const* comment;
        char const* version;  // nullptr: refused
        char const* error;
    };
    // The version must start a tab-separated field, so "file:version:1.4.0" names none. One
    // leading v is dropped, an empty value counts as no version, and a second version field is
    // refused even when it repeats the first.
    Case const cases[] {
        { "timestamp:1\tfile:a.tar.gz\tversion:1.4.0", "1.4.0", nullptr },
        { "version:v1.4.0\ttimestamp:1", "1.4.0", nullptr },
        { "version:1.4.0-beta.2+build.7", "1.4.0-beta.2+build.7", nullptr },
        { "timestamp:1\tfile:a.tar.gz", nullptr, "does not name the version" },
        { "timestamp:1\tversion:", nullptr, "does not name the version" },
        { "file:version:1.4.0", nullptr, "does not name the version" },
        { "version:1.4.0\tversion:1.4.0", nullptr, "more than one version" },
        { "version:1.4.0\ttimestamp:1\tversion:1.5.0", nullptr, "more than one version" },
    };
    auto const key = parse_public_key_file(keys->key.public_text());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.comment);
        auto const signature = parse_signature_file(keys->sign(c.comment, SignatureFormat::Prehashed));
        ASSERT_TRUE(signature.has_value());
        // signed_version receives just the comment's text and cannot tell whether it was verified,
        // so verification has to come first.
        ASSERT_TRUE(verify(*key, *signature, keys->data).has_value());
        auto const version = signed_version(signature->trusted_comment);
        if (c.version) {
            ASSERT_TRUE(version.has_value()) << version.error().detail;
            EXPECT_EQ(*version, c.version);
        } else {
            ASSERT_FALSE(version.has_value());
            EXPECT_NE(version.error().detail.find(c.error), std::string::npos) << version.error().detail;
        }
    }
}

} // namespace
} // namespace quenderly::minisign
