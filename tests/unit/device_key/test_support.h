// Helpers for the tests of the device key and of its users.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/base64.h"
#include "support/files.h"
#include "support/temporary_folder.h"

namespace quenderly::testing_support {

using TempFolder = quenderly::testing::TemporaryFolder;

// Writes a key file as the store does: readable and writable by its owner only.
inline void write_key_file(std::filesystem::path const& path, std::string const& contents)
{
    quenderly::testing::write_file(path, contents);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Checks an ECDSA P-256 SHA-256 signature (standard Base64 of DER) against the public key text a
// Vantrel receives (standard Base64 of the DER SubjectPublicKeyInfo), with OpenSSL alone.
inline bool verifies(std::string const& public_key, std::string_view text, std::string const& signature)
{
    auto der = base64::decode(public_key);
    auto signature_der = base64::decode(signature);
    if (!der || !signature_der)
        return false;
    auto const* data = reinterpret_cast<unsigned char const*>(der->data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &data, static_cast<long>(der->size())), EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(signature_der->data()), signature_der->size(),
               reinterpret_cast<unsigned char const*>(text.data()), text.size())
        == 1;
}

} // namespace quenderly::testing_support
