/*
 * Checks the rules by which a Link changes its access level, its terminal sessions and its map of
 * connected agents. list_connected() enters the installed tools once. An incoming change is split
 * in two: update() applies what narrows the link, and wider() only returns what would widen it, in
 * the form that choose() accepts. choose() applies changes in both directions and reports bad
 * values as errors. The tables compare the whole link afterwards, so a side effect on another
 * member shows up too.
 */
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "computer/link_store.h"

namespace quenderly::computer {
namespace {

using nlohmann::json;

// Makes a link that has not had its tools listed yet, with the same id each time, so two links
// from here are equal when the arguments are.
Link link_at(std::string access, bool terminal_sessions = false, std::map<std::string, bool> connected = {})
{
    return { "c-1", std::move(access), terminal_sessions, std::move(connected), false };
}

// Fills every row with its id, as a real search would have to for the rows to be told apart, and
// gives a path only to the named tools. A path is what makes a tool count as installed. An id that
// is not in the table matches no row and adds nothing.
agents::Found found_with(std::initializer_list<std::string_view> installed)
{
    agents::Found found;
    for (std::size_t row = 0; row < agents::table.size(); ++row) {
        found.harnesses[row].id = agents::table[row].id;
        for (auto id : installed) {
            if (id == agents::table[row].id)
                found.harnesses[row].path = "/usr/bin/" + std::string(agents::table[row].command);
        }
    }
    return found;
}

// Installed tools without an entry are entered as connected, while existing entries keep their
// value, be it false for codex or true for hermes, which is not installed here. The answer is true
// even when nothing is installed, because all_listed itself has changed and has to be stored.
TEST(ListConnected, EntersInstalledToolsOnce)
{
    struct Case {
        std::string name;
        Link link;
        agents::Found found;
        bool changed;
        std::map<std::string, bool> connected;
    };
    auto listed = link_at("local", false, { { "codex", false } });
    // With the flag set, a tool installed later is not entered, so claude-code stays out of the
    // map in the last case.
    listed.all_listed = true;
    Case const cases[] {
        { "an old link", link_at("local"), found_with({ "claude-code", "pi" }), true, { { "claude-code", true }, { "pi", true } } },
        { "a tool the user switched off stays off", link_at("local", false, { { "codex", false }, { "hermes", true } }),
            found_with({ "codex", "opencode" }), true, { { "codex", false }, { "hermes", true }, { "opencode", true } } },
        { "nothing installed", link_at("local"), found_with({}), true, {} },
        { "listed once already", listed, found_with({ "claude-code" }), false, { { "codex", false } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const, so the method that changes the link works on a copy.
        auto link = c.link;
        EXPECT_EQ(link.list_connected(c.found), c.changed);
        EXPECT_EQ(link.connected, c.connected);
        EXPECT_TRUE(link.all_listed);
    }
}

// Access levels rank off, local, anywhere, and an unknown level such as disabled ranks below
// local. Members of the wrong type, unknown agents and odd entries are left out without an error.
// When nothing remains, the answer is nothing, not an empty object.
TEST(Wider, AsksOnlyForWhatIsWider)
{
    struct Case {
        std::string name;
        Link link;
        json change;
        std::optional<json> widening;
    };
    // The change lists agents as an array of objects with harness and connected; the result maps
    // ids to true. With codex stored as false and pi without an entry, both are asked for, while
    // hermes with connected false is no widening. json::array is spelled out because a bare braced
    // list could be read as an object.
    Case const cases[] {
        { "access up", link_at("local"), { { "access", "anywhere" } }, json { { "access", "anywhere" } } },
        { "access from an unknown level", link_at("disabled"), { { "access", "local" } }, json { { "access", "local" } } },
        { "access down", link_at("anywhere"), { { "access", "local" } }, std::nullopt },
        { "access the same", link_at("local"), { { "access", "local" } }, std::nullopt },
        { "access of another type", link_at("off"), { { "access", 2 } }, std::nullopt },
        { "terminal sessions on", link_at("local"), { { "terminal_sessions", true } }, json { { "terminal_sessions", true } } },
        { "terminal sessions already on", link_at("local", true), { { "terminal_sessions", true } }, std::nullopt },
        { "terminal sessions as a number", link_at("local"), { { "terminal_sessions", 1 } }, std::nullopt },
        { "agents that do not take messages yet", link_at("local", false, { { "codex", false } }),
            { { "harnesses",
                json::array({ { { "harness", "codex" }, { "connected", true } }, { { "harness", "pi" }, { "connected", true } },
                    { { "harness", "hermes" }, { "connected", false } } }) } },
            json { { "harnesses", { { "codex", true }, { "pi", true } } } } },
        { "an agent that takes messages already", link_at("local", false, { { "codex", true } }),
            { { "harnesses", json::array({ { { "harness", "codex" }, { "connected", true } } }) } }, std::nullopt },
        { "ids outside the table and odd entries", link_at("local"),
            { { "harnesses",
                json::array({ { { "harness", "<b>rm -rf</b>" }, { "connected", true } }, { { "harness", "qv" }, { "connected", true } },
                    { { "harness", 7 }, { "connected", true } }, { { "harness", "pi" }, { "connected", "yes" } }, "pi" }) } },
            std::nullopt },
        { "harnesses in page form", link_at("local"), { { "harnesses", { { "pi", true } } } }, std::nullopt },
        { "all at once", link_at("off"),
            { { "access", "anywhere" }, { "terminal_sessions", true },
                { "harnesses", json::array({ { { "harness", "pi" }, { "connected", true } } }) } },
            json { { "access", "anywhere" }, { "terminal_sessions", true }, { "harnesses", { { "pi", true } } } } },
        { "not an object", link_at("off"), json::array({ 1 }), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.link.wider(c.change), c.widening);
    }
}

// The answer says whether the link changed, so a change equal to the stored link gives false. A
// member of the wrong type is ignored, but a text that is no access level, an unknown agent or an
// agent value that is no boolean gives an error. Here harnesses is an object from id to boolean;
// the array form is ignored.
TEST(Choose, ValidatesMemberByMember)
{
    struct Case {
        std::string name;
        Link link;
        json change;
        // Either whether the link changed or the text of the expected error. Under the C++20
        // conversion rules a string literal becomes the std::string, not the bool.
        std::variant<bool, std::string> answer;
        Link after;
    };
    // Nothing is rolled back on an error: access is already anywhere and codex already true when
    // zz fails. A caller that must keep the old link on failure has to call choose() on a copy.
    Case const cases[] {
        { "access", link_at("local"), { { "access", "anywhere" } }, true, link_at("anywhere") },
        { "access off", link_at("local"), { { "access", "off" } }, true, link_at("off") },
        { "access in upper case", link_at("local"), { { "access", "Anywhere" } }, "That isn't an access.", link_at("local") },
        { "access of another type is ignored", link_at("local"), { { "access", 1 } }, false, link_at("local") },
        { "terminal sessions", link_at("local"), { { "terminal_sessions", true } }, true, link_at("local", true) },
        { "terminal sessions of another type", link_at("local"), { { "terminal_sessions", "true" } }, false, link_at("local") },
        { "agents", link_at("local", false, { { "codex", true } }), { { "harnesses", { { "codex", false }, { "pi", true } } } }, true,
            link_at("local", false, { { "codex", false }, { "pi", true } }) },
        { "qv is no agent", link_at("local"), { { "harnesses", { { "qv", true } } } }, "That isn't an agent here.", link_at("local") },
        { "a value that is no boolean", link_at("local"), { { "harnesses", { { "codex", "yes" } } } },
            "Say whether each agent takes messages.", link_at("local") },
        // In ascending key order, so "codex" is applied before "zz" fails.
        { "an error after an applied member", link_at("local"),
            { { "access", "anywhere" }, { "harnesses", { { "zz", true }, { "codex", true } } } }, "That isn't an agent here.",
            link_at("anywhere", false, { { "codex", true } }) },
        { "harnesses as an array are ignored", link_at("local"),
            { { "harnesses", json::array({ { { "harness", "pi" }, { "connected", true } } }) } }, false, link_at("local") },
        { "equal to the stored link", link_at("local", true, { { "pi", true } }),
            { { "access", "local" }, { "terminal_sessions", true }, { "harnesses", { { "pi", true } } } }, false,
            link_at("local", true, { { "pi", true } }) },
        { "not an object", link_at("local"), "anywhere", false, link_at("local") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = c.link;
        auto const answer = link.choose(c.change);
        if (auto const* changed = std::get_if<bool>(&c.answer)) {
            // ASSERT, because reading the value of a failed answer on the next line would not be
            // valid. It ends the whole test, so later cases do not run after such a failure.
            ASSERT_TRUE(answer.has_value()) << answer.error().detail;
            EXPECT_EQ(*answer, *changed);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().detail, std::get<std::string>(c.answer));
        }
        // Compared after errors as well, which is how the partly applied change is checked.
        EXPECT_EQ(link, c.after);
    }
}

// The counterpart of wider(): from local, a change to anywhere leaves the link alone and gives
// false here, while wider() returns it. Wrong types and ids outside the table are ignored, where
// choose() would refuse such an id.
TEST(Update, TakesOnlyNarrowings)
{
    struct Case {
        std::string name;
        Link link;
        json change;
        bool changed;
        Link after;
    };
    // An unknown level ranks with off: it lowers local and is stored as off, but from off it
    // changes nothing. Stopping pi, which had no entry, stores an explicit false; list_connected()
    // leaves existing entries alone, so it will not switch pi on later.
    Case const cases[] {
        { "access down", link_at("anywhere"), { { "access", "local" } }, true, link_at("local") },
        { "access up is left to the question", link_at("local"), { { "access", "anywhere" } }, false, link_at("local") },
        { "an unknown lower level is stored as off", link_at("local"), { { "access", "disabled" } }, true, link_at("off") },
        { "nothing is lower than off", link_at("off"), { { "access", "disabled" } }, false, link_at("off") },
        { "terminal sessions off", link_at("local", true), { { "terminal_sessions", false } }, true, link_at("local") },
        { "terminal sessions on is left to the question", link_at("local"), { { "terminal_sessions", true } }, false,
            link_at("local") },
        { "an agent stops, also one without an entry", link_at("local", false, { { "codex", true } }),
            { { "harnesses", json::array({ { { "harness", "codex" }, { "connected", false } }, { { "harness", "pi" }, { "connected", false } } }) } },
            true, link_at("local", false, { { "codex", false }, { "pi", false } }) },
        { "an agent that starts is left to the question", link_at("local", false, { { "codex", false } }),
            { { "harnesses", json::array({ { { "harness", "codex" }, { "connected", true } } }) } }, false,
            link_at("local", false, { { "codex", false } }) },
        { "ids outside the table are ignored", link_at("local"),
            { { "harnesses", json::array({ { { "harness", "qv" }, { "connected", false } }, { { "harness", "" }, { "connected", false } } }) } },
            false, link_at("local") },
        { "access of another type", link_at("anywhere"), { { "access", nullptr } }, false, link_at("anywhere") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = c.link;
        EXPECT_EQ(link.update(c.change), c.changed);
        EXPECT_EQ(link, c.after);
    }
}

} // namespace
} // namespace quenderly::computer
