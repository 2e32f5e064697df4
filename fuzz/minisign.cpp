// Minisign keys and signatures as a feed and a key setting carry them. The input's first two
// lines are read as a key file, the next four as a signature file, the rest as the signed data:
// what parses reads back the same from its other forms, and a signature that verifies names the
// version its trusted comment holds. The fifth line is also signed here, as the trusted comment
// of a signature over the data made with a key of our own, which must then verify, name that
// version, and fail for other data or another comment.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sodium.h>

#include "common/base64.h"
#include "minisign/minisign.h"

namespace {

using namespace quenderly;
using namespace quenderly::minisign;

constexpr std::string_view trusted_prefix = "trusted comment: ";

[[noreturn]] void fault(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

struct OwnKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key {};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key {};
    std::string id = "fuzzkey!";
    PublicKey key;

    OwnKey()
    {
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed {};
        seed.fill(7);
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        std::string line = "Ed" + id + std::string(public_key.begin(), public_key.end());
        key = *parse_public_key_line(base64::encode(line));
    }

    std::string sign(std::string_view message) const
    {
        std::array<unsigned char, crypto_sign_BYTES> signature {};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<unsigned char const*>(message.data()),
            message.size(), secret_key.data());
        return std::string(signature.begin(), signature.end());
    }

    // A ".minisig" file as the minisign program writes it.
    std::string signature_file(std::string_view comment, std::string_view data, Algorithm algorithm) const
    {
        std::string signature;
        if (algorithm == Algorithm::Prehashed) {
            std::array<unsigned char, crypto_generichash_BYTES_MAX> hash {};
            crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()),
                data.size(), nullptr, 0);
            signature = sign({ reinterpret_cast<char const*>(hash.data()), hash.size() });
        } else {
            signature = sign(data);
        }
        auto const body = std::string(algorithm == Algorithm::Prehashed ? "ED" : "Ed") + id + signature;
        auto const global = sign(signature + std::string(comment));
        return "untrusted comment: fuzz\n" + base64::encode(body) + "\n" + std::string(trusted_prefix)
            + std::string(comment) + "\n" + base64::encode(global) + "\n";
    }
};

OwnKey const& own_key()
{
    static OwnKey const key;
    return key;
}

bool same(PublicKey const& a, PublicKey const& b)
{
    return a.key_id == b.key_id && a.key == b.key;
}

bool same(Signature const& a, Signature const& b)
{
    return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature
        && a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

// The version the comment's one "version:" field names, without a leading "v"; "" for none.
std::string version_named(std::string_view comment)
{
    std::string version;
    int fields = 0;
    while (true) {
        auto const end = comment.find('\t');
        auto const field = comment.substr(0, end);
        if (field.starts_with("version:")) {
            ++fields;
            version = field.substr(8);
        }
        if (end == std::string_view::npos)
            break;
        comment.remove_prefix(end + 1);
    }
    if (version.starts_with('v'))
        version.erase(0, 1);
    return fields == 1 ? version : "";
}

void check_version(std::string_view comment)
{
    auto const version = signed_version(comment);
    auto const expected = version_named(comment);
    if (version ? *version != expected : !expected.empty())
        fault("the signature of \"" + std::string(comment) + "\" names version \"" + version.value_or("(none)")
            + "\", not \"" + expected + "\"");
}

// The first `count` lines of text (with their line feeds); text keeps the rest.
std::string_view take_lines(std::string_view& text, int count)
{
    std::size_t end = 0;
    for (int i = 0; i < count && end < text.size(); ++i) {
        auto const feed = text.find('\n', end);
        end = feed == std::string_view::npos ? text.size() : feed + 1;
    }
    auto const lines = text.substr(0, end);
    text.remove_prefix(end);
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (sodium_init() < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size)
{
    std::string_view data(reinterpret_cast<char const*>(bytes), size);
    auto const key_text = take_lines(data, 2);
    auto const signature_text = take_lines(data, 4);

    auto const key = parse_public_key_file(key_text);
    if (key) {
        auto const again = parse_public_key_line(key->line());
        auto const setting = parse_public_key_setting(base64::encode(key_text));
        if (!again || !same(*key, *again) || !setting || !same(*key, *setting))
            fault("the key reads otherwise from its line or its setting");
    }
    auto const signature = parse_signature_file(signature_text);
    if (signature) {
        auto const setting = parse_signature_setting(base64::encode(signature_text));
        if (!setting || !same(*signature, *setting))
            fault("the signature reads otherwise from its setting");
        if (key && verify(*key, *signature, data))
            check_version(signature->trusted_comment);
    }

    auto rest = signature_text;
    take_lines(rest, 2);
    auto comment = take_lines(rest, 1);
    comment = comment.substr(0, comment.find('\n'));
    if (comment.starts_with(trusted_prefix))
        comment.remove_prefix(trusted_prefix.size());
    auto const algorithm = signature ? signature->algorithm : Algorithm::Prehashed;
    auto const ours = parse_signature_file(own_key().signature_file(comment, data, algorithm));
    if (!ours)
        fault("our own signature does not parse: " + ours.error().detail);
    if (!verify(own_key().key, *ours, data))
        fault("our own signature does not verify");
    check_version(ours->trusted_comment);
    if (verify(own_key().key, *ours, std::string(data) + "x"))
        fault("our signature verifies other data");
    auto other = *ours;
    other.trusted_comment += "\tversion:0.0.1";
    if (verify(own_key().key, other, data))
        fault("our signature verifies another trusted comment");
    return 0;
}
