// Calls through the service's line channel against a bare pipe round trip of the same bytes,
// both to the same child, which answers each call line at once:
//
//     bench-service [--runs N]      (bench/run --service)
//
// Each round makes the same number of small calls and of calls with a 1 MiB answer both ways,
// alternating which goes first; one warm-up round is not counted. Prints the medians, what the
// channel adds to a small call, and the rate of 1 MiB answers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/write_all.h"
#include "process/process.h"
#include "service/service.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t small_answer = 16;
constexpr std::size_t large_answer = 1024 * 1024;
constexpr int small_calls_per_round = 200;
constexpr int large_calls_per_round = 10;

// The child: answers every line that carries an id with a "called" line whose body is a text of
// the size the call asks for. It reads the two numbers without parsing the whole line, so both
// ways cost it the same.
int answer_calls()
{
    std::ios::sync_with_stdio(false);
    for (std::string line; std::getline(std::cin, line);) {
        auto id_at = line.find("\"id\":");
        auto size_at = line.find("\"size\":");
        if (id_at == std::string::npos || size_at == std::string::npos)
            continue;
        auto id = std::strtoull(line.c_str() + id_at + 5, nullptr, 10);
        auto size = std::strtoull(line.c_str() + size_at + 7, nullptr, 10);
        auto answer = fmt::format("{{\"body\":\"{}\",\"id\":{},\"status\":200,\"t\":\"called\"}}\n", std::string(size, 'x'), id);
        if (!quenderly::write_all(STDOUT_FILENO, answer))
            return 1;
    }
    return 0;
}

class QuietHost final : public quenderly::service::Host {
public:
    json config() override { return nullptr; }
    quenderly::Result<std::string> sign(std::string const&) override { return std::string(); }
    bool settings(json const&) override { return false; }
    void refused() override { }
    void started(json const&) override { }
};

json request_of(std::size_t size)
{
    return { { "body", { { "size", size } } } };
}

// The same bytes by hand: the call line as the channel writes it, then one answer line.
class BarePipe {
public:
    explicit BarePipe(std::string const& self)
    {
        auto child = quenderly::process::Child::spawn({ .program = self,
            .args = { "--child" },
            .input = quenderly::process::Stream::Piped,
            .output = quenderly::process::Stream::Piped });
        if (!child) {
            fmt::print(stderr, "bench-service: can't start the child: {}\n", child.error().detail);
            std::exit(1);
        }
        m_child.emplace(std::move(*child));
    }

    void call(std::size_t size)
    {
        auto request = request_of(size);
        request["t"] = "call";
        request["id"] = ++m_id;
        auto line = request.dump() + "\n";
        if (!quenderly::write_all(m_child->input.get(), line))
            std::exit(1);
        auto answer = quenderly::process::read(m_child->output.get(), std::nullopt, large_answer * 2,
            [](std::string_view bytes) { return bytes.ends_with('\n'); });
        if (answer.end != quenderly::process::ReadEnd::Finished)
            std::exit(1);
    }

private:
    std::optional<quenderly::process::Child> m_child;
    std::uint64_t m_id { 0 };
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template<typename Call>
void time_calls(Call const& call, std::size_t size, int count, std::vector<double>* into)
{
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        call(size);
        if (into)
            into->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--child")
        return answer_calls();
    int runs = 10;
    if (argc > 2 && std::string_view(argv[1]) == "--runs")
        runs = std::max(1, std::atoi(argv[2]));

    std::string self = "/proc/self/exe";
    char path[4096];
    if (auto length = ::readlink(self.c_str(), path, sizeof path - 1); length > 0)
        self.assign(path, static_cast<std::size_t>(length));

    BarePipe bare(self);
    auto supervisor = quenderly::service::Supervisor::start({ .program = self, .args = { "--child" } }, std::make_shared<QuietHost>());
    auto caller = supervisor.caller();
    auto through_channel = [&](std::size_t size) {
        if (!caller.call(request_of(size), std::chrono::seconds(10))) {
            fmt::print(stderr, "bench-service: a call failed\n");
            std::exit(1);
        }
    };
    auto by_hand = [&](std::size_t size) { bare.call(size); };

    struct Sample {
        std::vector<double> bare, channel;
    } small, large;
    for (int round = 0; round <= runs; ++round) {
        bool counted = round > 0;
        bool bare_first = round % 2 == 0;
        for (int half = 0; half < 2; ++half) {
            bool use_bare = (half == 0) == bare_first;
            auto& small_into = use_bare ? small.bare : small.channel;
            auto& large_into = use_bare ? large.bare : large.channel;
            if (use_bare) {
                time_calls(by_hand, small_answer, small_calls_per_round, counted ? &small_into : nullptr);
                time_calls(by_hand, large_answer, large_calls_per_round, counted ? &large_into : nullptr);
            } else {
                time_calls(through_channel, small_answer, small_calls_per_round, counted ? &small_into : nullptr);
                time_calls(through_channel, large_answer, large_calls_per_round, counted ? &large_into : nullptr);
            }
        }
    }
    supervisor.stop();

    auto mib_per_ms_to_mb_per_s = [](double ms) { return large_answer / 1e6 / (ms / 1000); };
    double small_bare = median(small.bare), small_channel = median(small.channel);
    double large_bare = median(large.bare), large_channel = median(large.channel);
    fmt::print("{} rounds of {} small and {} 1 MiB calls each way, alternating, after one warm-up round; medians\n", runs,
        small_calls_per_round, large_calls_per_round);
    fmt::print("{:28}{:>10}{:>10}{:>10}\n", "", "bare", "channel", "added");
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    fmt::print("{:28}{:10.3f}{:10.3f}{:10.3f}   goal: at most 0.200 added {}\n", "small call (ms)", small_bare, small_channel,
        small_channel - small_bare, verdict(small_channel - small_bare <= 0.2));
    fmt::print("{:28}{:10.2f}{:10.2f}{:10.2f}\n", "1 MiB answer (ms)", large_bare, large_channel, large_channel - large_bare);
    fmt::print("{:28}{:10.0f}{:10.0f}{:>10}   goal: at least 50 {}\n", "1 MiB answer (MB/s)", mib_per_ms_to_mb_per_s(large_bare),
        mib_per_ms_to_mb_per_s(large_channel), "", verdict(mib_per_ms_to_mb_per_s(large_channel) >= 50));
    return 0;
}
