// Internal: semantic versions ("1.4.0", "2.0.0-beta.1+build.5"), parsed strictly and ordered by
// precedence (build metadata ignored).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenderly::update {

struct SemanticVersion {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release

    static std::optional<SemanticVersion> parse(std::string_view text);
    std::strong_ordering operator<=>(SemanticVersion const& other) const;
    bool operator==(SemanticVersion const& other) const { return (*this <=> other) == 0; }
};

} // namespace quenderly::update
