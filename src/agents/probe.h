// Internal: the login-shell probe's script and the reading of its output, and the pure parts of
// the version query and the login-shell choice.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agents.h"

namespace quenderly::agents {

// Prints, for each command of the table and then "qv", 0x1E, the name and a line feed, then what
// "command -v" says of it; then 0x1E "env", the environment as "env -0" gives it, 0x1E "end".
std::string const& probe_script();

// The marker that ends the probe's output.
inline constexpr std::string_view probe_end = "\x1e" "end\n";

struct ProbeAnswers {
    std::map<std::string, std::string> answers; // name -> the first non-empty line "command -v" printed
    Environment env;                            // empty when the output has none
};

// Reads the probe's output. Text before the first marker (greetings of start-up files) is a
// piece of its own and disturbs nothing; the environment runs to the last "end" marker, so a
// value holding 0x1E does not cut it.
ProbeAnswers read_probe_output(std::string_view output);

// The version among the words of a tool's first line of "--version" output.
std::optional<std::string> version_in(std::string_view line);

// Whether path is absolute and names a regular file (after symbolic links) with an execute bit.
bool is_executable_file(std::string const& path);

// The login shell from the SHELL variable and the password database's entry; either may be null.
std::string choose_login_shell(char const* variable, char const* account);

} // namespace quenderly::agents
