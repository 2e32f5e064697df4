// Internal: one update check and one install over the updater facility: the channel's feed with
// the rule for where an archive must lie, the phases of the update state and the update that is
// downloaded and verified. Blocking; run on the update threads.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "update/updater.h"
#include "url/url.h"

namespace quenderly::update {

inline constexpr std::string_view unexpected_archive_message = "The update feed returned an unexpected archive URL.";
inline constexpr std::string_view no_longer_offered_message = "This update is no longer offered. Check for updates again.";

// The update channel: its folder on the download server, ending in "/".
struct Feed {
    url::URL channel;
    std::string architecture;  // in the archive's file name

    // The feed's offer, once its archive lies where the channel's rule puts it: the folder of its
    // version, file "Quenderly_<version>_<architecture>.app.tar.gz".
    Result<std::optional<UpdateRecord>> check(UpdaterBuilder const& builder) const;
};

// An update that is downloaded and verified: its record and the archive, held in memory only.
struct Ready {
    UpdateRecord record;
    std::string archive;

    // Downloads record's archive (signature checked by the facility) and checks that the bundle
    // inside is sealed like the running one at bundle.
    static Result<Ready> download(Updater const& updater, UpdateRecord record, std::filesystem::path const& bundle);

    // Installs over bundle once the feed still offers exactly this update and its signature
    // verifies again. Nothing on disk changes when either fails.
    Result<void> install(UpdaterBuilder const& builder, Feed const& feed, std::filesystem::path const& bundle) const;
};

enum class PhaseKind { Idle, Checking, Ready, Asking, Installing };

class Phase {
public:
    static Phase idle() { return Phase(PhaseKind::Idle); }
    static Phase checking() { return Phase(PhaseKind::Checking); }
    static Phase asking() { return Phase(PhaseKind::Asking); }
    static Phase installing() { return Phase(PhaseKind::Installing); }
    static Phase ready(Ready ready);

    PhaseKind kind() const { return m_kind; }
    Ready const* ready() const { return m_ready ? &*m_ready : nullptr; }
    // Takes the update out of a Ready phase; none for any other.
    std::optional<Ready> take_ready();

    // One check from this phase (Idle or Ready), which it replaces as the result says: Idle when
    // the feed offers nothing, a new Ready after a new download; unchanged when the feed offers
    // the update held already, or on failure. on_downloading runs once before a download. True
    // when a new update became ready.
    Result<bool> recheck(UpdaterBuilder const& builder, Feed const& feed, std::filesystem::path const& bundle,
        std::function<void()> const& on_downloading);

private:
    explicit Phase(PhaseKind kind)
        : m_kind(kind)
    {
    }

    PhaseKind m_kind;
    std::optional<Ready> m_ready;
};

} // namespace quenderly::update
