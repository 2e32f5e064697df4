/*
 * Words what the user reads before agents get wider access and when a run has started. widening
 * picks one question for the weightiest part of a change and appends other parts as extra lines,
 * while notice joins the agent's name, the folder shortened against home and the mode. The texts
 * are returned to the caller and not shown from here.
 */
#include "consent/consent.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "agents/agents.h"
#include "consent/internal.h"

namespace quenderly::consent {

namespace {

int rank(std::string_view access)
{
    if (access == "anywhere")
        return 2;
    if (access == "local")
        return 1;
    return 0;
}

// The display names of the harnesses to switch on, in the order of their ids.
std::string harness_names(nlohmann::json const& change)
{
    std::vector<std::string> names;
    auto harnesses = change.find("harnesses");
    if (harnesses != change.end() && harnesses->is_object()) {
        for (auto const& harness : harnesses->items())
            names.push_back(agent_name(harness.key()));
    }
    // Empty when change names no harness, which widening reads as nothing to turn on.
    return fmt::format("{}", fmt::join(names, " and "));
}

// "~" for the home folder, "~/rest" inside it, else the full path; compared by components, so
// a folder beside the home folder with a longer name is not inside it.
std::string place(std::string_view folder, std::string_view home)
{
    auto inside = components(folder);
    auto home_components = components(home);
    // The size test comes first because equal would otherwise read past the end of a shorter
    // folder. A home of "/" has no components, so every folder is inside it: "/tmp" becomes
    // "~/tmp".
    if (inside.size() < home_components.size() || !std::equal(home_components.begin(), home_components.end(), inside.begin()))
        return std::string(folder);
    if (inside.size() == home_components.size())
        return "~";
    // With home "/home/a", two components are dropped from "/home/a/x/y", which leaves "~/x/y".
    std::vector<std::string_view> rest(inside.begin() + static_cast<std::ptrdiff_t>(home_components.size()), inside.end());
    return fmt::format("~/{}", fmt::join(rest, "/"));
}

std::string mode_name(std::optional<std::string> const& chat_mode)
{
    if (chat_mode == "edit")
        return "Auto-edit";
    if (chat_mode == "plan")
        return "Plan";
    if (chat_mode == "full")
        return "Full access";
    if (chat_mode == "ask")
        return "Ask first";
    // Reached also when the run gave no mode, as an empty optional equals none of the texts.
    return "Its own settings";
}

} // namespace

bool widens(std::string_view current_access, std::string_view requested_access)
{
    // Strictly above: "local" to "local" is 1 against 1 and widens nothing, "off" to "anywhere" is
    // 2 against 0.
    return rank(requested_access) > rank(current_access);
}

framework::alerts::Alert widening(std::optional<std::string> const& asking_host, std::string_view current_access,
    nlohmann::json const& change)
{
    // The messages below go on with "to", so both forms must read well before it.
    std::string asker = asking_host ? fmt::format("{} asks", *asking_host) : "You chose in This Mac's chat";
    std::string names = harness_names(change);
    auto terminal = change.find("terminal_sessions");
    // Only the JSON value true counts; the text "true" or the number 1 does not.
    bool terminal_sessions = terminal != change.end() && *terminal == true;
    auto access = change.find("access");
    bool asks_access = access != change.end() && access->is_string();
    std::string keep = rank(current_access) == 0 ? "Keep Off" : "Keep Only on This Mac";

    // The button that agrees must come first in each branch, since allows takes index 0 as
    // consent. For a change with access "local", a harness and terminal_sessions true, access
    // gives the title and the other two become lines below.
    framework::alerts::Alert alert;
    if (asks_access && *access == "anywhere") {
        alert.title = "Let agents on this Mac take work from anywhere?";
        alert.message = fmt::format(
            "{} to pass work from your other devices to the agents on this Mac. They run here with your files and your accounts.", asker);
        alert.buttons = { "Allow", keep };
    } else if (asks_access) {
        alert.title = "Turn on the agents on this Mac?";
        alert.message = fmt::format("{} to turn on the agents on this Mac, for Quenderly on this Mac alone.", asker);
        alert.buttons = { "Turn On", keep };
    } else if (!names.empty()) {
        alert.title = fmt::format("Turn on {}?", names);
        alert.message = fmt::format("{} to let {} take messages on this Mac.", asker, names);
        alert.buttons = { "Turn On", "Don't Allow" };
    } else {
        alert.title = "Show the sessions you start in Terminal?";
        alert.message = fmt::format("{} to list the agents' sessions from Terminal beside their chats in Quenderly.", asker);
        alert.buttons = { "Show", "Don't Allow" };
        terminal_sessions = false;  // the question itself is about them
    }
    // Without access the names already stand in the title.
    if (asks_access && !names.empty())
        alert.message += fmt::format("\n\nIt also turns on {}.", names);
    if (terminal_sessions)
        alert.message += "\n\nIt also shows the sessions you start in Terminal.";
    if (asking_host)
        alert.message += "\n\nAllow it only if you just chose it.";
    return alert;
}

framework::notifications::Notification notice(Run const& run, StartedFrom from, std::string_view host, std::string_view home)
{
    std::string mode = mode_name(run.chat_mode);
    return {
        .title = fmt::format("{} started in {}", agent_name(run.engine), place(run.folder, home)),
        .body = from == StartedFrom::AnotherDevice ? fmt::format("{} \u00b7 from another device, through {}", mode, host)
                                                   : fmt::format("{} \u00b7 in This Mac's chat", mode),
    };
}

std::string agent_name(std::string_view harness_id)
{
    auto const* agent = agents::find(harness_id);
    return std::string(agent ? agent->display_name : harness_id);
}

} // namespace quenderly::consent
