// bench-update: one update as the program makes it, timed: from the feed request to a verified
// update held in memory (feed, download, signature, unpacking into TMPDIR and the seal check),
// then its install over the bundle (second feed check, signature, unpacking beside the bundle,
// seal check, fsync, exchange, removal of the old tree), then the archive's download alone. bench/run --update serves the release
// on loopback and runs this once per sample.
//
//     bench-update <channel URL> <updater public-key file> <bundle> <running version>
//
// The channel's host resolves to 127.0.0.1; SSL_CERT_FILE names the server's CA. Prints one line:
// {"ready_ms": …, "install_ms": …, "download_ms": …, "peak_kib": …}, the last the peak resident
// memory of this process.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <app_config/app_config.h>
#include <fmt/format.h>

#include "common/base64.h"
#include "update/phase.h"

namespace {

namespace update = quenderly::update;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The peak resident memory of this process in KiB, VmHWM. Not getrusage's ru_maxrss: that also
// counts the process this one was started from, as it was until the exec (bench/run's, which
// holds the archive it serves).
long peak_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

int fail(std::string const& what)
{
    fmt::print(stderr, "bench-update: {}\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return fail("usage: bench-update <channel URL> <updater public-key file> <bundle> <running version>");
    auto channel = quenderly::url::parse(argv[1]);
    std::ifstream key_file(argv[2], std::ios::binary);
    std::string const key { std::istreambuf_iterator<char>(key_file), std::istreambuf_iterator<char>() };
    if (!channel || !key_file)
        return fail("the channel URL or the key file cannot be read");
    std::filesystem::path const bundle = argv[3];

    update::UpdaterBuilder const builder {
        .settings = { .endpoint = fmt::format("{}{}/{{{{current_version}}}}", argv[1], quenderly::app_config::update_platform),
            .pubkey = quenderly::base64::encode(key),
            .require_signed_version = true,
            .allow_downgrades = false },
        .current_version = argv[4],
        .platform = std::string(quenderly::app_config::update_platform),
        .limits = { .feed_bytes = quenderly::app_config::feed_limit_bytes,
            .archive_bytes = quenderly::app_config::archive_limit_bytes },
        .client = { .resolver = [](std::string_view) -> quenderly::Result<std::vector<std::string>> {
            return std::vector<std::string> { "127.0.0.1" };
        } },
    };
    update::Feed const feed { std::move(*channel), std::string(quenderly::app_config::architecture) };

    auto phase = update::Phase::idle();
    auto const asked = Clock::now();
    auto const became_ready = phase.recheck(builder, feed, bundle, [] {});
    auto const ready_ms = ms_since(asked);
    if (!became_ready)
        return fail("the check failed: " + became_ready.error().detail);
    if (!*became_ready || !phase.ready())
        return fail("the feed offered no update");

    // Taken out of its phase, as the program takes it to install.
    auto ready = phase.take_ready();
    auto const record = ready->record;
    auto const installing = Clock::now();
    if (auto installed = ready->install(builder, feed, bundle); !installed)
        return fail("the install failed: " + installed.error().detail);
    auto const install_ms = ms_since(installing);

    // The program restarts into the installed update, so nothing holds this archive any more.
    ready.reset();

    // The download alone (with its signature check), for the comparison with curl.
    auto updater = builder.build();
    if (!updater)
        return fail("the updater cannot be built: " + updater.error().detail);
    auto const downloading = Clock::now();
    if (auto downloaded = updater->download(record); !downloaded)
        return fail("the download failed: " + downloaded.error().detail);
    auto const download_ms = ms_since(downloading);

    fmt::print("{{\"ready_ms\": {:.1f}, \"install_ms\": {:.1f}, \"download_ms\": {:.1f}, \"peak_kib\": {}}}\n", ready_ms,
        install_ms, download_ms, peak_kib());
    return 0;
}
