// Keys and signatures made by the minisign program itself, so the tests check our reading of what
// the release tooling really writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/files.h"

namespace quenderly::testing {

enum class SignatureFormat { Prehashed, Legacy };

// Quotes text as one shell word.
inline std::string shell_word(std::string const& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void run_command(std::string const& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// A key pair made with "minisign -G -W" (no password) in folder, named name.pub and name.key.
struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    MinisignKey(std::filesystem::path const& folder, std::string const& name)
        : public_file(folder / (name + ".pub"))
        , secret_file(folder / (name + ".key"))
    {
        run_command("minisign -G -W -p " + shell_word(public_file) + " -s " + shell_word(secret_file));
    }

    std::string public_text() const { return read_file(public_file); }

    // The ".minisig" text of file, signed with this key and trusted_comment.
    std::string sign(std::filesystem::path const& file, std::string const& trusted_comment,
        SignatureFormat format = SignatureFormat::Prehashed) const
    {
        auto const signature = file.string() + ".minisig";
        run_command("minisign -S " + std::string(format == SignatureFormat::Legacy ? "-l " : "") + "-s "
            + shell_word(secret_file) + " -t " + shell_word(trusted_comment) + " -x " + shell_word(signature) + " -m "
            + shell_word(file));
        return read_file(signature);
    }
};

} // namespace quenderly::testing
