// The server's cryptography: random tokens, digests, MACs, password hashes and device-key
// signatures. Call init() once before anything else; afterwards safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quenderly::server::crypto {

// Prepares libsodium. Fails only when the system has no usable random source.
Result<void> init();

std::string random_bytes(std::size_t count);
// `count` random bytes as unpadded Base64url.
std::string random_token(std::size_t count);

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256_hex(std::string_view data); // 64 lower-case hex digits
std::string hmac_sha256(std::string_view key, std::string_view data);
bool equal_in_constant_time(std::string_view a, std::string_view b);

// PKCE S256: unpadded Base64url of the SHA-256 of the verifier.
std::string pkce_challenge(std::string_view verifier);

// Argon2id in libsodium's self-describing string form.
Result<std::string> hash_password(std::string_view password);
bool password_matches(std::string_view stored_hash, std::string_view password);
// Spends the time of one check, for names that have no hash, so that timing tells no names.
void waste_a_password_check(std::string_view password);

// Checks that `public_key` is standard Base64 of a DER SubjectPublicKeyInfo of a P-256 key.
Result<void> check_device_key(std::string_view public_key);
// ECDSA P-256 / SHA-256 over `message`; `signature` is standard Base64 of the DER signature.
// Invalid for a malformed key or signature, Refused when the signature does not match.
Result<void> verify_device_signature(std::string_view public_key, std::string_view message, std::string_view signature);

} // namespace quenderly::server::crypto
