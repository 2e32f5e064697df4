/*
 * Turns text into a URL with a state machine that reads one code point at a time and writes each
 * finished component straight into the URL. parse() fills a fresh URL and hands it out only on
 * success, while parse_into() starts in a given state on an existing one, to replace a component.
 * The constructor filters the input; run() then moves m_pointer over it and collects text in
 * m_buffer, which must normally be empty when a new component starts. The scheme is stored before
 * the rest, because backslashes, default ports and host rules depend on it.
 */
#include "url/parser.h"

#include <utility>

#include "common/diag.h"
#include "url/internal.h"

namespace quenderly::url {

using namespace detail;

namespace {

// Larger than the last code point, U+10FFFF, so it cannot be mistaken for input, and it fails the
// letter, digit and slash tests.
constexpr char32_t end_of_file = 0xFFFF'FFFF;

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_ascii_tab_or_newline(char32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// Accepts the pipe form too. The Path state turns "C|" into "C:" when it stores it as the first
// segment of a file URL.
bool is_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0]))
        && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text)
{
    return is_windows_drive_letter(text) && text[1] == ':';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_ascii_lower(static_cast<unsigned char>(a[i])) != to_ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Segments are compared while still percent-encoded, so "%2e" and "%2E" have to count as a dot
// here and in the function below.
bool is_single_dot_segment(std::string_view segment)
{
    return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment)
{
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e")
        || equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

// Skips UTF-8 continuation bytes, so a two-byte character counts once. The Authority state needs
// this to step back: m_pointer counts code points while m_buffer holds bytes.
std::size_t count_code_points(std::string_view utf8)
{
    std::size_t count = 0;
    for (char byte : utf8) {
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

// A port of up to five digits after leading zeros; anything longer is out of range anyway.
std::optional<std::uint16_t> parse_port(std::string_view digits)
{
    // Zeros go before the length is tested, so "0000080" is 80, and a port of zeros alone is 0.
    // The caller passes digits only and skips the call when there are none.
    auto const first_nonzero = digits.find_first_not_of('0');
    if (first_nonzero == std::string_view::npos)
        return 0;
    digits.remove_prefix(first_nonzero);
    if (digits.size() > 5)
        return std::nullopt;
    // Five digits reach 99999 at most, so the sum cannot overflow before the range test: 65535
    // passes, 65536 does not.
    std::uint32_t value = 0;
    for (char digit : digits)
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    if (value > 0xFFFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

Parser::Parser(std::string_view input, URL const* base, URL& url, std::optional<State> state_override)
    : m_base(base)
    , m_url(url)
    , m_state_override(state_override)
{
    std::u32string decoded = decode(input);
    std::u32string_view view = decoded;
    // The ends are trimmed for a whole URL only; text given for a single component keeps its
    // spaces. Tabs and line breaks are dropped below in both cases and at any position, so "ht", a
    // line break and "tp:" read as "http:".
    if (!state_override) {
        while (!view.empty() && is_c0_control_or_space(view.front()))
            view.remove_prefix(1);
        while (!view.empty() && is_c0_control_or_space(view.back()))
            view.remove_suffix(1);
        if (view.size() != decoded.size())
            note_invalid_input();
    }
    m_input.reserve(view.size());
    for (char32_t c : view) {
        if (is_ascii_tab_or_newline(c))
            note_invalid_input();
        else
            m_input.push_back(c);
    }
}

Result<URL> Parser::parse(std::string_view input, URL const* base)
{
    URL url;
    Parser parser(input, base, url, std::nullopt);
    if (auto result = parser.run(State::SchemeStart); !result)
        return tl::unexpected(result.error());
    return url;
}

// Works on url in place and restores nothing on failure: when a host is followed by a bad port,
// the new host is already stored. There is no base, so state must not be one that reads m_base
// untested, such as Relative. For Query or Fragment the caller must have given that member a value
// first, as those states dereference it.
Result<void> Parser::parse_into(URL& url, std::string_view input, State state)
{
    Parser parser(input, nullptr, url, state);
    return parser.run(state);
}

char32_t Parser::at(std::size_t index) const
{
    return index < m_input.size() ? m_input[index] : end_of_file;
}

// Compares what comes after the current code point, which is not itself part of the match. On the
// last code point the rest is empty and no non-empty prefix matches.
bool Parser::remaining_starts_with(std::u32string_view prefix) const
{
    if (m_pointer >= m_input.size())
        return false;
    return std::u32string_view(m_input).substr(m_pointer + 1).starts_with(prefix);
}

// Two code points forming a drive letter ("C:" or "C|"), then the end or a delimiter.
bool Parser::starts_windows_drive_letter_at(std::size_t index) const
{
    if (index + 2 > m_input.size())
        return false;
    if (!is_ascii_alpha(m_input[index]) || (m_input[index + 1] != ':' && m_input[index + 1] != '|'))
        return false;
    if (index + 2 == m_input.size())
        return true;
    char32_t const next = m_input[index + 2];
    return next == '/' || next == '\\' || next == '?' || next == '#';
}

// Reads the scheme, so a state must have stored it in m_url before asking.
bool Parser::is_slash(char32_t c) const
{
    return c == '/' || (c == '\\' && m_url.is_special());
}

// A drive letter that is the only segment of a file URL stays, so ".." cannot climb above "C:". On
// an empty path nothing happens, which makes surplus ".." segments harmless to the result.
void Parser::shorten_path()
{
    auto& path = m_url.m_path;
    if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path.front()))
        return;
    if (!path.empty())
        path.pop_back();
}

// Does nothing when NDEBUG is defined and has no effect on the result: callers go on parsing after
// it.
void Parser::note_invalid_input([[maybe_unused]] std::source_location where) const
{
#ifndef NDEBUG
    // The position only: the input may carry credentials.
    diag::print("url: invalid input accepted at {}:{}, code point {}", where.file_name(), where.line(), m_pointer);
#endif
}

// The end of the input is handled like a code point of its own, which lets each state finish what
// it still holds in m_buffer. With m_state_override set, the host and port states return as soon
// as their component is stored.
Result<void> Parser::run(State state)
{
    // c is the code point at m_pointer, or end_of_file past the end. `continue` re-reads c in the
    // new state; leaving the switch moves on to the next code point (and stops after the end).
    for (;;) {
        char32_t const c = at(m_pointer);
        switch (state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                m_buffer += static_cast<char>(to_ascii_lower(c));
                state = State::Scheme;
                break;
            }
            state = State::NoScheme;
            continue;

        case State::Scheme:
            if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                m_buffer += static_cast<char>(to_ascii_lower(c));
                break;
            }
            if (c != ':') {
                // Not a scheme after all: read the whole input again as a relative URL.
                m_buffer.clear();
                m_pointer = 0;
                state = State::NoScheme;
                continue;
            }
            // Takes the text and empties the buffer in one step. It was lower-cased while being
            // read, so plain comparisons with "file" and with the base's scheme are enough.
            m_url.m_scheme = std::exchange(m_buffer, {});
            if (m_url.m_scheme == "file") {
                if (!remaining_starts_with(U"//"))
                    note_invalid_input();
                state = State::File;
            } else if (m_url.is_special() && m_base && m_base->m_scheme == m_url.m_scheme) {
                // With an http base, "http:foo" is relative to that base. With no base, or one of
                // another scheme, the slashes count as left out and foo becomes the host.
                state = State::SpecialRelativeOrAuthority;
            } else if (m_url.is_special()) {
                state = State::SpecialAuthoritySlashes;
            } else if (remaining_starts_with(U"/")) {
                state = State::PathOrAuthority;
                ++m_pointer;
            } else {
                m_url.m_has_opaque_path = true;
                // An opaque path is a single string. The OpaquePath state appends to front(), so
                // the element must exist before it runs.
                m_url.m_path = { std::string() };
                state = State::OpaquePath;
            }
            break;

        case State::NoScheme:
            // An opaque path has no segments to resolve against, so such a base accepts nothing
            // but a fragment: "#f" works, "a" fails.
            if (!m_base || (m_base->m_has_opaque_path && c != '#'))
                return fail(ErrorCode::Invalid, "relative URL without a base");
            if (m_base->m_has_opaque_path) {
                m_url.m_scheme = m_base->m_scheme;
                m_url.m_has_opaque_path = true;
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                m_url.m_fragment = std::string();
                state = State::Fragment;
                break;
            }
            state = m_base->m_scheme == "file" ? State::File : State::Relative;
            continue;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts_with(U"/")) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++m_pointer;
                break;
            }
            note_invalid_input();
            state = State::Relative;
            continue;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
                break;
            }
            state = State::Path;
            continue;

        case State::Relative:
            // Must come first, since is_slash() looks at the scheme: with an http base a backslash
            // counts as a slash on the next line.
            m_url.m_scheme = m_base->m_scheme;
            if (is_slash(c)) {
                if (c == '\\')
                    note_invalid_input();
                state = State::RelativeSlash;
                break;
            }
            m_url.m_username = m_base->m_username;
            m_url.m_password = m_base->m_password;
            m_url.m_host = m_base->m_host;
            m_url.m_port = m_base->m_port;
            m_url.m_path = m_base->m_path;
            m_url.m_query = m_base->m_query;
            if (c == '?') {
                m_url.m_query = std::string();
                state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = std::string();
                state = State::Fragment;
            } else if (c != end_of_file) {
                m_url.m_query.reset();
                shorten_path();
                state = State::Path;
                continue;
            }
            break;

        case State::RelativeSlash:
            if (is_slash(c)) {
                if (c == '\\')
                    note_invalid_input();
                state = m_url.is_special() ? State::SpecialAuthorityIgnoreSlashes : State::Authority;
                break;
            }
            m_url.m_username = m_base->m_username;
            m_url.m_password = m_base->m_password;
            m_url.m_host = m_base->m_host;
            m_url.m_port = m_base->m_port;
            state = State::Path;
            continue;

        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining_starts_with(U"/")) {
                ++m_pointer;
                break;
            }
            note_invalid_input();
            continue;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                continue;
            }
            note_invalid_input();
            break;

        case State::Authority:
            if (c == '@') {
                note_invalid_input();
                // The "@" seen before was part of the user information after all, so it goes back
                // in encoded form: "a@b@h" has the username "a%40b" and the host h.
                if (m_at_sign_seen)
                    m_buffer.insert(0, "%40");
                m_at_sign_seen = true;
                for (char32_t code_point : decode(m_buffer)) {
                    // Only the first colon separates name from password. The flag outlives this
                    // loop, so later colons belong to the password even after another "@".
                    if (code_point == ':' && !m_password_token_seen) {
                        m_password_token_seen = true;
                        continue;
                    }
                    append_percent_encoded(m_password_token_seen ? m_url.m_password : m_url.m_username,
                        code_point, EncodeSet::Userinfo);
                }
                m_buffer.clear();
                break;
            }
            if (c == end_of_file || is_slash(c) || c == '?' || c == '#') {
                if (m_at_sign_seen && m_buffer.empty())
                    return fail(ErrorCode::Invalid, "empty host");
                // What was collected since the last "@", or since the start, is host and port.
                // Step back over it and let the Host state read it again: for "h:80/" the pointer
                // goes from the slash back to h.
                m_pointer -= count_code_points(m_buffer);
                m_buffer.clear();
                state = State::Host;
                continue;
            }
            append(m_buffer, c);
            break;

        case State::Host:
            if (m_state_override && m_url.m_scheme == "file") {
                state = State::FileHost;
                continue;
            }
            // Between brackets a colon is part of an IPv6 address, so "[::1]:80" is split at the
            // last colon only.
            if (c == ':' && !m_inside_brackets) {
                if (m_buffer.empty())
                    return fail(ErrorCode::Invalid, "empty host");
                auto host = parse_host(m_buffer, m_url.is_special() ? IsOpaque::No : IsOpaque::Yes);
                if (!host)
                    return tl::unexpected(host.error());
                m_url.m_host = std::move(*host);
                m_buffer.clear();
                state = State::Port;
                break;
            }
            if (c == end_of_file || is_slash(c) || c == '?' || c == '#') {
                if (m_url.is_special() && m_buffer.empty())
                    return fail(ErrorCode::Invalid, "empty host");
                // A setter must not leave user information or a port without a host.
                if (m_state_override && m_buffer.empty() && (m_url.has_credentials() || m_url.m_port))
                    return {};
                // An empty buffer gets this far only for schemes that are not special, and becomes
                // an opaque host without text.
                auto host = parse_host(m_buffer, m_url.is_special() ? IsOpaque::No : IsOpaque::Yes);
                if (!host)
                    return tl::unexpected(host.error());
                m_url.m_host = std::move(*host);
                m_buffer.clear();
                if (m_state_override)
                    return {};
                state = State::PathStart;
                continue;
            }
            if (c == '[')
                m_inside_brackets = true;
            else if (c == ']')
                m_inside_brackets = false;
            append(m_buffer, c);
            break;

        case State::Port:
            if (is_ascii_digit(c)) {
                m_buffer += static_cast<char>(c);
                break;
            }
            // When only a component is being set, any other character ends the port: "8080abc"
            // sets 8080, and "abc" changes nothing. In a whole URL both are errors.
            if (c == end_of_file || is_slash(c) || c == '?' || c == '#' || m_state_override) {
                if (!m_buffer.empty()) {
                    auto const port = parse_port(m_buffer);
                    if (!port)
                        return fail(ErrorCode::Invalid, "invalid port number");
                    m_url.m_port = *port == default_port(m_url.m_scheme) ? std::nullopt : port;
                    m_buffer.clear();
                }
                if (m_state_override)
                    return {};
                state = State::PathStart;
                continue;
            }
            return fail(ErrorCode::Invalid, "invalid port number");

        case State::File:
            // Needed even though the Scheme state stores it, because a relative URL comes here
            // from NoScheme with no scheme set.
            m_url.m_scheme = "file";
            m_url.m_host = Host::empty();
            if (c == '/' || c == '\\') {
                if (c == '\\')
                    note_invalid_input();
                state = State::FileSlash;
                break;
            }
            if (m_base && m_base->m_scheme == "file") {
                m_url.m_host = m_base->m_host;
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    m_url.m_query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string();
                    state = State::Fragment;
                } else if (c != end_of_file) {
                    m_url.m_query.reset();
                    if (!starts_windows_drive_letter_at(m_pointer)) {
                        shorten_path();
                    } else {
                        note_invalid_input();
                        m_url.m_path.clear();
                    }
                    state = State::Path;
                    continue;
                }
                break;
            }
            state = State::Path;
            continue;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                if (c == '\\')
                    note_invalid_input();
                state = State::FileHost;
                break;
            }
            if (m_base && m_base->m_scheme == "file") {
                m_url.m_host = m_base->m_host;
                if (!starts_windows_drive_letter_at(m_pointer) && !m_base->m_path.empty()
                    && is_normalized_windows_drive_letter(m_base->m_path.front()))
                    m_url.m_path.push_back(m_base->m_path.front());
            }
            state = State::Path;
            continue;

        case State::FileHost:
            if (c == end_of_file || c == '/' || c == '\\' || c == '?' || c == '#') {
                // m_buffer is deliberately not cleared on this way into Path. When a host is being
                // set the test is skipped, and parse_host then rejects the colon or pipe.
                if (!m_state_override && is_windows_drive_letter(m_buffer)) {
                    // "file://C:/" names a drive, not a host: the buffer becomes the first segment.
                    note_invalid_input();
                    state = State::Path;
                    continue;
                }
                if (m_buffer.empty()) {
                    m_url.m_host = Host::empty();
                    if (m_state_override)
                        return {};
                    state = State::PathStart;
                    continue;
                }
                auto host = parse_host(m_buffer, IsOpaque::No);
                if (!host)
                    return tl::unexpected(host.error());
                // Compared after parsing, which has lower-cased the name, so "LOCALHOST" is
                // dropped as well.
                if (host->serialize() == "localhost")
                    *host = Host::empty();
                m_url.m_host = std::move(*host);
                if (m_state_override)
                    return {};
                m_buffer.clear();
                state = State::PathStart;
                continue;
            }
            append(m_buffer, c);
            break;

        case State::PathStart:
            if (m_url.is_special()) {
                if (c == '\\')
                    note_invalid_input();
                state = State::Path;
                if (c != '/' && c != '\\')
                    continue;
            } else if (c == '?') {
                m_url.m_query = std::string();
                state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = std::string();
                state = State::Fragment;
            } else if (c != end_of_file) {
                state = State::Path;
                if (c != '/')
                    continue;
            }
            break;

        case State::Path:
            if (c == end_of_file || is_slash(c) || c == '?' || c == '#') {
                if (c == '\\')
                    note_invalid_input();
                // A dot segment that ends the path leaves an empty segment behind to keep the
                // trailing slash: "/a/b/.." gives "/a/". When a slash follows, the next segment
                // takes that place: "/a/b/../c" gives "/a/c".
                bool const ends_segment_with_slash = is_slash(c);
                if (is_double_dot_segment(m_buffer)) {
                    shorten_path();
                    if (!ends_segment_with_slash)
                        m_url.m_path.emplace_back();
                } else if (is_single_dot_segment(m_buffer)) {
                    if (!ends_segment_with_slash)
                        m_url.m_path.emplace_back();
                } else {
                    // Done before the segment is stored, because shorten_path() and the FileSlash
                    // state recognise a drive only in its colon form. Later segments are left
                    // alone, as only the first can be a drive.
                    if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(m_buffer))
                        m_buffer[1] = ':';
                    m_url.m_path.push_back(m_buffer);
                }
                m_buffer.clear();
                if (c == '?') {
                    m_url.m_query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string();
                    state = State::Fragment;
                }
                break;
            }
            // Looking ahead past the end yields end_of_file, which is no hex digit, so a cut-off
            // escape such as "%4" is noted too.
            if (c == '%' && !(is_ascii_hex_digit(at(m_pointer + 1)) && is_ascii_hex_digit(at(m_pointer + 2))))
                note_invalid_input();
            append_percent_encoded(m_buffer, c, EncodeSet::Path);
            break;

        case State::OpaquePath:
            if (c == '?') {
                m_url.m_query = std::string();
                state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = std::string();
                state = State::Fragment;
            } else if (c == ' ') {
                // A space right before the query or fragment would be lost as trailing white
                // space when the href is parsed again.
                m_url.m_path.front() += remaining_starts_with(U"?") || remaining_starts_with(U"#") ? "%20" : " ";
            } else if (c != end_of_file) {
                append_percent_encoded(m_url.m_path.front(), c, EncodeSet::C0Control);
            }
            break;

        case State::Query:
            // When only the query is being set, "#" is ordinary text and is encoded along with the
            // rest. In a whole URL it starts the fragment.
            if ((c == '#' && !m_state_override) || c == end_of_file) {
                // The buffer is encoded in one go at the end. The result is appended, which works
                // because the states that lead here store an empty string in m_query first; "x?"
                // therefore has an empty query, not a missing one.
                auto const set = m_url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                *m_url.m_query += percent_encode(m_buffer, set);
                m_buffer.clear();
                if (c == '#') {
                    m_url.m_fragment = std::string();
                    state = State::Fragment;
                }
                break;
            }
            append(m_buffer, c);
            break;

        case State::Fragment:
            // The states that lead here have given m_fragment a value, so it can be dereferenced.
            // The end of the input adds nothing, and "x#" keeps an empty fragment.
            if (c != end_of_file)
                append_percent_encoded(*m_url.m_fragment, c, EncodeSet::Fragment);
            break;
        }

        // Tested after the switch, so the state has already seen end_of_file once by the time
        // parsing stops. A state that has used `continue` does not pass here and sees the end
        // again in its new state.
        if (m_pointer >= m_input.size())
            return {};
        ++m_pointer;
    }
}

} // namespace quenderly::url
