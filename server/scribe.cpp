/*
 * Answers chat messages by plain text work: the reply is computed from the message itself by
 * counting its words and quoting it. reply trims the message and then chooses between the count
 * command, a heading alone and a heading with the quote. pieces cuts a text into chunks that give
 * exactly the same text when joined.
 */
#include "server/scribe.h"

#include <algorithm>
#include <array>

namespace quenderly::server::scribe {

namespace {

constexpr std::array<Model, 2> known_models { {
    { "scribe", "Scribe" },
    { "scribe-brief", "Scribe Brief" },
} };

constexpr std::array<Command, 1> known_commands { {
    { "count", "Counts the words of the message" },
} };

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::size_t count_words(std::string_view text)
{
    // Counts the steps from blank to non-blank, so a run of blanks counts once: " a  b" gives 2.
    std::size_t count = 0;
    bool in_word = false;
    for (char c : text) {
        if (!is_space(c) && !in_word)
            ++count;
        in_word = !is_space(c);
    }
    return count;
}

std::string words(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " word" : " words");
}

// Each line of the message as a markdown quote, blank lines kept inside it.
std::string quoted(std::string_view message)
{
    std::string out;
    std::size_t start = 0;
    // Equality is allowed so that a final newline still yields its last, blank quote line.
    while (start <= message.size()) {
        auto end = message.find('\n', start);
        auto line = message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out += line.empty() ? ">\n" : "> " + std::string(line) + "\n";
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::span<Model const> models()
{
    return known_models;
}

std::span<Command const> commands()
{
    return known_commands;
}

bool has_model(std::string_view id)
{
    return std::ranges::any_of(known_models, [&](Model const& model) { return model.id == id; });
}

std::string reply(std::string_view message, std::string_view model)
{
    message = trimmed(message);
    // Index 6 exists here, because a message of just "/count" matched before. "/counter" is no
    // command; "/count a b" counts 2 words.
    if (message == "/count" || (message.starts_with("/count") && is_space(message[6])))
        return "The message has **" + words(count_words(message.substr(6))) + "**.\n";
    auto heading = "**" + std::string(agent_name) + "** read " + words(count_words(message)) + ".\n";
    if (model == "scribe-brief" || message.empty())
        return heading;
    return heading + "\n" + quoted(message);
}

std::vector<std::string> pieces(std::string_view text, std::size_t words)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    std::size_t at = 0;
    std::size_t seen = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at]))
            ++at;
        if (at == text.size())
            break;
        while (at < text.size() && !is_space(text[at]))
            ++at;
        // Blanks stay with the word before them: "a b c" cut by 2 gives "a b " and "c".
        while (at < text.size() && is_space(text[at]))
            ++at;
        if (++seen == words) {
            out.emplace_back(text.substr(start, at - start));
            start = at;
            seen = 0;
        }
    }
    // The rest, shorter than a full piece. With `words` 0 the count never matches and the whole
    // text comes out here.
    if (start < text.size())
        out.emplace_back(text.substr(start));
    return out;
}

} // namespace quenderly::server::scribe
