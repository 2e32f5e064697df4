// The pieces of linking this Mac to a Vantrel: how the Mac describes itself, the link request,
// the HTTP call through curl, the user code on the dashboard page, and whether the dashboard's
// session was signed in with this Mac's device key.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "common/result.h"
#include "framework/window.h"
#include "url/url.h"

namespace quenderly::framework {
class App;
}

namespace quenderly::computer {

// This Mac as the Vantrel sees it. Made anew for every visit.
struct About {
    std::string name;
    std::string os;
    std::string app_version;

    // The computer's pretty name or host name ("Mac" without one), the system's pretty name
    // ("Linux" without one) and the program's version. Reads files only. Any thread.
    static About of_this_mac(framework::App const& app);
};

// The link request body: the client name and the computer request, with every agent tool of the
// table as not connected. Keys sorted at every level.
nlohmann::json computer_request(std::string const& public_key, About const& about, agents::Found const& found);

// The largest answer post accepts.
inline constexpr std::size_t answer_cap = 1024 * 1024;

// POSTs body as compact JSON to url with /usr/bin/curl (30 s at most, no redirects, ~/.curlrc
// ignored) and parses the answer, whatever its status. Errors: the system's text, curl's own
// message, "the answer is too large" (over answer_cap) or "the answer isn't JSON". When stop (a
// descriptor) becomes readable, curl is killed and the call fails with ErrorCode::Refused.
// Blocks the calling thread; never the main thread.
Result<nlohmann::json> post(url::URL const& url, nlohmann::json const& body, int stop = -1);

// Shows code on the Vantrel's page in webview (or takes it away when none), only while the page
// is still of url's origin. Failures are ignored. Any thread.
void mark(framework::Webview const& webview, url::URL const& url, std::optional<std::string> const& code);

// The script mark evaluates.
std::string mark_script(url::URL const& url, std::optional<std::string> const& code);

// Whether a session cookie names this device's public key: a cookie set by host itself (not one
// of a parent domain, which any site under it could set) whose value is Base64url JSON, then a
// ".", with "dk" equal to public_key. The cookie's name is not looked at.
bool carries_key(std::vector<framework::Cookie> const& cookies, std::string_view host, std::string_view public_key);

// How the "couldn't ask" diagnostic shows an answer: compact, the device code (a bearer secret)
// replaced by "…", cut at 300 bytes.
std::string shown_answer(nlohmann::json answer);

} // namespace quenderly::computer
