// The seal of an application bundle: ".seal/manifest.json" lists every entry below the bundle
// (but ".seal/") with its kind, permission bits, SHA-256 or link target, and names the bundle's
// identifier and the seal's public key; ".seal/signature" is a minisign signature of that file.
// A bundle is "signed like" another when its seal verifies with the key the other one's
// requirement names and its tree matches its manifest exactly. Blocking file work on the calling
// thread; the errors are single lines for diagnostics.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quenderly::seal {

inline constexpr std::string_view seal_folder = ".seal";
inline constexpr std::string_view manifest_name = "manifest.json";
inline constexpr std::string_view signature_name = "signature";
// How many levels below the bundle a sealed tree may go; a deeper entry is refused, which bounds
// what walking a tree costs.
inline constexpr std::size_t max_depth = 256;

// Who signs a bundle: its identifier and the seal's public key line (Base64, 56 characters).
struct Requirement {
    std::string identifier;
    std::string key;

    // identifier "<identifier>" and key "<key>"
    std::string text() const;
    static Result<Requirement> parse(std::string_view text);
};

// True when a link in folder (path components below the bundle) with target resolves inside
// the bundle, walking the target's components from that folder: no absolute target, no ".."
// above the bundle, and every component but the last a folder as is_folder says (so a ".."
// after a link is never taken). is_folder gets the components from the bundle down.
bool link_stays_inside(std::vector<std::string> const& folder, std::string_view target,
    std::function<bool(std::vector<std::string> const&)> const& is_folder);

// Writes ".seal/manifest.json" for the bundle's tree as it stands, after checking it keeps the
// rules verify() demands.
Result<void> write_manifest(std::filesystem::path const& bundle, Requirement const& requirement);

// The requirement the bundle's manifest names, without verifying anything.
Result<Requirement> designated(std::filesystem::path const& bundle);

// Whether bundle is sealed by the key of requirement, for its identifier, with a tree that
// matches the manifest exactly and keeps the rules: only folders, files and relative links
// that stay inside, no setuid, setgid or sticky bit, nothing writable by group or others, no
// file with a second hard link, nothing deeper than max_depth. The error names the first
// difference.
Result<void> verify(std::filesystem::path const& bundle, Requirement const& requirement);

} // namespace quenderly::seal
