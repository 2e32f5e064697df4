// How quickly a visit of a linked Vantrel gets its computer service going, in a headless
// application with the stand-in service (tests/support/stand_in_service.mjs) and the login shell
// /bin/sh:
//
//     bench-link [--runs N]      (bench/run --link)
//
// Each round, from no visit: a dashboard finished loading → the service's first line (its
// configuration, as the stand-in reads it); then a switch to a second linked Vantrel: the first
// service gone → the second one's first line. Both less the median of the agent detection alone
// (the login shell's own time), which the visit runs first. One warm-up round is not counted.
// A bare node's spawn → first line is printed for scale: every service start pays it.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "computer/computer.h"
#include "computer/link_store.h"
#include "consent/consent.h"
#include "framework/builder.h"
#include "framework/context/context.h"
#include "framework/headless/headless.h"
#include "framework/window.h"
#include "platform/key_store.h"
#include "process/process.h"
#include "support/service_bundle.h"
#include "support/temporary_folder.h"

namespace {

using namespace quenderly;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view vantrel_a = "https://web.alpha.quenderly.space/";
constexpr std::string_view vantrel_b = "https://web.beta.quenderly.space/";
constexpr auto wait_limit = 30s;

[[noreturn]] void give_up(std::string const& why)
{
    fmt::print(stderr, "bench-link: {}\n", why);
    std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The stand-in's log as a FIFO: each line is stamped as it arrives, on the main loop.
class StandInLog {
public:
    explicit StandInLog(std::filesystem::path const& path)
    {
        if (::mkfifo(path.c_str(), 0600) != 0)
            give_up("can't make the log FIFO");
        // Read and write: never an end of file when a stand-in closes its end.
        m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            give_up("can't open the log FIFO");
        g_unix_fd_add(m_fd, G_IO_IN, &StandInLog::readable, this);
    }

    struct Line {
        Clock::time_point at;
        std::string text;
    };

    // The first line from index `from` on that starts with prefix.
    std::optional<Line> find(std::size_t from, std::string_view prefix) const
    {
        for (auto i = from; i < m_lines.size(); ++i) {
            if (m_lines[i].text.starts_with(prefix))
                return m_lines[i];
        }
        return std::nullopt;
    }
    std::size_t size() const { return m_lines.size(); }

private:
    static gboolean readable(gint fd, GIOCondition, gpointer data)
    {
        auto& log = *static_cast<StandInLog*>(data);
        auto now = Clock::now();
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            log.m_pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = log.m_pending.find('\n')) != std::string::npos;) {
            log.m_lines.push_back({ now, log.m_pending.substr(0, end) });
            log.m_pending.erase(0, end + 1);
        }
        return G_SOURCE_CONTINUE;
    }

    int m_fd { -1 };
    std::string m_pending;
    std::vector<Line> m_lines;
};

// Runs the main loop until found() gives a value.
template<typename Find>
auto pump_for(Find const& found, std::string const& what)
{
    auto deadline = Clock::now() + wait_limit;
    guint ticker = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto value = found();
    while (!value && Clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        value = found();
    }
    g_source_remove(ticker);
    if (!value)
        give_up("gave up waiting for " + what);
    return *value;
}

