// The agent command-line tools this Mac may have, and how to find them from the user's login shell.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenderly::agents {

struct Agent {
    std::string_view id;           // the harness id the Vantrel and the computer service use
    std::string_view command;      // the executable's name
    std::string_view display_name; // what the user reads in questions
};

// The agent tools, in the fixed order every list of them keeps.
inline constexpr std::array<Agent, 7> table { {
    { "claude-code", "claude", "Claude Code" },
    { "codex", "codex", "Codex" },
    { "gemini-cli", "gemini", "Gemini CLI" },
    { "opencode", "opencode", "OpenCode" },
    { "pi", "pi", "Pi" },
    { "hermes", "hermes", "Hermes" },
    { "openclaw", "openclaw", "OpenClaw" },
} };

// The row with this harness id; none for an id outside the table. Safe on any thread.
constexpr Agent const* find(std::string_view id)
{
    for (auto const& agent : table) {
        if (agent.id == id)
            return &agent;
    }
    return nullptr;
}

// Variable name to value, ordered by name.
using Environment = std::map<std::string, std::string>;

// One agent tool as found on this Mac.
struct Harness {
    std::string id;
    std::optional<std::string> path; // the resolved executable, absolute
    std::optional<std::string> version;

    bool installed() const { return path.has_value(); }
};

struct Found {
    std::array<Harness, table.size()> harnesses; // in table order
    std::optional<std::string> qv;               // the product's own command-line tool
    Environment env;                             // the login environment
};

// How long detection waits for the login shell, and for each tool's "--version".
struct Limits {
    std::chrono::milliseconds shell { std::chrono::seconds(10) };
    std::chrono::milliseconds version { std::chrono::seconds(2) };
};

// Asks the login shell where the agent tools and qv are and what the login environment is, then
// asks each tool found for its version, all at once. Never fails: a shell that cannot be asked
// leaves every tool not installed and this process's environment in `env`, with one line on
// standard error. Blocks for at most about both limits together and leaves no process behind.
// Gives up at once when stop (unless -1) becomes readable: every child's group is killed and
// nothing is printed, as nobody wants the answer any more. Any thread but the main thread.
Found detect(std::string const& shell, Limits limits = {}, int stop = -1);

// The user's login shell: SHELL when it is set and not empty, else the password database's shell
// for this user, else "/bin/sh". Any thread.
std::string login_shell();

// The executable a shell's "command -v" answer names: an alias's command, "~/" under home, a path
// as it stands, or a bare name along the search path. Only an absolute path to a regular file
// with an execute bit counts. Pure apart from looking at the file system.
std::optional<std::string> resolve(std::string_view word, std::string_view home, std::string_view search_path);

// The first word of a shell command line, with its quotes and backslashes taken away.
std::string first_word(std::string_view text);

// The version that the executable reports for "--version" within the limit, run with exactly the
// given environment. None when it cannot be started, answers nothing usable or too late, or
// stop (unless -1) becomes readable first.
std::optional<std::string> version(std::string const& path, Environment const& env,
    std::chrono::milliseconds limit = Limits {}.version, int stop = -1);

// The environment in "env -0" output: NUL-terminated NAME=VALUE entries, a later name winning.
Environment parse(std::string_view text);

} // namespace quenderly::agents
