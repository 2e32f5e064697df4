/*
 * Turns the words of the command line into one of three commands and builds the help text.
 * parse_command_line wraps the words in one Arguments cursor, looks at the first word and passes
 * the same cursor on to the parser of the chosen command. Both parsers loop until the cursor is
 * done and return at the first error or help word. Options of serve go through a table of setters
 * into a Settings that starts from its defaults, and check then judges the finished settings,
 * because label, domain and the certificate pair are not tested while the words are read.
 */
#include "server/options.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app_config/app_config.h"

namespace quenderly::server {

namespace {

// Capitals are refused, not lowered: "team-1" passes, "Team" and "-a" do not. The empty test must
// stay first, since front and back of an empty view are undefined.
bool valid_label(std::string_view label)
{
    auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    return !label.empty() && label.size() <= 63 && std::ranges::all_of(label, allowed) && label.front() != '-'
        && label.back() != '-';
}

// Reads "--name value" and "--name=value".
class Arguments {
public:
    explicit Arguments(std::span<char const* const> arguments)
        : m_arguments(arguments)
    {
    }

    bool done() const { return m_next >= m_arguments.size(); }
    // Neither peek nor take tests the range, so a caller must have seen done() return false first.
    std::string_view peek() const { return m_arguments[m_next]; }
    std::string_view take() { return m_arguments[m_next++]; }

