// What both benchmark programs measure, measured the same way: the time from launch to the
// first page's load-finished, and the memory of the program with its WebKit helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <sys/types.h>

namespace quenderly::bench {

// How long after load-finished memory is sampled: the first frames after a load still allocate,
// in the web process most of all.
inline constexpr std::chrono::milliseconds settle_time { 1000 };

// Gives up on a page that has not finished loading by then.
inline constexpr std::chrono::seconds load_deadline { 60 };

// Milliseconds since this process was launched. bench/run takes CLOCK_MONOTONIC just before it
// starts the process and passes it in QUENDERLY_BENCH_LAUNCHED_NS; run by hand, the kernel's
// start time of the process is used instead (10 ms steps).
double ms_since_launch();

struct Resident {
    // VmRSS summed: a page shared by several processes counts once in each.
    std::uint64_t kib { 0 };
    // Pss summed: a shared page is split between the processes that map it, so the libraries
    // every WebKit process maps count once in all, and the parts add up to what the tree costs.
    std::uint64_t pss_kib { 0 };
    int processes { 0 };
    // Pss split by kind of process: "program", "web", "network" (WebKit's web and network
    // processes) and "other" (sandbox helpers, proxies).
    std::map<std::string, std::uint64_t> pss_kib_by_kind;
    // How many of the processes are WebKit web processes: views that share one count once.
    int web_processes { 0 };
};

// The memory of root and every process below it (WebKit's web and network processes and their
// sandbox helpers), read from /proc/<pid>/status and /proc/<pid>/smaps_rollup.
Resident resident_tree(pid_t root);

// Prints the one line bench/run reads:
// {"load_ms": 412.5, "rss_kib": 251904, "pss_kib": 180000, "processes": 5,
//  "web_processes": 1, "kinds": {"network": 40000, ...}}
void report(double load_ms, Resident resident);

} // namespace quenderly::bench
