// The command line of vantrel-server.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "server/server.h"

namespace quenderly::server {

struct ShowHelp {};
struct Serve {
    Settings settings;
};
struct AddUser {
    std::filesystem::path data_dir;
    std::string name;
};
using Command = std::variant<ShowHelp, Serve, AddUser>;

// `arguments` without the program name. Errors are one sentence for the user.
Result<Command> parse_command_line(std::span<char const* const> arguments);

std::string usage();

} // namespace quenderly::server
