// The link store: per Vantrel, what this Mac is to it, kept in "computers.json" in the
// application configuration directory. The file is read whole and replaced whole; nothing keeps
// it in memory.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "common/result.h"

namespace quenderly::computer {

inline constexpr std::string_view store_name = "computers.json";

// What this Mac is to one Vantrel. Changes come in two JSON shapes: the page form {access,
// terminal_sessions, harnesses: {id: bool}} and the settings form {access, terminal_sessions,
// harnesses: [{harness, connected}]}; members of another type than these are left alone.
struct Link {
    std::string computer_id;
    std::string access; // "off", "local" or "anywhere"
    bool terminal_sessions { false };
    std::map<std::string, bool> connected; // harness id -> takes messages through this link
    bool all_listed { false };             // the installed tools were entered into `connected` once

    bool operator==(Link const&) const = default;

    // Enters each installed tool without an entry as taking messages, once per link. Answers
    // whether the link changed.
    bool list_connected(agents::Found const& found);

    // What a settings-form change asks beyond this link, in page form: the widenings that need
    // the user's consent. None when it asks for nothing wider.
    std::optional<nlohmann::json> wider(nlohmann::json const& change) const;

    // Applies the user's page-form choice. Answers whether the link changed, or an error
    // sentence for the user; after an error the link may be partly changed, so choose on a copy.
    Result<bool> choose(nlohmann::json const& change);

    // Applies the narrowings of a settings-form change, which need no consent. Answers whether
    // the link changed.
    bool update(nlohmann::json const& change);
};

// The links by the text of their Vantrel's origin root.
using Links = std::map<std::string, Link>;

// The links in the file. A link that cannot be read is left out; a file that is missing or
// cannot be read at all gives no links. Any thread.
Links read_json(std::filesystem::path const& path);

// Reads the file, lets change edit the links and, when it answers true, saves them; answers what
// change answered, also when the save failed (reported on standard error). Every writer goes
// through here: one process-wide lock spans the read and the save, so overlapping changes keep
// each other. change must not wait for anything (never a question to the user). Any thread.
bool modify_json(std::filesystem::path const& path, std::function<bool(Links&)> const& change);

// Applies a page-form change the user allowed to the link of url, saving when it changed.
// Answers whether it changed; an error or no link changes nothing. Any thread.
bool change_json(std::filesystem::path const& path, std::string const& url, nlohmann::json const& change);

} // namespace quenderly::computer
