/*
 * Checks the JSON list that inventory() makes from the tools found and the map of connected ones.
 * Entries follow the order of the tools, while the keys within an entry are sorted by the JSON
 * library, which makes comparing the dumped text dependable.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "computer/inventory.h"

namespace quenderly::computer {
namespace {

TEST(Inventory, OneEntryPerToolInOrder)
{
    std::vector<agents::Harness> const tools {
        { "claude-code", "/home/a/.claude/local/claude", "2.0.14" },
        { "codex", "/usr/bin/codex", std::nullopt },
        { "gemini-cli", std::nullopt, std::nullopt },
    };
    // gemini-cli is marked connected but has no path, so it has to come out as neither installed
    // nor connected.
    std::map<std::string, bool> const connected { { "claude-code", true }, { "codex", false }, { "gemini-cli", true } };
    struct Case {
        WithPaths with_paths;
        std::string json;
    };
    // A missing version is written as null, but a missing path leaves its key out, even with
    // WithPaths::Yes.
    Case const cases[] {
        { WithPaths::No,
            R"([{"connected":true,"harness":"claude-code","installed":true,"version":"2.0.14"},)"
            R"({"connected":false,"harness":"codex","installed":true,"version":null},)"
            R"({"connected":false,"harness":"gemini-cli","installed":false,"version":null}])" },
        { WithPaths::Yes,
            R"([{"connected":true,"harness":"claude-code","installed":true,"path":"/home/a/.claude/local/claude","version":"2.0.14"},)"
            R"({"connected":false,"harness":"codex","installed":true,"path":"/usr/bin/codex","version":null},)"
            R"({"connected":false,"harness":"gemini-cli","installed":false,"version":null}])" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(inventory(tools, connected, c.with_paths).dump(), c.json);
    }
    // A tool without an entry in the map counts as not connected.
    EXPECT_EQ(inventory(tools, {}, WithPaths::No).dump().find("\"connected\":true"), std::string::npos);
}

} // namespace
} // namespace quenderly::computer
