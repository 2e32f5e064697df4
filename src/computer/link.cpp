// The rules by which a link changes.
#include <array>

#include "computer/link_store.h"

namespace quenderly::computer {

namespace {

using Json = nlohmann::json;

// Indexed by the result of access_rank, so the order here and the numbers there must change
// together.
constexpr std::array<std::string_view, 3> access_by_rank { "off", "local", "anywhere" };

// Unknown text ranks 0, the same as "off", so it can never widen a link. A caller that must tell
// the two apart has to compare the text, as choose does.
int access_rank(std::string_view access)
{
    if (access == "anywhere")
        return 2;
    if (access == "local")
        return 1;
    return 0;
}

// The pointer refers into object and holds only while that object lives unchanged. A value that
// isn't an object gives null, so callers needn't test first.
Json const* member(Json const& object, char const* name)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Settings-form harness entries that name an agent of the table and say connected == wanted.
template<typename Visit>
void for_each_harness(Json const& change, bool wanted, Visit const& visit)
{
    auto const* harnesses = member(change, "harnesses");
    if (!harnesses || !harnesses->is_array())
        return;
    for (auto const& entry : *harnesses) {
        auto const* id = member(entry, "harness");
        // Comparing with a JSON boolean also checks the type: 1 or "true" equals neither wanted
        // value, and the entry is skipped.
        auto const* connected = member(entry, "connected");
        // Ids come from the Vantrel: one outside the table must not reach a question or the store.
        if (!id || !id->is_string() || !connected || *connected != Json(wanted))
            continue;
        if (agents::find(id->get_ref<std::string const&>()))
            visit(id->get_ref<std::string const&>());
    }
}

} // namespace

bool Link::list_connected(agents::Found const& found)
{
    // The listing happens once per link; agents installed later are not turned on by it.
    if (all_listed)
        return false;
    for (auto const& harness : found.harnesses) {
        // try_emplace keeps an existing choice, so an agent already set to false stays false.
        if (harness.installed())
            connected.try_emplace(harness.id, true);
    }
    all_listed = true;
    return true;
}

// Picks out the part of change that goes beyond this link and alters nothing. With access "local",
// a change to "anywhere" with terminal sessions false gives only {"access": "anywhere"}.
std::optional<nlohmann::json> Link::wider(Json const& change) const
{
    Json result = Json::object();
    if (auto const* asked = member(change, "access"); asked && asked->is_string()) {
        if (access_rank(asked->get_ref<std::string const&>()) > access_rank(access))
            result["access"] = *asked;
    }
    if (auto const* asked = member(change, "terminal_sessions"); asked && *asked == Json(true) && !terminal_sessions)
        result["terminal_sessions"] = true;
    Json harnesses = Json::object();
    for_each_harness(change, true, [&](std::string const& id) {
        // An id missing from the map counts as not connected, so turning it on is wider.
        auto const entry = connected.find(id);
        if (entry == connected.end() || !entry->second)
            harnesses[id] = true;
    });
    if (!harnesses.empty())
        result["harnesses"] = std::move(harnesses);
    if (result.empty())
        return std::nullopt;
    return result;
}

Result<bool> Link::choose(Json const& change)
{
    Link const before = *this;
    if (auto const* chosen = member(change, "access"); chosen && chosen->is_string()) {
        auto const& text = chosen->get_ref<std::string const&>();
        // Rank 0 alone could be "off" or an unknown text; only the former is accepted.
        if (access_rank(text) == 0 && text != "off")
            return fail(ErrorCode::Invalid, "That isn't an access.");
        access = text;
    }
    if (auto const* chosen = member(change, "terminal_sessions"); chosen && chosen->is_boolean())
        terminal_sessions = chosen->get<bool>();
    // Here harnesses is an object from id to boolean, not the array of entries that
    // for_each_harness reads.
    if (auto const* chosen = member(change, "harnesses"); chosen && chosen->is_object()) {
        // An object's members iterate in ascending key order.
        for (auto const& [id, takes_messages] : chosen->items()) {
            if (!takes_messages.is_boolean())
                return fail(ErrorCode::Invalid, "Say whether each agent takes messages.");
            if (!agents::find(id))
                return fail(ErrorCode::Invalid, "That isn't an agent here.");
            connected[id] = takes_messages.get<bool>();
        }
    }
    // False when the chosen values equal the ones already held.
    return *this != before;
}

// Applies only what narrows the link; wider reports the rest.
bool Link::update(Json const& change)
{
    Link const before = *this;
    if (auto const* asked = member(change, "access"); asked && asked->is_string()) {
        // Stored as the level it ranks as, so an unknown lower text ("disabled") becomes "off".
        auto const rank = access_rank(asked->get_ref<std::string const&>());
        // From "anywhere" (2), "local" (1) is taken; from "local", "anywhere" is ignored.
        if (rank < access_rank(access))
            access = access_by_rank[static_cast<std::size_t>(rank)];
    }
    if (auto const* asked = member(change, "terminal_sessions"); asked && *asked == Json(false))
        terminal_sessions = false;
    // Also records false for an id not yet in the map, which keeps a later list_connected from
    // turning it on.
    for_each_harness(change, false, [&](std::string const& id) { connected[id] = false; });
    return *this != before;
}

} // namespace quenderly::computer
