// Bundles for the update tests: made as the build assembles them, sealed with a minisign key and
// packed as the release tooling packs them.
#pragma once

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include "seal/seal.h"
#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/temporary_folder.h"

namespace quenderly::testing::bundles {

namespace fs = std::filesystem;

inline constexpr char const* identifier = "com.quenderly.shell";

// The keys a release is made with, and a stranger's: made once per test suite.
struct KeyRing {
    testing::TemporaryFolder folder;
    MinisignKey seal { folder.path(), "seal" };
    MinisignKey update { folder.path(), "update" };
    MinisignKey other { folder.path(), "other" };
};

inline std::string key_line(MinisignKey const& key)
{
    auto const text = key.public_text();
    auto const start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

inline void seal_bundle(fs::path const& bundle, MinisignKey const& key, std::string const& id = identifier)
{
    if (auto written = seal::write_manifest(bundle, { id, key_line(key) }); !written)
        throw std::runtime_error(written.error().detail);
    testing::run_command("minisign -S -s " + shell_word(key.secret_file) + " -x "
        + shell_word(bundle / ".seal" / "signature") + " -m " + shell_word(bundle / ".seal" / "manifest.json"));
}

// A bundle as the build assembles it: the program, a folder with a link, and the seal tool when
// given.
inline void make_bundle(fs::path const& bundle, std::string const& program, fs::path const& seal_tool = {})
{
    write_file(bundle / "quenderly-shell", program);
    if (!seal_tool.empty())
        fs::copy_file(seal_tool, bundle / "quenderly-seal");
    write_file(bundle / "computer" / "service.mjs", "service");
    fs::create_symlink("../quenderly-shell", bundle / "computer" / "shell");
    for (auto const& [path, mode] : { std::pair { bundle, 0755 }, { bundle / "computer", 0755 },
             { bundle / "quenderly-shell", 0755 }, { bundle / "computer" / "service.mjs", 0644 } })
        ::chmod(path.c_str(), mode);
}

// The archive as the release tooling packs it.
inline std::string pack(fs::path const& bundle)
{
    auto const out = bundle.parent_path() / "archive.tar.gz";
    testing::run_command("tar --format=pax --sort=name --owner=0 --group=0 --numeric-owner --hard-dereference -czf "
        + shell_word(out) + " -C " + shell_word(bundle.parent_path()) + " " + shell_word(bundle.filename()));
    return read_file(out);
}

// Every entry below folder, with its kind and content, to show a tree is unchanged.
inline std::set<std::string> tree_of(fs::path const& folder)
{
    std::set<std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        auto const relative = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink())
            out.insert(relative + " -> " + fs::read_symlink(entry.path()).string());
        else if (entry.is_regular_file())
            out.insert(relative + " = " + read_file(entry.path()));
        else
            out.insert(relative + "/");
    }
    return out;
}

inline std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> out;
    for (auto const& entry : fs::directory_iterator(folder))
        out.insert(entry.path().filename());
    return out;
}

} // namespace quenderly::testing::bundles
