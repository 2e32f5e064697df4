// The navigation policy: what a URL is to the shell and where a navigation goes. Pure functions
// with no state; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "url/url.h"

namespace quenderly::policy {

// Load the URL in the shell window.
struct Stay {};
// A dashboard asked for its own sign-in page; the desktop sign-in takes over for this Vantrel.
struct Login {
    url::URL origin_root;
};
// Open the URL in the system browser and keep the window where it is.
struct Browser {};

using Destination = std::variant<Stay, Login, Browser>;

// Where a Vantrel's chat opens: in the local chat view or on the dashboard itself.
enum class ChatSurface { Local, Dashboard };

// An https URL whose host is "web.", one label and one of the service domains.
bool is_dashboard(url::URL const& url);

// A URL on the app origin: the app scheme with host "localhost". Port and path do not matter.
bool is_bundled(url::URL const& url);

// Scheme, host and non-default port followed by "/". Fails, with the parser's error text, for
// URLs whose origin is opaque.
Result<url::URL> origin_root(url::URL const& url);

Destination destination(url::URL const& url);

// Turns what the user typed into a dashboard's origin root. On refusal Error.detail is the
// sentence to show the user, unchanged.
Result<url::URL> parse_address(std::string_view typed);

// The start screen ("index.html" on the app origin) with the given, already encoded, query.
url::URL start_screen_url(std::string_view query);

// Decides from the Vantrel's answer to the chat page's first "/api/chat/page" request.
ChatSurface chat_surface(std::uint16_t status, std::string_view body);

} // namespace quenderly::policy
