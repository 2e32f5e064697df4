/*
 * Builds what this Mac sends to a Vantrel when asking for a link, and handles what comes back
 * around that exchange. computer_request turns an About and the detected tools into the request
 * body, mark runs a script that puts the user code on the dashboard page, carries_key searches
 * cookies for this device's key, and shown_answer prepares an answer for a diagnostic. The
 * functions share no state and need no order among themselves.
 */
#include "computer/exchange.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/utf8.h"
#include "computer/inventory.h"
#include "framework/app.h"
#include "platform/system_info.h"

namespace quenderly::computer {
namespace {

using json = nlohmann::json;

constexpr std::string_view attribute = "data-desktop-computer-request";
constexpr std::size_t shown_cap = 300;

std::string compact(json const& value)
{
    // The default handler throws on invalid UTF-8; replace puts U+FFFD there instead, so odd text
    // can't end the call with an exception.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool same_host(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, independent of the locale; other bytes must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool names_key(std::string_view value, std::string_view public_key)
{
    auto dot = value.find('.');
    if (dot == std::string_view::npos)
        return false;
    auto payload = base64::decode_url(value.substr(0, dot));
    if (!payload)
        return false;
    // With exceptions off, malformed JSON comes back as a discarded value, which is not an object,
    // so one test covers both cases.
    auto parsed = json::parse(*payload, nullptr, false);
    if (!parsed.is_object())
        return false;
    auto dk = parsed.find("dk");
    return dk != parsed.end() && dk->is_string() && dk->get_ref<std::string const&>() == public_key;
}

} // namespace

About About::of_this_mac(framework::App const& app)
{
    return About {
        .name = platform::computer_name().value_or("Mac"),
        .os = platform::system_name().value_or("Linux"),
        .app_version = app.package().version,
    };
}

json computer_request(std::string const& public_key, About const& about, agents::Found const& found)
{
    return json {
        { "client_name", "Quenderly for Mac" },
        { "computer_request",
            {
                { "app_version", utf8::lossy(about.app_version) },
                { "harnesses", inventory(found.harnesses, {}, WithPaths::No) },
                { "name", utf8::lossy(about.name) },
                { "os", utf8::lossy(about.os) },
                { "public_key", public_key },
            } },
    };
}

std::string mark_script(url::URL const& url, std::optional<std::string> const& code)
{
    // Dumping as JSON adds quotes and escapes, so the text stays one string literal in the script:
    // a code of A"B goes in as "A\"B".
    auto origin = compact(json(utf8::lossy(url.origin().serialize())));
    auto call = code ? fmt::format("setAttribute('{}', {})", attribute, compact(json(utf8::lossy(*code))))
                     : fmt::format("removeAttribute('{}')", attribute);
    return fmt::format("if (location.origin === {}) document.documentElement.{}", origin, call);
}

void mark(framework::Webview const& webview, url::URL const& url, std::optional<std::string> const& code)
{
    (void)webview.eval(mark_script(url, code));
}

bool carries_key(std::vector<framework::Cookie> const& cookies, std::string_view host, std::string_view public_key)
{
    for (auto const& cookie : cookies) {
        // A domain with a leading "." came from a Domain attribute. One that names the Vantrel's
        // own host only the Vantrel (or a site under it) could set; a parent domain any sibling
        // site could have set.
        std::string_view domain = cookie.domain;
        if (domain.starts_with('.'))
            domain.remove_prefix(1);
        if (!same_host(domain, host))
            continue;
        if (names_key(cookie.value, public_key))
            return true;
    }
    return false;
}

std::string shown_answer(json answer)
{
    // Without the contains test, operator[] would add a device_code to an answer that had none.
    if (answer.is_object() && answer.contains("device_code"))
        answer["device_code"] = "…";
    auto text = compact(answer);
    if (text.size() <= shown_cap)
        return text;
    // text[cut] is the first byte dropped. If a two-byte character fills bytes 299 and 300, cut
    // steps back to 299 and the whole character goes.
    auto cut = shown_cap;
    // Never end inside a character: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text;
}

} // namespace quenderly::computer
