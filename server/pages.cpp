/*
 * Builds the server's HTML pages as strings and hands out the style sheet and script they link to.
 * Each page is a single fmt::format call that begins with head and brand and then fills its own
 * body. Placeholders are filled by position, so the arguments must keep the order of the template.
 * Plain text passes through escape once on its way in, while the results of head, brand and hidden
 * are finished markup and go in as they are.
 */
#include "server/pages.h"

#include <fmt/format.h>

#include "server/assets.h"

namespace quenderly::server::pages {

namespace {

// Takes the title as plain text and escapes it here; a caller that escaped it first would turn "&"
// into "&amp;amp;". The result stops after the closing head tag, so the page must open its own
// body.
std::string head(std::string_view title)
{
    return fmt::format("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>{}</title><link rel=\"stylesheet\" href=\"/assets/vantrel.css\"></head>",
        escape(title));
}

std::string brand(Frame const& frame)
{
    return fmt::format("<div class=\"brand\"><span class=\"mark\" aria-hidden=\"true\"></span>"
                       "<div><strong>{}</strong><span>{}</span></div></div>",
        escape(frame.workspace), escape(frame.host));
}

// The value stands between double quotes, so escaping is what keeps it whole: a"b is written as
// a&quot;b and the browser posts back a"b.
std::string hidden(std::string_view name, std::string_view value)
{
    return fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", escape(name), escape(value));
}

} // namespace

// Makes text fit for element content and for quoted attribute values; it is not enough inside a
// script or an unquoted attribute. The input is read once and the output never again, so "<"
// becomes "&lt;" and not "&amp;lt;". A second call on the result would escape it again. Other
// bytes, UTF-8 sequences included, pass unchanged.
std::string escape(std::string_view text)
{
    std::string out;
    // Only a starting size: each replaced character makes the result longer, and the string then
    // grows by itself.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // The numeric form is also known to HTML 4, which does not define &apos;.
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string login(Frame const& frame, std::string_view next, std::string_view name, std::string_view error)
{
    // An empty error leaves its paragraph out altogether. The name, when given, is filled in again
    // and the focus moves to the password; with an empty name the focus is on the name field.
    // Exactly one of the two fields gets autofocus. The password field is never filled in.
    return fmt::format("{}<body class=\"centered\"><main class=\"card\">{}"
                       "<h1>Sign in</h1><p class=\"lede\">Sign in to your team's Vantrel.</p>{}"
                       "<form class=\"stack\" method=\"post\" action=\"/login\">{}"
                       "<label>Name<input name=\"name\" autocomplete=\"username\" required value=\"{}\"{}></label>"
                       "<label>Password<input name=\"password\" type=\"password\" autocomplete=\"current-password\" required{}></label>"
                       "<button type=\"submit\" class=\"primary\">Sign in</button></form></main></body></html>",
        head(fmt::format("Sign in · {}", frame.workspace)), brand(frame),
        error.empty() ? std::string() : fmt::format("<p class=\"error\" role=\"alert\">{}</p>", escape(error)),
        hidden("next", next), escape(name), name.empty() ? " autofocus" : "", name.empty() ? "" : " autofocus");
}

std::string desktop_sign_in(Frame const& frame, std::string_view user, DesktopRequest request, std::string_view switch_user_href)
{
    // The three values of the request travel through the page as hidden fields and come back with
    // the post to /desktop/sign-in. The user appears twice in the template and so twice in the
    // arguments. The link is escaped as well: an "&" in its query is written as "&amp;", which the
    // browser reads back as "&".
    return fmt::format("{}<body class=\"centered\"><main class=\"card\">{}"
                       "<h1>Sign in to the Quenderly app</h1>"
                       "<p class=\"lede\">The Quenderly app on this computer asks to sign in to {} as <strong>{}</strong>.</p>"
                       "<form class=\"stack\" method=\"post\" action=\"/desktop/sign-in\">{}{}{}"
                       "<button type=\"submit\" class=\"primary\" autofocus>Open the Quenderly app</button></form>"
                       "<p class=\"hint\">Continue only if you started signing in from the app yourself.</p>"
                       "<p class=\"hint\">Not {}? <a href=\"{}\">Sign in as someone else</a></p>"
                       "</main></body></html>",
        head("Sign in to the Quenderly app"), brand(frame), escape(frame.workspace), escape(user),
        hidden("challenge", request.challenge), hidden("state", request.state), hidden("port", request.port), escape(user),
        escape(switch_user_href));
}

// Returns a frame without data: the list of computers, the agent choices and the status lines are
// empty, and several sections start with the hidden attribute. Only the workspace, the host, the
// user and the desktop badge differ between calls. The elements carry ids to be found by, so
// renaming one here means changing each place that looks it up.
std::string dashboard(Frame const& frame, std::string_view user, DesktopSession desktop_session)
{
    // Remove sits inside the settings form and needs its type="button", since a button without a
    // type submits its form. Signing out is a post, so merely following or preloading a link does
    // not end the session. A module script runs after the document is parsed, so the elements
    // exist by then. A literal brace added to this text must be doubled for fmt.
    return fmt::format(
        "{}<body class=\"dashboard\"><header class=\"topbar\">{}"
        "<div class=\"account\"><span>Signed in as <strong id=\"user\">{}</strong></span>{}"
        "<form method=\"post\" action=\"/logout\"><button type=\"submit\">Sign out</button></form></div></header>"
        "<main class=\"content\">"
        "<section id=\"link-request\" class=\"panel attention\" hidden>"
        "<h2>Link a computer</h2><p class=\"lede\">The Quenderly app asks to link its computer to {}. "
        "Approve only if the app shows the same code.</p>"
        "<p class=\"user-code\" id=\"link-code\"></p>"
        "<div class=\"actions\"><button id=\"approve\" class=\"primary\">Approve</button><button id=\"deny\">Deny</button></div>"
        "<p id=\"link-status\" class=\"status\" role=\"status\"></p></section>"
        "<section id=\"local-chat\" class=\"panel\" hidden>"
        "<h2>Chat</h2><p class=\"lede\">Talk to your agents in the app's own chat.</p>"
        "<div class=\"actions\"><button id=\"show-chat\" class=\"primary\">Open chat</button>"
        "<button id=\"hide-chat\">Hide chat</button></div>"
        "<p id=\"chat-status\" class=\"status\" role=\"status\"></p></section>"
        "<section class=\"panel\"><h2>Computers</h2><p class=\"lede\">Computers linked to {}, where its agents work.</p>"
        "<ul id=\"computers\" class=\"computers\"></ul>"
        "<p id=\"computers-empty\" class=\"empty\" hidden>No computer is linked yet. "
        "Open this Vantrel in the Quenderly app to link your computer.</p>"
        "<p id=\"computers-error\" class=\"error\" hidden></p></section>"
        "<section id=\"computer\" class=\"panel\" hidden>"
        "<h2 id=\"computer-name\"></h2>"
        "<p class=\"lede\"><span id=\"computer-online\" class=\"badge\"></span> <span id=\"computer-last-seen\"></span></p>"
        "<p id=\"computer-state\" class=\"details\"></p>"
        "<h3>Settings</h3><form id=\"settings\" class=\"stack\">"
        "<label>Agents take work<select id=\"settings-access\"><option value=\"off\">Off</option>"
        "<option value=\"local\">Only on that computer</option><option value=\"anywhere\">From anywhere</option></select></label>"
        "<label class=\"check\"><input type=\"checkbox\" id=\"settings-terminal\"> Show the sessions started in Terminal</label>"
        "<fieldset id=\"settings-agents\"><legend>Agents that take messages</legend></fieldset>"
        "<div class=\"actions\"><button type=\"submit\" id=\"settings-save\" class=\"primary\">Save settings</button>"
        "<button type=\"button\" id=\"computer-remove\">Remove</button></div>"
        "<p id=\"settings-status\" class=\"status\" role=\"status\"></p></form>"
        "<h3>Run an agent</h3><form id=\"run\" class=\"stack\">"
        "<label>Agent<select id=\"run-agent\"></select></label>"
        "<label>Folder<input id=\"run-folder\" value=\"~\" required></label>"
        "<label>Prompt<textarea id=\"run-prompt\" rows=\"3\" required></textarea></label>"
        "<label>Mode<select id=\"run-mode\"><option value=\"\">The agent's own settings</option>"
        "<option value=\"edit\">Auto-edit</option><option value=\"plan\">Plan</option>"
        "<option value=\"full\">Full access</option></select></label>"
        "<p class=\"hint\">Nobody can be asked from here: whatever the agent would ask about is refused.</p>"
        "<div class=\"actions\"><button type=\"submit\" id=\"run-start\" class=\"primary\">Run</button></div>"
        "<p id=\"run-status\" class=\"status\" role=\"status\"></p>"
        "<pre id=\"run-transcript\" class=\"transcript\"></pre></form></section>"
        "</main><script type=\"module\" src=\"/assets/dashboard.js\"></script></body></html>",
        head(frame.workspace), brand(frame), escape(user),
        desktop_session == DesktopSession::Yes ? "<span class=\"badge\" id=\"desktop-session\">Desktop app</span>" : "",
        escape(frame.workspace), escape(frame.workspace));
}

// Expects the bare file name, without the "/assets/" that head and dashboard put before it in
// their links; a renamed asset has to change in both places. The result holds views of the
// embedded content, not copies.
std::optional<Asset> asset(std::string_view name)
{
    if (name == "vantrel.css")
        return Asset { assets::stylesheet, "text/css; charset=utf-8" };
    // Browsers refuse to run a module script that is not served with a JavaScript type.
    if (name == "dashboard.js")
        return Asset { assets::dashboard_script, "text/javascript; charset=utf-8" };
    return std::nullopt;
}

} // namespace quenderly::server::pages
