// Helpers shared by the generator's two steps: reading inputs, writing C++ literals and
// writing outputs only when they change (so an unchanged table does not rebuild anything).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quenderly::context_gen {

// The tool stops at the first fault in its inputs: one catch in main() prints it and fails
// the build, so the steps throw this instead of threading errors through every helper.
struct BuildFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template<typename... Args>
[[noreturn]] void fault(fmt::format_string<Args...> format, Args&&... args)
{
    throw BuildFault(fmt::format(format, std::forward<Args>(args)...));
}

std::string read_file(std::filesystem::path const& path);
void write_if_changed(std::filesystem::path const& path, std::string_view content);

// A C++ string literal holding exactly these bytes (octal escapes for anything unusual).
std::string cpp_literal(std::string_view bytes);

// "'sha256-<base64>'", the script-source form of a SHA-256 digest.
std::string sha256_source(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

} // namespace quenderly::context_gen
