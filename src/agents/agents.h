// The agent command-line tools this Mac may have, and how to find them from the user's login shell.
#pragma once

#include <array>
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

} // namespace quenderly::agents
