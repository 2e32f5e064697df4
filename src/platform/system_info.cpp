/*
 * Reads system text files and the kernel's host name and turns them into optional strings.
 * computer_name and system_name pass their file through read_capped, assignment and non_empty in
 * turn, so a missing file, a missing name and a blank value all end as std::nullopt. Nothing is
 * cached: each call reads its file again.
 */
#include "platform/system_info.h"

#include <fstream>
#include <iterator>

#include <unistd.h>

#include "common/utf8.h"

namespace quenderly::platform {
namespace {

// Both files are a few hundred bytes; a cap keeps a strange one from filling memory.
constexpr std::streamsize file_cap = 64 * 1024;

// A file that can't be opened gives an empty text, because gcount() is then 0. A file shorter than
// the cap also puts the stream in a failed state, but gcount() still holds the number of bytes
// read.
std::string read_capped(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(file_cap), '\0');
    in.read(text.data(), file_cap);
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The value of one assignment's right-hand side, its quotes and escapes taken away.
std::string unquote(std::string_view value)
{
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
        } else if (c == '\\' && i + 1 < value.size()) {
            // The character after a backslash is taken literally, so \" does not close a
            // double-quoted part. Single quotes keep backslashes, which the branch above sees to:
            // 'it'\''s' becomes it's. A lone backslash at the end is kept.
            out += value[++i];
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> non_empty(std::optional<std::string> text)
{
    if (!text)
        return std::nullopt;
    // Trimmed after unquoting, so a quoted value of spaces only counts as empty too.
    auto trimmed = std::string(trim(*text));
    if (trimmed.empty())
        return std::nullopt;
    return utf8::lossy(trimmed);
}

} // namespace

std::optional<std::string> assignment(std::string_view text, std::string_view name)
{
    std::optional<std::string> found;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        // The last line may lack a newline; the rest then becomes empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        if (line.starts_with('#'))
            continue;
        auto equals = line.find('=');
        // The whole text before the first "=" must match, so PRETTY_NAME is not found in
        // PRETTY_NAME_X=1.
        if (equals == std::string_view::npos || line.substr(0, equals) != name)
            continue;
        found = unquote(line.substr(equals + 1));
    }
    return found;
}

std::optional<std::string> computer_name(std::filesystem::path const& machine_info)
{
    if (auto pretty = non_empty(assignment(read_capped(machine_info), "PRETTY_HOSTNAME")))
        return pretty;
    char host[256] {};
    // One byte less is offered than the array holds, so the final zero stays even if a long name
    // is cut without a terminator.
    if (::gethostname(host, sizeof host - 1) != 0)
        return std::nullopt;
    return non_empty(std::string(host));
}

std::optional<std::string> system_name(std::filesystem::path const& os_release)
{
    return non_empty(assignment(read_capped(os_release), "PRETTY_NAME"));
}

} // namespace quenderly::platform
