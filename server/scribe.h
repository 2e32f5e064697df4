// Scribe, the Vantrel's own agent: deterministic, it answers each message with a markdown reply
// built from the message itself, which the chat hands out a few words at a time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenderly::server::scribe {

inline constexpr std::string_view agent_id = "scribe";
inline constexpr std::string_view agent_name = "Scribe";

struct Model {
    std::string_view id;
    std::string_view name;
};
struct Command {
    std::string_view name; // typed as "/" + name at the start of a message
    std::string_view description;
};

// The first model is the default.
std::span<Model const> models();
std::span<Command const> commands();
bool has_model(std::string_view id);

// The whole reply to `message` from `model` (a known one).
std::string reply(std::string_view message, std::string_view model);

// `text` in pieces of `words` words each, the spaces after a word kept with it: joined, the
// pieces are the text again.
std::vector<std::string> pieces(std::string_view text, std::size_t words);

} // namespace quenderly::server::scribe
