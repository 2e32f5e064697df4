/*
 * Turns minisign key and signature text into fixed-size structs and checks signatures with
 * libsodium. The setting parsers undo one Base64 layer and hand the text to the file parsers,
 * which split it into lines and decode those. A Verification takes the data through add() and
 * gives its verdict in finish(); verify() does both for data already in memory. signed_version()
 * checks no signature itself, so the comment it gets must come from one that has verified.
 */
#include "minisign/minisign.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "common/base64.h"

namespace quenderly::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Two letters for the algorithm, 8 bytes of key id, then the key: 42 bytes. A signature has the
// same layout with 64 bytes at the end, so 74.
constexpr std::size_t key_bytes = 2 + 8 + 32;
constexpr std::size_t signature_bytes = 2 + 8 + 64;

// Lines of a minisign file: split at line feeds, a final line feed ends the last line rather
// than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text)
{
    // The views point into text, which must outlive them. Carriage returns stay in their line, and
    // an empty line in the middle counts; empty text gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template<std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from)
{
    // Reads N bytes whatever the length of from, so callers check the size first.
    std::memcpy(to.data(), from.data(), N);
}

std::string_view as_text(auto const& bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

std::string hex_id(std::array<std::uint8_t, 8> const& id)
{
    // minisign shows the id as a little-endian number in upper-case hex, without leading zeros.
    std::uint64_t number = 0;
    // Going from the last byte to the first makes id[0] the lowest: an id of 01 02 followed by
    // zeros gives 0x0201, shown as "201".
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        number = number << 8 | *it;
    return fmt::format("{:X}", number);
}

bool sodium_ready()
{
    // sodium_init() answers 1 when the library was already started, which counts as ready. The
    // static runs it once, even when several threads arrive together, and a failure is kept.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

} // namespace

std::string PublicKey::line() const
{
    std::string bytes = "Ed";
    bytes.append(as_text(key_id)).append(as_text(key));
    return base64::encode(bytes);
}

std::string PublicKey::id_text() const
{
    return hex_id(key_id);
}

Result<PublicKey> parse_public_key_line(std::string_view line)
{
    auto const bytes = base64::decode(line);
    // The exact size makes the fixed offsets below valid: the id in bytes 2 to 9, the key in 10 to
    // 41.
    if (!bytes || bytes->size() != key_bytes)
        return fail(ErrorCode::Invalid, "The public key is not valid minisign key text.");
    if (!bytes->starts_with("Ed"))
        return fail(ErrorCode::Invalid, "The public key is not an Ed25519 minisign key.");
    PublicKey key;
    copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_bytes(key.key, std::string_view(*bytes).substr(10));
    return key;
}

Result<PublicKey> parse_public_key_file(std::string_view text)
{
    auto const lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return fail(ErrorCode::Invalid, "The public key is not a minisign key file.");
    return parse_public_key_line(lines[1]);
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_text)
{
    auto const text = base64::decode(base64_text);
    if (!text)
        return fail(ErrorCode::Invalid, "The public key setting is not Base64 text.");
    return parse_public_key_file(*text);
}

Result<Signature> parse_signature_file(std::string_view text)
{
    auto const lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return fail(ErrorCode::Invalid, "The signature is not a minisign signature.");
    auto const body = base64::decode(lines[1]);
    auto const global = base64::decode(lines[3]);
    if (!body || body->size() != signature_bytes || !global || global->size() != 64)
        return fail(ErrorCode::Invalid, "The signature is not a minisign signature.");
    Signature signature;
    if (body->starts_with("ED"))
        signature.algorithm = Algorithm::Prehashed;
    else if (body->starts_with("Ed"))
        signature.algorithm = Algorithm::Legacy;
    else
        return fail(ErrorCode::Invalid, "The signature uses an unsupported algorithm.");
    copy_bytes(signature.key_id, std::string_view(*body).substr(2, 8));
    copy_bytes(signature.signature, std::string_view(*body).substr(10));
    // Copied into a string, because text may be a local of parse_signature_setting() that ends
    // with that call.
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    copy_bytes(signature.global_signature, *global);
    return signature;
}

Result<Signature> parse_signature_setting(std::string_view base64_text)
{
    auto const text = base64::decode(base64_text);
    if (!text)
        return fail(ErrorCode::Invalid, "The signature is not Base64 text.");
    return parse_signature_file(*text);
}

struct Verification::Hash {
    crypto_generichash_state state;
};

Verification::Verification(PublicKey const& key, Signature signature)
    : m_key(key)
    , m_signature(std::move(signature))
{
    // If the library did not start, no hash is made and add() does nothing; finish() then fails
    // before it would need one.
    if (m_signature.algorithm == Algorithm::Prehashed && sodium_ready()) {
        m_hash = std::make_unique<Hash>();
        crypto_generichash_init(&m_hash->state, nullptr, 0, crypto_generichash_BYTES_MAX);
    }
}

// Defined here, where Hash is complete, since unique_ptr needs the full type to delete it.
Verification::~Verification() = default;

void Verification::add(std::string_view piece)
{
    if (m_hash)
        crypto_generichash_update(
            &m_hash->state, reinterpret_cast<unsigned char const*>(piece.data()), piece.size());
}

Result<void> Verification::finish(std::string_view data)
{
    if (!sodium_ready())
        return fail(ErrorCode::Crypto, "The signature library could not start.");
    if (m_signature.key_id != m_key.key_id)
        return fail(ErrorCode::Refused,
            fmt::format("The signature was made with key {}, not with key {}.", hex_id(m_signature.key_id),
                m_key.id_text()));

    auto const* message = reinterpret_cast<unsigned char const*>(data.data());
    auto length = static_cast<unsigned long long>(data.size());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash {};
    if (m_hash) {
        // This ends the hash state, which is why finish() may run only once. For a prehashed
        // signature the data argument goes unread and the 64 hash bytes become the message.
        crypto_generichash_final(&m_hash->state, hash.data(), hash.size());
        message = hash.data();
        length = hash.size();
    }
    if (crypto_sign_verify_detached(m_signature.signature.data(), message, length, m_key.key.data()) != 0)
        return fail(ErrorCode::Refused, "The signature does not match the data.");

    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix, so a comment taken from another signature fails here.
    std::string global_message(as_text(m_signature.signature));
    global_message += m_signature.trusted_comment;
    if (crypto_sign_verify_detached(m_signature.global_signature.data(),
            reinterpret_cast<unsigned char const*>(global_message.data()), global_message.size(), m_key.key.data())
        != 0)
        return fail(ErrorCode::Refused, "The signature's trusted comment does not match its global signature.");
    return {};
}

Result<void> verify(PublicKey const& key, Signature const& signature, std::string_view data)
{
    Verification verification(key, signature);
    verification.add(data);
    return verification.finish(data);
}

Result<std::string> signed_version(std::string_view trusted_comment)
{
    constexpr std::string_view field = "version:";
    std::optional<std::string_view> version;
    while (true) {
        auto const end = trusted_comment.find('\t');
        auto const part = trusted_comment.substr(0, end);
        if (part.starts_with(field)) {
            // Tests the optional rather than the text, so an empty "version:" field counts as the
            // first and a second one is still refused.
            if (version)
                return fail(ErrorCode::Refused, "The signature names more than one version.");
            version = part.substr(field.size());
        }
        if (end == std::string_view::npos)
            break;
        trusted_comment.remove_prefix(end + 1);
    }
    if (version && version->starts_with('v'))
        version->remove_prefix(1);
    // Checked once the "v" is gone, so "version:v" fails as empty while "version:v1.2.0" gives
    // "1.2.0".
    if (!version || version->empty())
        return fail(ErrorCode::Refused, "The signature does not name the version it was made for.");
    return std::string(*version);
}

} // namespace quenderly::minisign
