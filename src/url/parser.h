// The URL parser's state machine. Internal: callers use url::parse and the URL setters.
#pragma once

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/result.h"
#include "url/url.h"

namespace quenderly::url {

class Parser {
public:
    // Setters start the machine partway through: the host setter in Host, the query setter in Query.
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // A whole URL: leading and trailing C0 controls and spaces are stripped first.
    static Result<URL> parse(std::string_view input, URL const* base);

    // Runs over an existing URL from state on. What was set before a failure stays set (a valid
    // host followed by a bad port keeps the host), which is what browsers' setters do.
    static Result<void> parse_into(URL& url, std::string_view input, State state);

private:
    Parser(std::string_view input, URL const* base, URL& url, std::optional<State> state_override);

    Result<void> run(State state);

    char32_t at(std::size_t index) const;
    bool remaining_starts_with(std::u32string_view prefix) const;
    bool starts_windows_drive_letter_at(std::size_t index) const;
    bool is_slash(char32_t c) const;
    void shorten_path();
    void note_invalid_input(std::source_location where = std::source_location::current()) const;

    std::u32string m_input;
    std::size_t m_pointer { 0 };
    URL const* m_base;
    URL& m_url;
    std::optional<State> m_state_override;
    std::string m_buffer;  // UTF-8
    bool m_at_sign_seen { false };
    bool m_inside_brackets { false };
    bool m_password_token_seen { false };
};

} // namespace quenderly::url
