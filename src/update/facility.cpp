/*
 * Connects the update phases to the network: the environment built here gets a factory that makes
 * a facility from an updater builder, a feed and the bundle's path. Each step hands those three on
 * to the phase code, which builds its own updaters from them, so the facility carries no result
 * from one step to the next. The phase and the ready update stay with the caller, who passes them
 * in.
 */
#include "update/updates.h"

#include <app_config/app_config.h>

#include "framework/plugins.h"

namespace quenderly::update {

namespace {

// Checks and installs over the network, with a fresh updater for every step.
class NetworkFacility final : public Facility {
public:
    NetworkFacility(UpdaterBuilder builder, Feed feed, std::filesystem::path bundle)
        : m_builder(std::move(builder))
        , m_feed(std::move(feed))
        , m_bundle(std::move(bundle))
    {
    }

    Result<bool> recheck(Phase& before, std::function<void()> const& on_downloading) override
    {
        // Changes before in place. On failure it stays as it was, so an update that was ready
        // earlier is still there.
        return before.recheck(m_builder, m_feed, m_bundle, on_downloading);
    }

    Result<void> install(Ready const& ready) override { return ready.install(m_builder, m_feed, m_bundle); }

private:
    UpdaterBuilder const m_builder;
    Feed const m_feed;
    std::filesystem::path const m_bundle;
};

} // namespace

Environment default_environment()
{
    Environment environment;
    environment.facility = [](framework::App const& app, Feed const& feed, std::filesystem::path const& bundle,
                               net::Cancellation const& stop) -> std::unique_ptr<Facility> {
        // Updates are on only with these settings, so they are there.
        auto const settings = *framework::updater::settings(app);
        // Only the first endpoint is used, so the list must hold at least one.
        UpdaterBuilder builder {
            .settings = { .endpoint = settings.endpoints.front(),
                .pubkey = settings.pubkey,
                .require_signed_version = settings.require_signed_version,
                .allow_downgrades = settings.allow_downgrades },
            .current_version = app.package().version,
            .platform = std::string(app_config::update_platform),
            .limits = { .feed_bytes = app_config::feed_limit_bytes, .archive_bytes = app_config::archive_limit_bytes },
            .client = {},
            .stop = stop,
        };
        return std::make_unique<NetworkFacility>(std::move(builder), feed, bundle);
    };
    return environment;
}

} // namespace quenderly::update
