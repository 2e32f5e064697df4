/*
 * Builds one shell script that asks where each command of the agent table is, and turns its output
 * back into answers and an environment. Script and reader share one framing: 0x1E, a name, a line
 * feed, then that name's output. The reader goes from separator to separator and returns at the
 * piece named env, so env must stay the last question in the script.
 */
#include "agents/probe.h"

#include "agents/text.h"
#include "common/utf8.h"

namespace quenderly::agents {

namespace {

constexpr char record_separator = '\x1e';

std::string build_probe_script()
{
    // "\036" and "\n" stay escapes in the script; printf turns them into 0x1E and a line feed.
    std::string script;
    // The name lands unquoted in the script and inside printf's format, so a table command must be
    // a plain word without spaces, quotes or percent signs.
    auto const add = [&](std::string_view name) {
        script.append("printf '\\036").append(name).append("\\n'; command -v ").append(name).append("; ");
    };
    for (auto const& agent : table)
        add(agent.command);
    add("qv");
    script.append("printf '\\036env\\n'; /usr/bin/env -0; printf '\\036end\\n'");
    return script;
}

std::optional<std::string> first_non_empty_line(std::string_view text)
{
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = trim(text.substr(0, end));
        if (!line.empty())
            return line;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace

std::string const& probe_script()
{
    static std::string const script = build_probe_script();
    return script;
}

ProbeAnswers read_probe_output(std::string_view output)
{
    auto const text = utf8::lossy(output);
    std::string_view const view = text;
    ProbeAnswers result;
    // The first piece is whatever came before the first separator.
    for (std::size_t start = 0;;) {
        auto const separator = view.find(record_separator, start);
        auto const piece = view.substr(start, separator == std::string_view::npos ? separator : separator - start);
        auto const line_feed = piece.find('\n');
        auto const name = piece.substr(0, line_feed);
        if (name == "env") {
            // Values may hold 0x1E themselves: the environment runs to the last end marker.
            auto const environment = line_feed == std::string_view::npos ? std::string_view {} : view.substr(start + line_feed + 1);
            // The first four characters of probe_end are the marker without its line feed. When it
            // is absent, rfind gives npos and the whole rest is parsed.
            result.env = parse(environment.substr(0, environment.rfind(probe_end.substr(0, 4))));
            return result;
        }
        // A name whose output is blank gets no entry; a repeated name keeps its last non-empty
        // answer.
        if (name != "end" && line_feed != std::string_view::npos) {
            if (auto answer = first_non_empty_line(piece.substr(line_feed + 1)))
                result.answers.insert_or_assign(std::string(name), std::move(*answer));
        }
        if (separator == std::string_view::npos)
            return result;
        start = separator + 1;
    }
}

} // namespace quenderly::agents
