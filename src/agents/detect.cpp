// Asking the login shell and the tools themselves. Every child runs in a session of its own and
// its whole group is killed before it is reaped, so nothing that a start-up file started in the
// background outlives the question or keeps its pipe open.
#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agents/agents.h"
#include "agents/probe.h"
#include "common/diag.h"
#include "common/utf8.h"
#include "common/write_all.h"
#include "process/process.h"

extern char** environ;

namespace quenderly::agents {

namespace {

constexpr std::size_t shell_output_cap = 1 << 20;
constexpr std::size_t version_line_cap = 4 << 10;

// Shells that take the script as an argument; any other runs "/bin/sh -s" with it on its input.
constexpr std::array<std::string_view, 5> script_taking_shells { "bash", "dash", "zsh", "ksh", "sh" };

Environment own_environment()
{
    std::string entries;
    for (char** entry = environ; *entry; ++entry)
        entries.append(*entry).push_back('\0');
    return parse(entries);
}

std::vector<std::pair<std::string, std::string>> as_pairs(Environment const& env)
{
    return { env.begin(), env.end() };
}

process::Instant after(std::chrono::milliseconds limit)
{
    return std::chrono::steady_clock::now() + limit;
}

// The probe's whole output, or why there is none; none at all once stopped.
std::optional<Result<std::string>> ask_shell(std::string const& shell, std::chrono::milliseconds limit, int stop)
{
    auto const name = std::string_view(shell).substr(shell.rfind('/') + 1);
    bool const takes_script = std::ranges::find(script_taking_shells, name) != script_taking_shells.end();

    process::Spec spec;
    spec.program = shell;
    spec.args = { "-l", "-i", "-c", takes_script ? probe_script() : "/bin/sh -s" };
    spec.env = as_pairs(own_environment());
    spec.input = takes_script ? process::Stream::Null : process::Stream::Piped;
    spec.output = process::Stream::Piped;
    auto child = process::Child::spawn(spec);
    if (!child)
        return Result<std::string>(tl::unexpected(child.error()));
    if (!takes_script) {
        // A shell that stops reading early answers what it can; the read below tells.
        write_all(child->input.get(), probe_script());
        child->input.close();
    }

    auto output = process::read(child->output.get(), after(limit), shell_output_cap,
        [](std::string_view bytes) { return bytes.ends_with(probe_end); }, stop);
    child->finish();
    switch (output.end) {
    case process::ReadEnd::Stopped:
        return std::nullopt;
    case process::ReadEnd::TimedOut:
        return fail(ErrorCode::Timeout, fmt::format("no answer in {:g} s", std::chrono::duration<double>(limit).count()));
    case process::ReadEnd::TooLong:
        return fail(ErrorCode::Io, fmt::format("more than {} bytes of answer", shell_output_cap));
    case process::ReadEnd::Finished:
    case process::ReadEnd::EndOfFile:
    case process::ReadEnd::Failed:
        break;
    }
    return Result<std::string>(std::move(output.bytes));
}

} // namespace

std::optional<std::string> version(std::string const& path, Environment const& env, std::chrono::milliseconds limit, int stop)
{
    process::Spec spec;
    spec.program = path;
    spec.args = { "--version" };
    spec.env = as_pairs(env);
    spec.output = process::Stream::Piped;
    auto child = process::Child::spawn(spec);
    if (!child)
        return std::nullopt;
    auto const output = process::read(child->output.get(), after(limit), version_line_cap,
        [](std::string_view bytes) { return bytes.find('\n') != std::string_view::npos; }, stop);
    child->finish();
    if (output.end != process::ReadEnd::Finished && output.end != process::ReadEnd::EndOfFile)
        return std::nullopt;
    auto const line = std::string_view(output.bytes).substr(0, output.bytes.find('\n'));
    if (utf8::lossy(line) != line)
        return std::nullopt;
    return version_in(line);
}

Found detect(std::string const& shell, Limits limits, int stop)
{
    ProbeAnswers probe;
    // Given up, it answers as a shell that cannot be asked, without a word: no tool is found,
    // so none is asked for its version either.
    auto output = ask_shell(shell, limits.shell, stop);
    if (output && *output) {
        probe = read_probe_output(**output);
    } else {
        if (output)
            diag::print("couldn't ask {} for the agents: {}", shell, output->error().detail);
        probe.env = own_environment();
    }

    auto const value_of = [&](char const* name) {
        auto const found = probe.env.find(name);
        return found == probe.env.end() ? std::string {} : found->second;
    };
    auto const home = value_of("HOME");
    auto const search_path = value_of("PATH");
    auto const answer_for = [&](std::string_view name) -> std::string const* {
        auto const found = probe.answers.find(std::string(name));
        return found == probe.answers.end() ? nullptr : &found->second;
    };

    Found found;
    {
        std::vector<std::jthread> queries;
        for (std::size_t row = 0; row < table.size(); ++row) {
            auto& harness = found.harnesses[row];
            harness.id = table[row].id;
            if (auto const* answer = answer_for(table[row].command))
                harness.path = resolve(*answer, home, search_path);
            if (harness.path) {
                queries.emplace_back([&harness, &probe, limit = limits.version, stop] {
                    harness.version = version(*harness.path, probe.env, limit, stop);
                });
            }
        }
    }

    auto const* qv_answer = answer_for("qv");
    found.qv = resolve(qv_answer ? *qv_answer : "qv", home, search_path);
    if (!found.qv && is_executable_file(home + "/.local/bin/qv"))
        found.qv = home + "/.local/bin/qv";
    found.env = std::move(probe.env);
    return found;
}

} // namespace quenderly::agents
