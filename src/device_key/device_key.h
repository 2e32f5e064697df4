// This device's identity towards every Vantrel: one P-256 key pair, created on first use and found
// again at every later launch. The public half travels as Base64 text; the private half stays in
// the key store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "device_key/purpose.h"
#include "platform/key_store.h"

namespace quenderly::device_key {

// Immutable once loaded; share it as std::shared_ptr<DeviceKey const> and use it from any thread.
class DeviceKey {
public:
    // Finds the stored key, or creates one (hardware storage first, then software; when both fail
    // the software error is the one returned). Writes the backend line to standard error on every
    // success. Errors are the sentences the user may see in diagnostics.
    static Result<std::shared_ptr<DeviceKey const>> load_or_create();
    static Result<std::shared_ptr<DeviceKey const>> load_or_create(platform::KeyStore const& store);

    // Standard Base64 (padded) of the DER SubjectPublicKeyInfo: always 124 characters.
    std::string const& public_key() const { return m_public_key; }

    // ECDSA P-256 with SHA-256 over the purpose's prefix followed by the message; the DER signature
    // in standard Base64. Fails with "The device key couldn't sign: <reason>".
    Result<std::string> sign(Purpose purpose, std::string_view message) const;

private:
    DeviceKey(platform::PrivateKey private_key, std::string public_key);

    platform::PrivateKey m_private_key;
    std::string m_public_key;
};

} // namespace quenderly::device_key
