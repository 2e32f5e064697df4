// The pure readings of shell output: words, paths, environments, versions.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/agents.h"
#include "agents/probe.h"
#include "agents/text.h"
#include "common/utf8.h"

namespace quenderly::agents {

namespace {

bool escapable_in_double_quotes(char32_t c)
{
    return c == U'"' || c == U'$' || c == U'`' || c == U'\\';
}

} // namespace

// A relative path would name a different file for a process started elsewhere (the computer
// service runs in HOME), so only absolute paths count.
bool is_executable_file(std::string const& path)
{
    // stat would stop at an embedded NUL and test a shorter path than the caller holds, so such a
    // path is refused.
    if (!path.starts_with('/') || path.find('\0') != std::string::npos)
        return false;
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        return false;
    return S_ISREG(status.st_mode) && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Reads one word much as a shell would: quotes vanish and neighbouring runs join, so /opt/'my
// tools'/qv --fast gives /opt/my tools/qv. White space ends the word only outside quotes, and an
// unclosed quote runs to the end. Blank text gives an empty string.
std::string first_word(std::string_view text)
{
    auto const input = utf8::decode(text);
    std::size_t i = 0;
    while (i < input.size() && is_white_space(input[i]))
        ++i;

    enum class Quote { None, Single, Double };
    Quote quote = Quote::None;
    std::u32string word;
    for (; i < input.size(); ++i) {
        char32_t const c = input[i];
        bool const at_end = i + 1 == input.size();
        switch (quote) {
        case Quote::None:
            if (is_white_space(c))
                return utf8::encode(word);
            if (c == U'\'')
                quote = Quote::Single;
            else if (c == U'"')
                quote = Quote::Double;
            else if (c == U'\\') {
                // A backslash as the very last character is dropped; without this test the index
                // would run past the input.
                if (!at_end)
                    word += input[++i];
            } else
                word += c;
            break;
        case Quote::Single:
            if (c == U'\'')
                quote = Quote::None;
            else
                word += c;
            break;
        case Quote::Double:
            if (c == U'"') {
                quote = Quote::None;
            } else if (c == U'\\' && !at_end) {
                char32_t const next = input[++i];
                if (!escapable_in_double_quotes(next))
                    word += c;
                word += next;
            } else {
                word += c;
            }
            break;
        }
    }
    return utf8::encode(word);
}

// Turns a word such as command -v prints into a path: an alias is unwrapped to its command, a name
// with a slash is checked where it points, and a bare name is looked up in search_path. Each path
// returned has passed is_executable_file and so is absolute.
std::optional<std::string> resolve(std::string_view word, std::string_view home, std::string_view search_path)
{
    constexpr std::string_view alias_prefix = "alias ";
    std::string candidate;
    if (word.starts_with(alias_prefix)) {
        auto const equals = word.find('=', alias_prefix.size());
        if (equals == std::string_view::npos)
            return std::nullopt;
        // The inner call removes the quoting around the alias value, the outer one takes the
        // command from it: '"/opt/my tools/qv" --fast' becomes "/opt/my tools/qv" --fast, then
        // /opt/my tools/qv.
        candidate = first_word(first_word(word.substr(equals + 1)));
    } else {
        candidate = word;
    }

    if (candidate.starts_with("~/"))
        candidate = std::string(home) + "/" + candidate.substr(2);
    if (candidate.find('/') != std::string::npos) {
        if (is_executable_file(candidate))
            return candidate;
        return std::nullopt;
    }

    std::size_t start = 0;
    for (;;) {
        auto const colon = search_path.find(':', start);
        auto const entry = search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        // An empty entry, as in /bin::/usr/bin, leaves the bare name, which is_executable_file
        // refuses as relative.
        auto path = entry.empty() ? candidate : std::string(entry) + "/" + candidate;
        if (is_executable_file(path))
            return path;
        if (colon == std::string_view::npos)
            return std::nullopt;
        start = colon + 1;
    }
}

// Splits NUL-separated entries at their first equals sign, so A=b=c gives A the value b=c. Entries
// without one are skipped, a repeated name keeps its last value, and a final entry lacking its NUL
// still counts.
Environment parse(std::string_view text)
{
    Environment env;
    while (!text.empty()) {
        auto const end = text.find('\0');
        auto const part = text.substr(0, end);
        if (auto const equals = part.find('='); equals != std::string_view::npos)
            env.insert_or_assign(std::string(part.substr(0, equals)), std::string(part.substr(equals + 1)));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return env;
}

// The first fitting word wins: (v2.1.0-beta), loses its brackets and comma, then its v, and gives
// 2.1.0-beta. A token needs a leading digit and a dot, so 2024 is passed over.
std::optional<std::string> version_in(std::string_view line)
{
    auto const is_version_character = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
    };
    for (auto const& word : split_at_white_space(line)) {
        std::string_view token = word;
        auto const first = token.find_first_not_of("(),");
        if (first == std::string_view::npos)
            continue;
        token = token.substr(first, token.find_last_not_of("(),") - first + 1);
        // For a word made only of v the search gives npos; min turns that into the full length and
        // the token becomes empty.
        token.remove_prefix(std::min(token.find_first_not_of('v'), token.size()));
        if (!token.empty() && token.front() >= '0' && token.front() <= '9' && token.find('.') != std::string_view::npos
            && std::ranges::all_of(token, is_version_character))
            return std::string(token);
    }
    return std::nullopt;
}

// An empty string counts as unset, just like null, so the result is never empty.
std::string choose_login_shell(char const* variable, char const* account)
{
    if (variable && *variable)
        return variable;
    if (account && *account)
        return account;
    return "/bin/sh";
}

std::string login_shell()
{
    auto const size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the fallback; a buffer still too small brings
    // ERANGE and is doubled.
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 4096);
    struct passwd entry { };
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // pw_shell points into buffer, so the choice must be copied into a string before buffer goes.
    return choose_login_shell(std::getenv("SHELL"), found ? found->pw_shell : nullptr);
}

} // namespace quenderly::agents
