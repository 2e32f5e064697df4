// Minisign public keys and signatures (Ed25519 through libsodium), as the minisign program writes
// them: the legacy algorithm "Ed" signs the data itself, "ED" signs its BLAKE2b-512 hash. A
// signature also carries a trusted comment, covered by a second, global signature. Pure functions,
// safe on any thread; the errors are sentences for diagnostics.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quenderly::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};

    // The key line of a key file: Base64 of "Ed", the key id and the key (56 characters).
    std::string line() const;
    // The key id as minisign shows it: upper-case hex without leading zeros.
    std::string id_text() const;
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
    Algorithm algorithm { Algorithm::Prehashed };
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature {};
};

// A key file's text: "untrusted comment: ..." and the key line, each ending in a line feed (the
// last one may be missing).
Result<PublicKey> parse_public_key_file(std::string_view text);
// The key line alone.
Result<PublicKey> parse_public_key_line(std::string_view line);
// The updater's key setting: the key file in standard Base64.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text);

// A ".minisig" file's text: four lines (untrusted comment, signature, trusted comment, global
// signature), the last line feed optional.
Result<Signature> parse_signature_file(std::string_view text);
// A signature as a feed carries it: the ".minisig" file in standard Base64.
Result<Signature> parse_signature_setting(std::string_view base64_text);

// Succeeds when signature was made by key over data and the trusted comment is the one signed:
// key id, data signature and global signature all verify.
Result<void> verify(PublicKey const& key, Signature const& signature, std::string_view data);

// verify over data that arrives in pieces. A prehashed signature covers the data's hash, which is
// taken piece by piece as they are added, so little is left to do once the last one is in; a
// legacy signature covers the bytes themselves, checked whole at the end. One thread at a time.
class Verification {
public:
    Verification(PublicKey const& key, Signature signature);
    ~Verification();

    void add(std::string_view piece);
    // As verify over data, which is every piece added, in order. Once.
    Result<void> finish(std::string_view data);

private:
    struct Hash;
    PublicKey m_key;
    Signature m_signature;
    std::unique_ptr<Hash> m_hash;  // prehashed only
};

// The version a verified trusted comment names in its one tab-separated "version:" field,
// without a leading "v". Fails when the field is missing, empty or given twice.
Result<std::string> signed_version(std::string_view trusted_comment);

} // namespace quenderly::minisign
