// Internal: the updater facility. It asks the feed for a release newer than the running one,
// downloads its archive whole into memory and checks the archive's minisign signature and
// signed version, and installs a verified archive over the running bundle. Blocking calls, made
// from the update threads; each request is cancelled when the stop token is.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "minisign/minisign.h"
#include "net/http_client.h"

namespace quenderly::update {

struct UpdaterSettings {
    std::string endpoint;  // the feed's URL, with "{{current_version}}" for the running version
    std::string pubkey;    // the minisign key file in standard Base64
    bool require_signed_version { false };
    bool allow_downgrades { false };
};

// What the feed offers: the program reads these three; the rest of the release is carried unread.
struct UpdateRecord {
    std::string version;
    std::string archive_url;  // serialized
    std::string signature;    // Base64 of a ".minisig" file
    std::string notes;
    std::string pub_date;
};

// Two records offer the same update when version, archive URL and signature are all equal.
bool same_update(UpdateRecord const& a, UpdateRecord const& b);

struct Limits {
    std::size_t feed_bytes;
    std::size_t archive_bytes;
};

class Updater;

// What an updater is built from: the settings, the running version and how its HTTP client is
// made. Cheap to copy.
struct UpdaterBuilder {
    UpdaterSettings settings;
    std::string current_version;
    std::string platform;  // this build's entry in the feed
    Limits limits;
    net::ClientOptions client {};
    // One limit for each whole request, body included.
    std::chrono::milliseconds timeout { std::chrono::seconds(300) };
    net::Cancellation stop {};

    Result<Updater> build() const;
};

class Updater {
public:
    // No update, or the release the feed offers when it is newer than the running version.
    Result<std::optional<UpdateRecord>> check() const;
    // The archive's bytes once its signature and signed version verify.
    Result<std::string> download(UpdateRecord const& record) const;
    // Whether archive carries record's signature by the update key, made for record's version.
    Result<void> verify(std::string_view archive, UpdateRecord const& record) const;

private:
    friend struct UpdaterBuilder;
    Updater(UpdaterBuilder builder, minisign::PublicKey key)
        : m_builder(std::move(builder))
        , m_key(key)
        , m_client(m_builder.client)
    {
    }

    // The rest of verify once verification was given every piece of archive.
    Result<void> finish_verification(minisign::Verification& verification, std::string_view archive,
        minisign::Signature const& signature, UpdateRecord const& record) const;

    UpdaterBuilder m_builder;
    minisign::PublicKey m_key;
    net::HttpClient m_client;
};

} // namespace quenderly::update