    // When the current word is `name` or `name=...`, takes it and its value.
    std::optional<Result<std::string>> option(std::string_view name)
    {
        // Needs a current word. An empty optional means the word is something else and the cursor
        // has not moved, so the caller can try the next name on the same word. An error inside the
        // optional means the name matched but its value is missing.
        auto word = peek();
        if (word == name) {
            ++m_next;
            if (done())
                return fail(ErrorCode::Invalid, fmt::format("{} needs a value", name));
            // The next word is the value even when it starts with a dash.
            return std::string(take());
        }
        // The "=" must follow the name directly: "--portal=1" starts with "--port" but has "a" in
        // that place. The size test keeps the index in range. "--port=" does match and gives an
        // empty value.
        if (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=') {
            ++m_next;
            return std::string(word.substr(name.size() + 1));
        }
        return std::nullopt;
    }

private:
    // A view, not a copy: the array of words must outlive this object.
    std::span<char const* const> m_arguments;
    std::size_t m_next { 0 };
};

// A whole number from 0 to `max`, the value of option `name`.
Result<unsigned> parse_number(std::string_view name, std::string const& text, unsigned max)
{
    unsigned value = 0;
    // from_chars skips no blanks, accepts no sign for an unsigned type and reports a number too
    // large for it as an error. It stops quietly at the first character that is no digit, so the
    // end has to be compared too: "80x" stops at "x" and is refused.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc {} || end != text.data() + text.size() || value > max)
        return fail(ErrorCode::Invalid, fmt::format("{} wants a number from 0 to {}, not \"{}\"", name, max, text));
    return value;
}

using Setter = Result<void> (*)(Settings&, std::string const&);

Result<void> set_port(Settings& settings, std::string const& text)
{
    auto port = parse_number("--port", text, 65535);
    if (!port)
        return tl::unexpected(port.error());
    // The cast loses nothing, as parse_number has refused values above 65535.
    settings.port = static_cast<std::uint16_t>(*port);
    return {};
}

Result<void> set_chat_pacing(Settings& settings, std::string const& text)
{
    auto pacing = parse_number("--chat-pacing", text, 60000);
    if (!pacing)
        return tl::unexpected(pacing.error());
    settings.chat.pacing = std::chrono::milliseconds(*pacing);
    return {};
}

// The options that take a value. Setters are plain function pointers, so a lambda here cannot
// capture and must work through the Settings it is given. A repeated option overwrites the earlier
// value: "--port 1 --port 2" leaves 2.
constexpr std::pair<std::string_view, Setter> serve_options[] = {
    { "--address", [](Settings& s, std::string const& v) -> Result<void> { s.address = v; return {}; } },
    { "--port", set_port },
    { "--data", [](Settings& s, std::string const& v) -> Result<void> { s.data_dir = v; return {}; } },
    { "--cert", [](Settings& s, std::string const& v) -> Result<void> { s.certificate_file = v; return {}; } },
    { "--key", [](Settings& s, std::string const& v) -> Result<void> { s.key_file = v; return {}; } },
    { "--label", [](Settings& s, std::string const& v) -> Result<void> { s.label = v; return {}; } },
    { "--domain", [](Settings& s, std::string const& v) -> Result<void> {
         // With or without the leading dot, the dotted form is stored, and check compares that
         // form with the known domains.
         s.domain = v.starts_with('.') ? v : "." + v;
         return {};
     } },
    { "--chat-pacing", set_chat_pacing },
};

Result<Command> parse_serve(Arguments& arguments)
{
    Settings settings;
    while (!arguments.done()) {
        // Help wins over whatever follows it, but an error in an earlier word has already been
        // returned.
        if (arguments.peek() == "--help" || arguments.peek() == "-h")
            return ShowHelp {};
        if (arguments.peek() == "--no-desktop-sign-in") {
            arguments.take();
            settings.desktop_sign_in = DesktopSignIn::Off;
            continue;
        }
        if (arguments.peek() == "--no-app-chat") {
            arguments.take();
            settings.app_chat = AppChat::Off;
            continue;
        }
        bool known = false;
        for (auto [name, set] : serve_options) {
            // Two layers: the optional tells whether the word was this option, the result inside
            // it whether a value came with it.
            auto value = arguments.option(name);
            if (!value)
                continue;
            if (!*value)
                return tl::unexpected(value->error());
            if (auto applied = set(settings, **value); !applied)
                return tl::unexpected(applied.error());
            known = true;
            break;
        }
        // No option matched, so the cursor has not moved and peek still shows the unknown word.
        if (!known)
            return fail(ErrorCode::Invalid, fmt::format("unknown option \"{}\" (see --help)", arguments.peek()));
    }
    // Checked after the last word because --cert and --key may come in either order.
    if (auto checked = check(settings); !checked)
        return tl::unexpected(checked.error());
    return Serve { std::move(settings) };
}

Result<Command> parse_add_user(Arguments& arguments)
{
    // An empty name stands for "not given yet"; both the test for a second name and the final test
    // rely on it.
    AddUser command { "vantrel-data", {} };
    while (!arguments.done()) {
        if (arguments.peek() == "--help" || arguments.peek() == "-h")
            return ShowHelp {};
        if (auto data = arguments.option("--data")) {
            if (!*data)
                return tl::unexpected(data->error());
            command.data_dir = **data;
            continue;
        }
        // Tested before the name is taken, so a user name cannot start with a dash.
        if (arguments.peek().starts_with("-"))
            return fail(ErrorCode::Invalid, fmt::format("unknown option \"{}\" (see --help)", arguments.peek()));
        if (!command.name.empty())
            return fail(ErrorCode::Invalid, "add-user takes one name");
        command.name = arguments.take();
    }
    if (command.name.empty())
        return fail(ErrorCode::Invalid, "add-user needs a name");
    return command;
}

} // namespace

Result<void> check(Settings const& settings)
{
    if (!valid_label(settings.label))
        return fail(ErrorCode::Invalid, "the label must be 1 to 63 characters of a-z, 0-9 and \"-\", not starting or ending with \"-\"");
    if (std::ranges::find(app_config::service_domains, settings.domain) == app_config::service_domains.end()) {
        std::string known;
        for (auto domain : app_config::service_domains)
            known += (known.empty() ? "" : ", ") + std::string(domain);
        return fail(ErrorCode::Invalid, "the domain must be one of " + known);
    }
    // Unequal exactly when one of the two files is given without the other.
    if (settings.certificate_file.has_value() != settings.key_file.has_value())
        return fail(ErrorCode::Invalid, "give --cert and --key together, or neither");
    return {};
}

Result<Command> parse_command_line(std::span<char const* const> words)
{
    Arguments arguments(words);
    // The bare word "help" counts only in first place: after "serve" it is an unknown option,
    // after "add-user" a name.
    if (!arguments.done() && (arguments.peek() == "--help" || arguments.peek() == "-h" || arguments.peek() == "help"))
        return ShowHelp {};
    if (!arguments.done() && arguments.peek() == "add-user") {
        arguments.take();
        return parse_add_user(arguments);
    }
    // The word "serve" is optional, so an empty command line also reaches parse_serve and leaves
    // the defaults in place.
    if (!arguments.done() && arguments.peek() == "serve")
        arguments.take();
    return parse_serve(arguments);
}

std::string usage()
{
    std::string domains;
    for (auto domain : app_config::service_domains)
        domains += fmt::format("{}{}", domains.empty() ? "" : ", ", domain);
    // The defaults shown are read from a fresh Settings, so the help text follows when one
    // changes.
    Settings defaults;
    // Placeholders are numbered from the argument list at the end: {0} is the product name, {5}
    // the joined domains, {7} the pacing. An argument inserted in the middle shifts the later
    // numbers, and a literal brace in the text must be doubled.
    return fmt::format(R"(vantrel-server: a Vantrel (a team's workspace server) for developing and testing {0}.

Usage:
  vantrel-server [serve] [options]      serve the dashboard over HTTPS until SIGTERM or SIGINT
  vantrel-server add-user [--data DIR] NAME
                                        add a user; the password is read from standard input
  vantrel-server --help                 show this text

Options of serve:
  --address IP        address to listen on (default {1})
  --port N            port to listen on; 0 picks a free one (default {2})
  --data DIR          data folder: database, cookie secret, certificates (default {3})
  --cert FILE         server certificate chain (PEM), with --key
  --key FILE          its private key (PEM), with --cert
                      Without them the server makes a local CA in DIR/ca.pem on first start and a
                      fresh certificate signed by it at every start. Trust DIR/ca.pem to browse it.
  --label NAME        the workspace's label (default {4}); the public host is web.NAME plus the domain
  --domain DOMAIN     one of {5} (default {6})
  --no-desktop-sign-in
                      refuse the desktop app's sign-in: its probe is answered 401 "Unauthorized"
  --no-app-chat       the chat opens on the dashboard: "/api/chat/page" is answered 404
  --chat-pacing MS    the chat agent's pause between the pieces of a reply (default {7})

When it is ready the server prints one line on standard output (its log goes to standard error):
  vantrel-server: listening on https://IP:PORT as https://web.LABEL.DOMAIN[:PORT]
(the public address names the port unless it is 443). The public host must resolve to the listening
address (for example through /etc/hosts).
)",
        app_config::product_name, defaults.address, defaults.port, defaults.data_dir.string(), defaults.label, domains,
        defaults.domain, defaults.chat.pacing.count());
}

} // namespace quenderly::server
