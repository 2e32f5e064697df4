// Semantic versions: a version that parses prints back to the text it came from (without its
// build metadata), and the order is a total one. The input holds up to three versions, one a
// line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/semver.h"

namespace {

using quenderly::update::SemanticVersion;

[[noreturn]] void fault(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Puts "-" before the first prerelease part and "." before each later one, so 1.2.3 with the parts
// rc and 1 gives "1.2.3-rc.1". Build metadata is not printed, so parsed compares the result with
// the text before the "+".
std::string text_of(SemanticVersion const& version)
{
    auto text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    for (std::size_t i = 0; i < version.prerelease.size(); ++i)
        text += (i == 0 ? "-" : ".") + version.prerelease[i];
    return text;
}

// Text that does not parse is no fault and comes back empty; only a version that was accepted is
// held to the round trip.
std::optional<SemanticVersion> parsed(std::string_view text)
{
    auto version = SemanticVersion::parse(text);
    if (!version)
        return version;
    auto const core = text.substr(0, text.find('+'));
    if (text_of(*version) != core)
        fault("\"" + std::string(text) + "\" parsed as " + text_of(*version));
    // The core is shorter than the text only when there was a "+". It must then parse by itself to
    // an equal version.
    if (core.size() < text.size() && (!SemanticVersion::parse(core) || *SemanticVersion::parse(core) != *version))
        fault("build metadata changed the version of \"" + std::string(text) + "\"");
    return version;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::vector<SemanticVersion> versions;
    // A line that does not parse still uses up one of the three turns.
    for (int i = 0; i < 3 && !input.empty(); ++i) {
        auto const end = input.find('\n');
        if (auto version = parsed(input.substr(0, end)))
            versions.push_back(*version);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    for (auto const& a : versions) {
        if ((a <=> a) != 0)
            fault(text_of(a) + " is not equal to itself");
        for (auto const& b : versions) {
            // Comparing 0 with an ordering reverses it, less becoming greater, so this demands
            // that swapping the operands flips the result and that equal stays equal.
            if ((a <=> b) != (0 <=> (b <=> a)))
                fault(text_of(a) + " and " + text_of(b) + " compare both ways alike");
            // Since text_of drops build metadata, 1.0.0+a and 1.0.0+b must be equal as versions.
            if ((a == b) != (text_of(a) == text_of(b)))
                fault(text_of(a) + " and " + text_of(b) + " are equal as versions but not as texts, or the other way");
            for (auto const& c : versions) {
                if (a < b && b < c && !(a < c))
                    fault(text_of(a) + " < " + text_of(b) + " < " + text_of(c) + " but not " + text_of(a) + " < " + text_of(c));
            }
        }
    }
    return 0;
}
