/*
 * Turns OpenSSL and libsodium calls into functions that take string views and return strings or
 * Results. Random bytes, SHA-256 and Argon2id come from libsodium, so init() must succeed before
 * they are used; HMAC, the constant-time compare and device signatures come from OpenSSL. The
 * token, hex and PKCE helpers are thin layers over the raw random and digest functions. Both
 * device-key functions share one parser, so a key is held to the same rules when it is first
 * offered and when it verifies a signature. Malformed outside input comes back as an error Result.
 */
#include "server/crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <sodium.h>

#include "common/base64.h"
#include "common/verify.h"

namespace quenderly::server::crypto {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Result<Key> read_device_key(std::string_view public_key)
{
    auto der = base64::decode(public_key);
    if (!der)
        return fail(ErrorCode::Invalid, "the device key isn't Base64");
    // d2i_PUBKEY advances the pointer it is given, so it gets this copy and the start of the
    // buffer stays known.
    auto const* cursor = reinterpret_cast<unsigned char const*>(der->data());
    Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
    // Rejects trailing bytes. An uncompressed P-256 key takes 91 bytes of DER; with one byte
    // appended the cursor stops at 91 of 92 and the key is refused.
    bool whole = key && cursor == reinterpret_cast<unsigned char const*>(der->data()) + der->size();
    char group[64] = {};
    std::size_t group_length = 0;
    bool p256 = whole && EVP_PKEY_is_a(key.get(), "EC")
        && EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &group_length) == 1
        && std::string_view(group, group_length) == SN_X9_62_prime256v1;
    // A failed parse leaves entries in OpenSSL's per-thread error queue, where later OpenSSL code
    // on this thread could mistake them for its own.
    ERR_clear_error();
    if (!p256)
        return fail(ErrorCode::Invalid, "the device key isn't a P-256 public key");
    return key;
}

} // namespace

Result<void> init()
{
    // sodium_init returns 1 when it already ran, so only a negative value is a failure and
    // repeated calls do no harm.
    if (sodium_init() < 0)
        return fail(ErrorCode::Crypto, "libsodium could not start (no random source?)");
    return {};
}

std::string random_bytes(std::size_t count)
{
    std::string bytes(count, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

std::string random_token(std::size_t count)
{
    return base64::encode_url(random_bytes(count));
}

std::string sha256(std::string_view data)
{
    std::string digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), reinterpret_cast<unsigned char const*>(data.data()),
        data.size());
    return digest;
}

std::string sha256_hex(std::string_view data)
{
    auto digest = sha256(data);
    // sodium_bin2hex also writes a closing NUL: 32 bytes need 65 characters, and pop_back leaves
    // 64.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<unsigned char const*>(digest.data()), digest.size());
    hex.pop_back();
    return hex;
}

std::string hmac_sha256(std::string_view key, std::string_view data)
{
    std::string mac(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    auto* result = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
        reinterpret_cast<unsigned char const*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(mac.data()), &length);
    QUENDERLY_VERIFY(result != nullptr);
    mac.resize(length);
    return mac;
}

bool equal_in_constant_time(std::string_view a, std::string_view b)
{
    // The sizes must match first, because CRYPTO_memcmp reads the same count from both sides. Only
    // the contents are compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string pkce_challenge(std::string_view verifier)
{
    return base64::encode_url(sha256(verifier));
}

Result<std::string> hash_password(std::string_view password)
{
    // The result carries its own salt and cost limits, so hashes stored earlier still verify after
    // the limits here change.
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_argon2id_str(hash, password.data(), password.size(), crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE)
        != 0)
        return fail(ErrorCode::Crypto, "not enough memory to hash the password");
    return std::string(hash);
}

bool password_matches(std::string_view stored_hash, std::string_view password)
{
    std::string hash(stored_hash); // libsodium wants it NUL-terminated
    return crypto_pwhash_argon2id_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void waste_a_password_check(std::string_view password)
{
    // Made once, by the first call, with the same cost limits as real hashes, so that checking
    // against it takes as long.
    static std::string const decoy = [] {
        auto hash = hash_password("decoy password");
        return hash ? *hash : std::string();
    }();
    (void)password_matches(decoy, password);
}

Result<void> check_device_key(std::string_view public_key)
{
    auto key = read_device_key(public_key);
    if (!key)
        return tl::unexpected(key.error());
    return {};
}

Result<void> verify_device_signature(std::string_view public_key, std::string_view message, std::string_view signature)
{
    auto key = read_device_key(public_key);
    if (!key)
        return tl::unexpected(key.error());
    auto der = base64::decode(signature);
    if (!der || der->empty())
        return fail(ErrorCode::Invalid, "the device signature isn't Base64");

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    QUENDERLY_VERIFY(context != nullptr);
    // Stays -1 when the init call fails, which then ends in the same refusal as a bad signature.
    int verified = -1;
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1)
        verified = EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(der->data()), der->size(),
            reinterpret_cast<unsigned char const*>(message.data()), message.size());
    ERR_clear_error();
    // 0 is a wrong signature; below 0 is a signature that is not even DER. Both are the client's.
    if (verified != 1)
        return fail(ErrorCode::Refused, "the device signature doesn't match");
    return {};
}

} // namespace quenderly::server::crypto