// When a process ends, stamped on the main loop. Made while the process surely runs.
class ExitWatch {
public:
    explicit ExitWatch(pid_t pid)
        : m_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))
    {
        if (m_fd < 0)
            give_up("can't watch the old service's process");
        m_source = g_unix_fd_add(
            m_fd, G_IO_IN,
            [](gint, GIOCondition, gpointer data) -> gboolean {
                auto& watch = *static_cast<ExitWatch*>(data);
                watch.m_ended = Clock::now();
                watch.m_source = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }
    ~ExitWatch()
    {
        if (m_source)
            g_source_remove(m_source);
        ::close(m_fd);
    }
    ExitWatch(ExitWatch const&) = delete;
    ExitWatch& operator=(ExitWatch const&) = delete;

    Clock::time_point wait() { return pump_for([&] { return m_ended; }, "the old service to end"); }

private:
    int m_fd;
    guint m_source { 0 };
    std::optional<Clock::time_point> m_ended;
};

double bare_node_ms()
{
    auto start = Clock::now();
    auto child = process::Child::spawn({ .program = "/usr/bin/node",
        .args = { "-e", "process.stdout.write('ready\\n')" },
        .output = process::Stream::Piped });
    if (!child)
        give_up("can't start node: " + child.error().detail);
    auto line = process::read(child->output.get(), std::nullopt, 64, [](std::string_view bytes) { return bytes.ends_with('\n'); });
    auto ms = ms_between(start, Clock::now());
    if (line.end != process::ReadEnd::Finished)
        give_up("node printed no line");
    child->reap();
    return ms;
}

double detection_ms()
{
    auto start = Clock::now();
    agents::detect(agents::login_shell());
    return ms_between(start, Clock::now());
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 10;
    if (argc > 2 && std::string_view(argv[1]) == "--runs")
        runs = std::max(1, std::atoi(argv[2]));
    // As the program does: a write to a service that has gone away fails instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);

    testing::TemporaryFolder folder;
    auto const root = folder.path();
    std::filesystem::create_directories(root / "home");
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("STAND_IN_LOG", (root / "stand-in.log").c_str(), 1);
    for (auto const* name : { "STAND_IN_FIFO", "STAND_IN_IGNORE_END", "STAND_IN_STOP_READING", "STAND_IN_GRANDCHILD" })
        ::unsetenv(name);
    // The stand-in runs on the machine's node, which reads this file as it starts (some 60 ms for
    // Debian's store); the carried node reads it only when it first connects, and the bare node
    // below starts without it.
    ::unsetenv("NODE_EXTRA_CA_CERTS");
    testing::make_service_bundle(root / "resources");
    StandInLog log(root / "stand-in.log");

    auto key = device_key::DeviceKey::load_or_create(platform::KeyStore(root / "keys"));
    if (!key)
        give_up("no device key: " + key.error().detail);
    computer::modify_json(root / "config" / computer::store_name, [](computer::Links& links) {
        for (auto vantrel : { vantrel_a, vantrel_b })
            links[std::string(vantrel)] = { .computer_id = "bench", .access = "local", .terminal_sessions = true, .connected = {}, .all_listed = true };
        return true;
    });

    computer::Options options;
    options.load_key = [key = *key]() -> Result<std::shared_ptr<device_key::DeviceKey const>> { return key; };
    computer::SignInHooks hooks { .idle = [](framework::App const&) { return false; }, .show = {} };
    framework::Builder builder;
    builder.paths({ .config = root / "config", .data = root / "data", .cache = root / "cache", .resources = root / "resources",
        .downloads = root / "downloads" });
    builder.notifications().manage<computer::Computer>(std::move(hooks), std::move(options)).manage<consent::Consent>();
    auto built = builder.build(framework::context::build(), framework::headless::backend());
    if (!built)
        give_up(built.error().detail);
    auto const& app = *built;
    framework::headless::Driver driver(app);
    auto window = framework::WindowBuilder("main", framework::Page::url("about:blank"))
                      .on_page_load([](framework::App const& app, framework::Webview const& webview, std::string const& href,
                                        framework::PageLoad event) {
                          if (event == framework::PageLoad::Started)
                              computer::page_loading(app, href);
                          else
                              computer::dashboard_loaded(app, webview, href);
                      })
                      .build(app);
    if (!window)
        give_up(window.error().detail);

    // Loads the dashboard; the stand-in's "started" and first "read" lines that follow.
    auto load = [&](std::string_view vantrel) {
        auto from = log.size();
        driver.start_load("main", std::string(vantrel));
        auto loaded = Clock::now();
        driver.finish_load("main", std::string(vantrel));
        auto started = pump_for([&] { return log.find(from, "started "); }, "the service to start");
        auto first = pump_for([&] { return log.find(from, "read "); }, "the service's first line");
        return std::tuple { loaded, static_cast<pid_t>(std::stoi(started.text.substr(8))), started.at, first.at };
    };

    std::vector<double> detection, bare, starts, first_lines, switches;
    for (int round = 0; round <= runs; ++round) {
        bool counted = round > 0;
        auto detected = detection_ms();
        auto node = bare_node_ms();
        auto [loaded, old_pid, started, first] = load(vantrel_a);
        auto switched_from = log.size();
        ExitWatch old_service(old_pid);
        driver.start_load("main", std::string(vantrel_b));
        driver.finish_load("main", std::string(vantrel_b));
        auto gone = old_service.wait();
        auto next = pump_for([&] { return log.find(switched_from, "read "); }, "the next service's first line");
        computer::quit(app);
        if (counted) {
            detection.push_back(detected);
            bare.push_back(node);
            starts.push_back(ms_between(loaded, started));
            first_lines.push_back(ms_between(loaded, first));
            switches.push_back(ms_between(gone, next.at));
        }
    }

    double detect = median(detection);
    double node = median(bare);
    fmt::print("{} rounds after one warm-up round; medians (ms)\n", runs);
    fmt::print("{:44}{:10.1f}\n", "agent detection alone (login shell /bin/sh)", detect);
    fmt::print("{:44}{:10.1f}\n", "bare node: spawn → first line", node);
    fmt::print("{:44}{:>10}{:>16}{:>12}\n", "", "whole", "less detection", "less node");
    // goal: the most the figure less detection may be; none for a row without one.
    auto row = [&](std::string_view label, std::vector<double> const& samples, std::optional<double> goal) {
        double whole = median(samples);
        auto const verdict = !goal ? std::string()
                                   : fmt::format("goal: less detection at most {:.0f} {}", *goal,
                                         whole - detect <= *goal ? "met" : "MISSED");
        fmt::print("{:44}{:10.1f}{:16.1f}{:12.1f}   {}\n", label, whole, whole - detect, whole - detect - node, verdict);
    };
    // Where the time goes: the stand-in writes "started" as its script begins.
    row("dashboard loaded → service's script runs", starts, std::nullopt);
    row("dashboard loaded → service's first line", first_lines, 50);
    row("switch: old service gone → new first line", switches, 100);
    return 0;
}
