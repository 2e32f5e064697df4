// What the system says about this computer, read from files only (no child process that could
// hang): the name the user gave it and the name of its operating system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenderly::platform {

// PRETTY_HOSTNAME of machine_info ("/etc/machine-info"), else the kernel's host name; none when
// both are empty. Bytes that are not UTF-8 are replaced. Any thread.
std::optional<std::string> computer_name(std::filesystem::path const& machine_info = "/etc/machine-info");

// PRETTY_NAME of os_release ("/etc/os-release"); none when it is missing or empty. Bytes that are
// not UTF-8 are replaced. Any thread.
std::optional<std::string> system_name(std::filesystem::path const& os_release = "/etc/os-release");

// The value of `name` in a file of shell-style assignments (NAME=value, NAME="value",
// NAME='value'), the last one winning; none when it is missing. Pure.
std::optional<std::string> assignment(std::string_view text, std::string_view name);

} // namespace quenderly::platform
