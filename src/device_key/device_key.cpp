#include "device_key/device_key.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "common/base64.h"
#include "common/diag.h"

namespace quenderly::device_key {
namespace {

// DER SubjectPublicKeyInfo up to the point: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 },
// BIT STRING (65 bytes follow) }. With the 65-byte uncompressed point it makes 91 bytes.
constexpr std::array<std::uint8_t, 26> spki_header = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00,
};
constexpr std::size_t point_size = 65;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool is_p256(EVP_PKEY* key)
{
    if (EVP_PKEY_is_a(key, "EC") != 1)
        return false;
    char name[80];
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1)
        return false;
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef)
        nid = EC_curve_nist2nid(name);
    return nid == NID_X9_62_prime256v1;
}

Result<std::string> public_key_text(EVP_PKEY* key)
{
    // A key of another curve or type could still have a 65-byte point starting with 04
    // (secp256k1 does), so the curve is checked by name first.
    if (!is_p256(key))
        return fail(ErrorCode::Crypto, "The device key isn't a P-256 key.");
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1 || length == 0) {
        ERR_clear_error();
        return fail(ErrorCode::Crypto, "The device key has no public key.");
    }
    std::string der(spki_header.begin(), spki_header.end());
    der.resize(spki_header.size() + length);
    auto* point = reinterpret_cast<unsigned char*>(der.data() + spki_header.size());
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, length, &length) != 1) {
        ERR_clear_error();
        return fail(ErrorCode::Crypto, "The device key has no public key.");
    }
    if (length != point_size || point[0] != 0x04)
        return fail(ErrorCode::Crypto, "The device key isn't a P-256 key.");
    return base64::encode(der);
}

} // namespace

DeviceKey::DeviceKey(platform::PrivateKey private_key, std::string public_key)
    : m_private_key(std::move(private_key))
    , m_public_key(std::move(public_key))
{
}

Result<std::shared_ptr<DeviceKey const>> DeviceKey::load_or_create()
{
    auto folder = platform::user_key_folder();
    if (!folder)
        return tl::unexpected(folder.error());
    return load_or_create(platform::KeyStore(std::move(*folder)));
}

Result<std::shared_ptr<DeviceKey const>> DeviceKey::load_or_create(platform::KeyStore const& store)
{
    // A stored key that cannot be read is an error, not a reason to make a new one: a new key
    // would silently give this device another identity.
    auto found = store.find();
    if (!found)
        return tl::unexpected(found.error());

    platform::PrivateKey key;
    if (found->has_value()) {
        key = std::move(**found);
    } else if (auto hardware = store.generate(platform::KeyStorage::Hardware)) {
        key = std::move(*hardware);
    } else {
        auto software = store.generate(platform::KeyStorage::Software);
        if (!software)
            return tl::unexpected(software.error());
        key = std::move(*software);
    }

    // Every key this store can hold lives in a file, so the backend is always software.
    diag::raw_line("Quenderly device key backend: software");

    auto public_key = public_key_text(key.get());
    if (!public_key)
        return tl::unexpected(public_key.error());
    return std::shared_ptr<DeviceKey const>(new DeviceKey(std::move(key), std::move(*public_key)));
}

Result<std::string> DeviceKey::sign(Purpose purpose, std::string_view message) const
{
    auto failed = [] {
        return fail(ErrorCode::Crypto, fmt::format("The device key couldn't sign: {}", platform::take_crypto_error()));
    };

    std::string text;
    text.reserve(prefix(purpose).size() + message.size());
    text.append(prefix(purpose)).append(message);

    ERR_clear_error();
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context)
        return failed();
    if (EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, m_private_key.get(), nullptr) != 1)
        return failed();
    std::string signature(static_cast<std::size_t>(EVP_PKEY_get_size(m_private_key.get())), '\0');
    std::size_t length = signature.size();
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
            reinterpret_cast<unsigned char const*>(text.data()), text.size())
        != 1)
        return failed();
    signature.resize(length);
    return base64::encode(signature);
}

} // namespace quenderly::device_key
