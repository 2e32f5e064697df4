// The device's private key kept on disk: a P-256 key as PKCS#8 PEM in a file only the user can read,
// inside a folder only the user can enter. It stands in for a system key store, so its operations
// are shaped like one: find the stored key, or generate one in a chosen kind of storage.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <openssl/types.h>

#include "common/result.h"

namespace quenderly::platform {

struct PrivateKeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
// An owned OpenSSL key. Read-only use (signing, reading the public half) is safe from many threads.
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyDeleter>;

// Where a new key should live. Hardware-backed storage does not exist here; asking for it fails.
enum class KeyStorage { Hardware, Software };

// The oldest error in this thread's OpenSSL error queue as text, "unknown error" when the queue is
// empty. Empties the queue, so a later failure never reports a stale reason.
std::string take_crypto_error();

// The folder for keys in the user's data directory: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, then the bundle identifier, then "keys". Fails when neither variable helps.
Result<std::filesystem::path> user_key_folder();

// One key in one folder. Cheap to copy; holds no open files. Safe on any thread, and safe across
// processes sharing the folder: creation is atomic, so two first launches end with one key.
class KeyStore {
public:
    explicit KeyStore(std::filesystem::path folder);

    std::filesystem::path const& folder() const { return m_folder; }
    std::filesystem::path key_file() const;

    // The stored key; std::nullopt when none has been stored yet. A file that exists but cannot
    // be read or parsed is an error, and is left as it is, so the identity is never silently
    // replaced. So is one this user may not trust: a link, anything but a regular file, a file
    // of another owner or open to others, or a folder of another owner. A folder open to others
    // is made 0700 first.
    Result<std::optional<PrivateKey>> find() const;

    // Creates and stores a new P-256 key. When another process or thread stored one first, that
    // key is returned instead, so there is only ever one.
    Result<PrivateKey> generate(KeyStorage storage) const;

private:
    std::filesystem::path m_folder;
};

} // namespace quenderly::platform
