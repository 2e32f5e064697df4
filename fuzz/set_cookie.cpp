// Set-Cookie values the chat's Vantrel sends through the pass-through. The input's lines are
// answer headers ("set-cookie" unless a line says "name: value"). Every cookie the pass-through
// keeps is for the Vantrel's own host (host-only, or that host and its subdomains), has an
// absolute path, and holds no control characters but tabs; every cookie date read prints back
// to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "url/url.h"
#include "vantrel/cookie.h"
#include "vantrel/vantrel.h"

namespace {

using namespace quenderly;

constexpr std::int64_t latest_time = 253402300799;

[[noreturn]] void fault(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Bytes 32 to 126 and tab: all a kept cookie may hold.
bool is_visible(std::string_view text)
{
    for (char c : text) {
        if ((c < 32 || c > 126) && c != '\t')
            return false;
    }
    return true;
}

url::URL const& target()
{
    static url::URL const parsed = *url::parse("https://web.acme.quenderly.space:8443/api/chat/page?x=1");
    return parsed;
}

void check_date(std::string_view text)
{
    auto const time = vantrel::parse_cookie_date(text);
    if (!time)
        return;
    if (*time < -11644473600)
        fault("a cookie date before 1601: \"" + std::string(text) + "\"");
    if (*time > latest_time)
        return;
    auto const seconds = static_cast<std::time_t>(*time);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char printed[64];
    std::strftime(printed, sizeof printed, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (vantrel::parse_cookie_date(printed) != time)
        fault("the cookie date of \"" + std::string(text) + "\" does not read back from \"" + printed + "\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    net::Headers headers;
    while (!input.empty()) {
        auto const end = input.find('\n');
        auto const line = input.substr(0, end);
        auto const colon = line.find(": ");
        if (colon != std::string_view::npos && colon > 0 && line.substr(0, colon).find_first_of(" =;") == std::string_view::npos)
            headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        else
            headers.emplace_back("set-cookie", line);
        check_date(line);
        if (auto const parsed = vantrel::parse_set_cookie(line, 1700000000); parsed && parsed->expires && *parsed->expires > latest_time)
            fault("a cookie expires past the latest time: \"" + std::string(line) + "\"");
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    auto const host = target().serialized_host();
    for (auto const& cookie : vantrel::sent_cookies(target(), headers)) {
        if (cookie.domain != host && cookie.domain != "." + host)
            fault("kept a cookie for \"" + cookie.domain + "\"");
        if (!cookie.path.starts_with('/'))
            fault("kept a cookie with the path \"" + cookie.path + "\"");
        if (cookie.name.empty() || !is_visible(cookie.name) || !is_visible(cookie.value) || !is_visible(cookie.path))
            fault("kept a cookie with a control character: " + cookie.name + "=" + cookie.value);
    }
    return 0;
}
