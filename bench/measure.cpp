#include "measure.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "common/verify.h"

namespace quenderly::bench {

namespace {

std::int64_t clock_ns(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return std::int64_t { now.tv_sec } * 1'000'000'000 + now.tv_nsec;
}

std::optional<std::string> read_text(std::filesystem::path const& path)
{
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat after the command name, which is the first thing in
// parentheses and may itself hold spaces and parentheses: [0] is the state (field 3).
std::optional<std::vector<std::string>> stat_fields(pid_t pid)
{
    auto text = read_text(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    if (!text)
        return std::nullopt;
    auto close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(text->substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

template<typename T>
std::optional<T> number(std::string_view text)
{
    T value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

double kernel_ms_since_start()
{
    // starttime (field 22) counts clock ticks since boot, on the clock CLOCK_BOOTTIME reads.
    auto fields = stat_fields(getpid());
    QUENDERLY_VERIFY(fields && fields->size() > 19);
    auto ticks = number<std::int64_t>((*fields)[19]);
    QUENDERLY_VERIFY(ticks.has_value());
    double started_ms = static_cast<double>(*ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    return static_cast<double>(clock_ns(CLOCK_BOOTTIME)) / 1e6 - started_ms;
}

// The kibibytes on the line starting with field (as "\nVmRSS:") of a /proc file of pid. A process
// that ended during the walk, or a kernel thread, has no such line: it counts 0.
std::uint64_t kib_field(pid_t pid, char const* file, std::string_view field)
{
    auto text = read_text(std::filesystem::path("/proc") / std::to_string(pid) / file);
    if (!text)
        return 0;
    auto at = text->find(field);
    if (at == std::string::npos)
        return 0;
    std::istringstream line(text->substr(at + field.size()));
    std::uint64_t kib = 0;
    line >> kib;
    return kib;
}

// What a process is to the measurement, from its command name (cut to 15 bytes by the kernel).
std::string kind_of(pid_t pid, pid_t root)
{
    if (pid == root)
        return "program";
    auto name = read_text(std::filesystem::path("/proc") / std::to_string(pid) / "comm").value_or("");
    if (name.starts_with("WebKitWebProces"))
        return "web";
    if (name.starts_with("WebKitNetworkPr"))
        return "network";
    return "other";
}

} // namespace

double ms_since_launch()
{
    char const* launched = std::getenv("QUENDERLY_BENCH_LAUNCHED_NS");
    if (!launched)
        return kernel_ms_since_start();
    auto ns = number<std::int64_t>(launched);
    QUENDERLY_VERIFY(ns.has_value());
    return static_cast<double>(clock_ns(CLOCK_MONOTONIC) - *ns) / 1e6;
}

Resident resident_tree(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto pid = number<pid_t>(entry.path().filename().string());
        if (!pid)
            continue;
        auto fields = stat_fields(*pid);
        if (!fields || fields->size() < 2)
            continue;
        if (auto parent = number<pid_t>((*fields)[1]))
            children.emplace(*parent, *pid);
    }
    // For a closer look, each process's mappings are copied into the folder this names.
    char const* smaps = std::getenv("QUENDERLY_BENCH_SMAPS");
    Resident resident;
    std::vector<pid_t> pending { root };
    while (!pending.empty()) {
        pid_t pid = pending.back();
        pending.pop_back();
        auto const pss = kib_field(pid, "smaps_rollup", "\nPss:");
        auto const kind = kind_of(pid, root);
        if (smaps)
            std::ofstream(std::filesystem::path(smaps) / (kind + "." + std::to_string(pid) + ".smaps"))
                << read_text(std::filesystem::path("/proc") / std::to_string(pid) / "smaps").value_or("");
        resident.kib += kib_field(pid, "status", "\nVmRSS:");
        resident.pss_kib += pss;
        resident.pss_kib_by_kind[kind] += pss;
        ++resident.processes;
        resident.web_processes += kind == "web" ? 1 : 0;
        auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it)
            pending.push_back(it->second);
    }
    return resident;
}

void report(double load_ms, Resident resident)
{
    std::string kinds;
    for (auto const& [kind, kib] : resident.pss_kib_by_kind)
        kinds += (kinds.empty() ? "\"" : ", \"") + kind + "\": " + std::to_string(kib);
    std::printf("{\"load_ms\": %.1f, \"rss_kib\": %llu, \"pss_kib\": %llu, \"processes\": %d, \"web_processes\": %d, "
                "\"kinds\": {%s}}\n",
        load_ms, static_cast<unsigned long long>(resident.kib), static_cast<unsigned long long>(resident.pss_kib),
        resident.processes, resident.web_processes, kinds.c_str());
    std::fflush(stdout);
}

} // namespace quenderly::bench
