/*
 * Takes an update from the feed's offer to the installed bundle. Feed::check is the gate for both
 * paths: Phase::recheck calls it before downloading, and Ready::install calls it again before
 * touching the bundle. A download becomes a Ready only after verify_bundle accepts it, and a phase
 * is replaced only once its step has succeeded.
 */
#include "update/phase.h"

#include <fmt/format.h>

#include "update/bundle.h"
#include "update/semver.h"

namespace quenderly::update {

namespace {

// The archive's URL for version on the channel; none unless version is a semantic version, so
// nothing else of the feed's text ever reaches a URL.
std::optional<std::string> archive_url_for(Feed const& feed, std::string const& version)
{
    if (!SemanticVersion::parse(version))
        return std::nullopt;
    // Resolved against the channel, whose closing "/" keeps its last folder in the result. Version
    // 1.2.3 for x86_64 gives 1.2.3/Quenderly_1.2.3_x86_64.app.tar.gz below it.
    auto const url
        = url::parse(fmt::format("{0}/Quenderly_{0}_{1}.app.tar.gz", version, feed.architecture), &feed.channel);
    if (!url)
        return std::nullopt;
    return url->serialize();
}

} // namespace

Result<std::optional<UpdateRecord>> Feed::check(UpdaterBuilder const& builder) const
{
    auto updater = builder.build();
    if (!updater)
        return tl::unexpected(updater.error());
    auto offer = updater->check();
    // A failed check and an empty offer are passed on as they are; neither has an archive URL to
    // compare.
    if (!offer || !*offer)
        return offer;
    auto const expected = archive_url_for(*this, (*offer)->version);
    // The texts must match exactly, so the feed has to spell the URL just as serialize does.
    if (!expected || *expected != (*offer)->archive_url)
        return fail(ErrorCode::Refused, std::string(unexpected_archive_message));
    return offer;
}

Result<Ready> Ready::download(Updater const& updater, UpdateRecord record, std::filesystem::path const& bundle)
{
    auto archive = updater.download(record);
    if (!archive)
        return tl::unexpected(archive.error());
    if (auto verified = verify_bundle(bundle, *archive); !verified)
        return tl::unexpected(verified.error());
    return Ready { std::move(record), std::move(*archive) };
}

Result<void> Ready::install(UpdaterBuilder const& builder, Feed const& feed, std::filesystem::path const& bundle) const
{
    auto offer = feed.check(builder);
    if (!offer)
        return tl::unexpected(offer.error());
    if (!*offer || !same_update(**offer, record))
        return fail(ErrorCode::Refused, std::string(no_longer_offered_message));
    auto updater = builder.build();
    if (!updater)
        return tl::unexpected(updater.error());
    // Checks the held archive against the record fetched just now, not the one stored with it at
    // download time.
    if (auto verified = updater->verify(archive, **offer); !verified)
        return verified;
    return install_bundle(bundle, archive);
}

Phase Phase::ready(Ready ready)
{
    Phase phase(PhaseKind::Ready);
    phase.m_ready = std::move(ready);
    return phase;
}

std::optional<Ready> Phase::take_ready()
{
    auto taken = std::move(m_ready);
    // A moved-from optional still holds a value; without the reset, ready() would go on returning
    // an emptied update. The phase's kind does not change.
    m_ready.reset();
    return taken;
}

Result<bool> Phase::recheck(UpdaterBuilder const& builder, Feed const& feed, std::filesystem::path const& bundle,
    std::function<void()> const& on_downloading)
{
    auto offer = feed.check(builder);
    if (!offer)
        return tl::unexpected(offer.error());
    // Going idle also drops an update held from an earlier check, since the feed has withdrawn it.
    if (!*offer) {
        *this = idle();
        return false;
    }
    // The same update is not downloaded twice. This comparison must come before the offer's record
    // is moved into the download.
    if (m_ready && same_update(m_ready->record, **offer))
        return false;
    on_downloading();
    auto updater = builder.build();
    if (!updater)
        return tl::unexpected(updater.error());
    auto downloaded = Ready::download(*updater, std::move(**offer), bundle);
    if (!downloaded)
        return tl::unexpected(downloaded.error());
    *this = ready(std::move(*downloaded));
    return true;
}

} // namespace quenderly::update
