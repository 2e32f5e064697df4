/*
 * Decides where URLs open and turns typed text into a dashboard address. destination tests for a
 * dashboard first, then for the app's own pages, then for the blob and about schemes, and leaves
 * the rest to the browser. parse_address completes the typed text, adds a missing "web." and
 * accepts the result only if is_dashboard does, so typed and navigated addresses are held to the
 * same test. chat_surface stands apart: it judges an HTTP status and a JSON body.
 */
#include "policy/policy.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include <app_config/app_config.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/diag.h"

namespace quenderly::policy {

namespace {

// The one label between "web." and a service domain, when host has that shape for the domain.
std::optional<std::string_view> label_before(std::string_view host, std::string_view domain)
{
    // For the domain ".example", "acme.example" gives "acme", while "a.b.example" has two labels
    // and ".example" has none, so both give std::nullopt.
    if (!host.ends_with(domain))
        return std::nullopt;
    auto const label = host.substr(0, host.size() - domain.size());
    if (label.empty() || label.find('.') != std::string_view::npos)
        return std::nullopt;
    return label;
}

// The code points with Unicode's White_Space property, as UTF-8.
constexpr std::array<std::string_view, 25> white_space = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",  // U+2028, U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

std::string_view trim_white_space(std::string_view text)
{
    // Repeats until a whole pass removes nothing, because the table's order is not the text's: for
    // a space followed by a tab, the first pass tests the tab too early and removes only the
    // space, and the second removes the tab. In valid UTF-8 each entry matches only whole
    // characters.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (auto space : white_space) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return text;
}

// The pair may stand anywhere among the parameters. A URL without a query is treated like one with
// an empty query.
bool holds_again_1(std::optional<std::string> const& query)
{
    auto const pairs = url::parse_form(query.value_or(""));
    return std::any_of(pairs.begin(), pairs.end(), [](auto const& pair) { return pair.first == "again" && pair.second == "1"; });
}

tl::unexpected<Error> refuse(std::string sentence)
{
    return fail(ErrorCode::Invalid, std::move(sentence));
}

} // namespace

bool is_dashboard(url::URL const& url)
{
    if (url.scheme() != "https" || !url.host())
        return false;
    auto const host = url.serialized_host();
    if (!host.starts_with("web."))
        return false;
    // Skips the four characters of "web.", so "web.acme.example" is tested as "acme.example". rest
    // is a view into host and can't outlive it.
    std::string_view const rest = std::string_view(host).substr(4);
    return std::any_of(app_config::service_domains.begin(), app_config::service_domains.end(),
        [&](std::string_view domain) { return label_before(rest, domain).has_value(); });
}

bool is_bundled(url::URL const& url)
{
    // Only the app scheme: "*.localhost" over http(s) reaches whatever listens on loopback.
    return url.scheme() == app_config::app_scheme && url.serialized_host() == "localhost";
}

Result<url::URL> origin_root(url::URL const& url)
{
    return url::parse(url.origin().serialize() + "/");
}

Destination destination(url::URL const& url)
{
    // Among dashboard paths, /login gives Login, /login?again=1 and /login/x go to the browser,
    // and /loginx stays, since only the exact path or the prefix with its slash counts.
    if (is_dashboard(url)) {
        auto const path = url.serialize_path();
        if (path == "/login") {
            if (holds_again_1(url.query()))
                return Browser {};
            auto root = origin_root(url);
            if (!root)
                return Browser {};
            return Login { std::move(*root) };
        }
        if (path.starts_with("/login/"))
            return Browser {};
        return Stay {};
    }
    if (is_bundled(url))
        return Stay {};
    // A blob URL names data held by the page that made it, so another browser could not open it.
    if (url.scheme() == "blob" || url.scheme() == "about")
        return Stay {};
    return Browser {};
}

Result<url::URL> parse_address(std::string_view typed)
{
    auto const text = trim_white_space(typed);
    if (text.empty())
        return refuse("Enter your Vantrel's address.");
    // Catches a bare name such as "acme" early, to answer with a hint about the full form. Text
    // with a dot or colon goes on to the parser.
    if (text.find_first_of(".:") == std::string_view::npos)
        return refuse(fmt::format("Enter the whole address, like your-company{}.", app_config::service_domains[1]));

    auto const with_scheme = text.find("://") != std::string_view::npos ? std::string(text) : "https://" + std::string(text);
    auto address = url::parse(with_scheme);
    if (!address)
        return refuse(fmt::format("\"{}\" is not an address.", text));

    if (address->host() && address->scheme() == "https") {
        auto const host = address->serialized_host();
        // This loop must finish before the next one, which would take "app" for an ordinary label
        // and put "web." in front of it.
        for (auto domain : app_config::service_domains) {
            if (host == fmt::format("app{}", domain))
                return refuse(fmt::format("That's the {} app. Enter your Vantrel's address, which the app shows.",
                    app_config::product_name));
        }
        // Under ".example", "acme.example" becomes "web.acme.example". A host that already has the
        // prefix holds two labels before the domain, so it doesn't match and stays as it is.
        for (auto domain : app_config::service_domains) {
            if (label_before(host, domain)) {
                if (auto set = address->set_host("web." + host); !set)
                    return tl::unexpected(set.error());
                break;
            }
        }
    }

    if (!is_dashboard(*address))
        return refuse(fmt::format("\"{}\" is not a supported HTTPS Vantrel address.", text));
    return origin_root(*address);
}

url::URL start_screen_url(std::string_view query)
{
    auto const base = url::parse(fmt::format("{}://localhost/", app_config::app_scheme));
    // If base failed, page takes over its error, so the one test below covers both parses. The
    // query is set only after that test, so no query text can lead to the abort.
    auto page = base ? url::parse("index.html", &*base) : base;
    if (!page) {
        diag::print("static start screen URL does not parse: {}", page.error().detail);
        std::abort();
    }
    page->set_query(query);
    return *page;
}

ChatSurface chat_surface(std::uint16_t status, std::string_view body)
{
    if (status == 404 || status == 405 || status == 501)
        return ChatSurface::Dashboard;
    // Runs after the three statuses above, so 401 or 500 gives Local while 404 gives Dashboard.
    if (status < 200 || status > 299)
        return ChatSurface::Local;
    // With exceptions off, malformed JSON comes back as a discarded value and is handled like any
    // other answer of the wrong shape.
    auto const answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded() || !answer.is_object())
        return ChatSurface::Dashboard;
    auto const chat = answer.find("chat");
    if (chat == answer.end() || !chat->is_object())
        return ChatSurface::Dashboard;
    auto const shell = chat->find("shell");
    if (shell == chat->end() || !shell->is_object())
        return ChatSurface::Dashboard;
    // Only a string at chat.shell.theme gives Local: {"chat":{"shell":{"theme":"dark"}}} does, a
    // number or null in that place does not.
    auto const theme = shell->find("theme");
    return theme != shell->end() && theme->is_string() ? ChatSurface::Local : ChatSurface::Dashboard;
}

} // namespace quenderly::policy
