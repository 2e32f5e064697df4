// bench-pass-through: what the chat's road to the Vantrel adds over the bridge's own client. The
// shell runs headless with its main loop on this thread, its main window on a dashboard whose
// host resolves to an HTTPS server of ours on 127.0.0.1 (answers from memory, several threads).
// For a small and a 256 KiB answer it measures, alternating after a warm-up, one request at a
// time through the client directly and through the chat scheme's handler as the chat view's
// requests reach it; then requests per second with 16 clients on each road. Both roads keep their
// connections to the server, as the bridge's client does. Each figure with a goal ends with its
// verdict.
//
//     bench-pass-through [--samples N] [--seconds S]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "framework/app.h"
#include "framework/context/context.h"
#include "framework/headless/headless.h"
#include "framework/scheme.h"
#include "here/here.h"
#include "lib/run.h"
#include "loopback_server.h"
#include "vantrel/vantrel.h"

namespace {

namespace framework = quenderly::framework;
namespace bench = quenderly::bench;
namespace pki = quenderly::pki;
namespace vantrel = quenderly::vantrel;
using Clock = std::chrono::steady_clock;
using quenderly::Result;

constexpr char host[] = "web.acme.quenderly.space";
constexpr int clients = 16;
// What the chat's road may add at p50, and the least share of the direct road's throughput it keeps.
constexpr double added_goal_ms = 0.5;
constexpr double rate_goal = 0.8;

// One request on one road; done runs once the answer is complete, on any thread.
using Road = std::function<void(std::string const& path, std::function<void()> done)>;

// Runs the main loop until flag is set, sleeping while it has nothing to do, as the shell's does:
// a loop that polls without waiting would take a core from the workers of both roads.
void run_until(std::atomic<bool> const& flag)
{
    while (!flag.load())
        g_main_context_iteration(nullptr, TRUE);
}

// Sets flag from any thread and wakes the main loop to see it.
void raise(std::atomic<bool>& flag)
{
    flag = true;
    g_main_context_wakeup(nullptr);
}

double once(Road const& road, std::string const& path)
{
    std::atomic<bool> done { false };
    auto const start = Clock::now();
    road(path, [&done] { raise(done); });
    run_until(done);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Requests per second with `clients` requests in flight at all times.
double throughput(Road const& road, std::string const& path, std::chrono::seconds window)
{
    struct Load {
        std::atomic<long> completed { 0 };
        std::atomic<int> in_flight { 0 };
        std::atomic<bool> stopping { false };
        std::atomic<bool> drained { false };
        std::atomic<bool> window_over { false };
    };
    auto load = std::make_shared<Load>();
    std::function<void()> issue;
    issue = [&, load] {
        ++load->in_flight;
        road(path, [&, load] {
            ++load->completed;
            if (!load->stopping) {
                issue();
            }
            if (--load->in_flight == 0 && load->stopping)
                raise(load->drained);
        });
    };
    auto const start = Clock::now();
    for (int i = 0; i < clients; ++i)
        issue();
    g_timeout_add(static_cast<guint>(std::chrono::milliseconds(window).count()),
        [](gpointer data) -> gboolean {
            static_cast<Load*>(data)->window_over = true;
            return G_SOURCE_REMOVE;
        },
        load.get());
    run_until(load->window_over);
    auto const counted = load->completed.load();
    auto const elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    load->stopping = true;
    if (load->in_flight > 0)
        run_until(load->drained);
    return static_cast<double>(counted) / elapsed;
}

int run(int samples, std::chrono::seconds window)
{
    auto folder = std::filesystem::temp_directory_path() / fmt::format("quenderly-bench-pass-through-{}", ::getpid());
    std::filesystem::create_directories(folder);
    auto ca = pki::make_ca("Quenderly bench CA", pki::Scope { { "quenderly.space" }, {} });
    auto identity = ca ? pki::issue_server_certificate(*ca, { host }, {}) : tl::unexpected(ca.error());
    if (!identity) {
        fmt::print(stderr, "bench-pass-through: {}\n", identity.error().detail);
        return 1;
    }
    std::ofstream(folder / "ca.pem") << ca->certificate_pem;
    // Read by the bridge's client when it is made.
    ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);

    std::string const small = R"({"ok":true})";
    std::string const large(256 * 1024, 'x');
    // A thread for each connection the clients may hold: those in flight and those kept idle.
    bench::LoopbackServer server(*identity, { { "/api/small", small }, { "/api/large", large } }, clients + 8);

    framework::Paths paths { folder / "config", folder / "data", folder / "cache", folder / "resources", std::nullopt };
    auto built = quenderly::lib::assemble().paths(paths).build(framework::context::build(), framework::headless::backend());
    if (!built) {
        fmt::print(stderr, "bench-pass-through: {}\n", built.error().detail);
        return 1;
    }
    framework::App app = *built;
    framework::headless::Driver driver(app);
    app.manage<vantrel::Vantrel>(
        [](std::string_view) -> Result<std::vector<std::string>> { return std::vector<std::string> { "127.0.0.1" }; });
    if (auto started = driver.start(quenderly::lib::on_run_event); !started) {
        fmt::print(stderr, "bench-pass-through: {}\n", started.error().detail);
        return 1;
    }
    auto const root = fmt::format("https://{}:{}/", host, server.port());
    driver.finish_load("main", root);
    driver.pump();

    auto& bridge = app.state<vantrel::Vantrel>();
    auto const origin = root.substr(0, root.size() - 1);
    Road const direct = [&bridge, root, origin](std::string const& path, std::function<void()> done) {
        quenderly::net::Request request { "GET", root + path.substr(1), { { "cookie", "" }, { "origin", origin } }, {} };
        bridge.client().send_async(std::move(request), [done = std::move(done)](Result<quenderly::net::Response> answer) {
            if (!answer || answer->status != 200)
                std::fprintf(stderr, "bench-pass-through: the direct road failed\n");
            done();
        });
    };
    auto handler = quenderly::here::serve(quenderly::here::builtin_file);
    Road const through = [&app, handler](std::string const& path, std::function<void()> done) {
        framework::SchemeRequest request { "GET", "quenderly-chat://localhost" + path, {}, {}, "local-chat" };
        handler(app, std::move(request), framework::SchemeResponder(app, [done = std::move(done)](framework::SchemeResponse answer) {
            if (answer.status != 200)
                std::fprintf(stderr, "bench-pass-through: the chat's road answered %d: %s\n", answer.status, answer.body.c_str());
            done();
        }));
    };

    fmt::print("{} samples per road and size, alternating after {} warm-up requests; {} clients for {} s each\n", samples,
        samples / 10, clients, window.count());
    fmt::print("goals: at most {:.1f} ms added at p50, throughput ratio at least {:.1f}x\n", added_goal_ms, rate_goal);
    fmt::print("{:<8}{:>12}{:>12}{:>12}{:>8}{:>12}{:>14}{:>12}{:>12}{:>10}{:>8}\n", "answer", "direct p50", "chat p50", "added p50",
        "", "direct p99", "chat p99", "direct r/s", "chat r/s", "ratio", "");
    for (auto const& [name, path] : { std::pair { "small", "/api/small" }, std::pair { "256 KiB", "/api/large" } }) {
        std::vector<double> direct_ms;
        std::vector<double> through_ms;
        for (int i = 0; i < samples / 10; ++i) {
            once(direct, path);
            once(through, path);
        }
        for (int i = 0; i < samples; ++i) {
            direct_ms.push_back(once(direct, path));
            through_ms.push_back(once(through, path));
        }
        auto const direct_rate = throughput(direct, path, window);
        auto const through_rate = throughput(through, path, window);
        auto const added = percentile(through_ms, 0.5) - percentile(direct_ms, 0.5);
        auto const verdict = [](bool met) { return met ? "met" : "MISSED"; };
        fmt::print("{:<8}{:>9.3f} ms{:>9.3f} ms{:>9.3f} ms{:>8}{:>9.3f} ms{:>11.3f} ms{:>12.0f}{:>12.0f}{:>9.2f}x{:>8}\n", name,
            percentile(direct_ms, 0.5), percentile(through_ms, 0.5), added, verdict(added <= added_goal_ms),
            percentile(direct_ms, 0.99), percentile(through_ms, 0.99), direct_rate, through_rate, through_rate / direct_rate,
            verdict(through_rate / direct_rate >= rate_goal));
    }
    std::filesystem::remove_all(folder);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int samples = 1000;
    int seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view option = argv[i];
        if (option == "--samples")
            samples = std::max(10, std::atoi(argv[i + 1]));
        else if (option == "--seconds")
            seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    return run(samples, std::chrono::seconds(seconds));
}
