// The server's HTML pages. Every text that comes from a request or the database is escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenderly::server::pages {

struct Frame {
    std::string workspace; // the label
    std::string host;      // the public host
};

std::string escape(std::string_view text);

// `next` is where a successful sign-in goes; `error` is shown above the form when not empty.
std::string login(Frame const& frame, std::string_view next, std::string_view name, std::string_view error);

struct DesktopRequest {
    std::string_view challenge;
    std::string_view state;
    std::string_view port;
};
std::string desktop_sign_in(Frame const& frame, std::string_view user, DesktopRequest request, std::string_view switch_user_href);

// Whether the session came from the desktop app's sign-in with its device key.
enum class DesktopSession { No, Yes };
std::string dashboard(Frame const& frame, std::string_view user, DesktopSession desktop_session);

// The embedded style sheet and script: content and type, or none for an unknown name.
struct Asset {
    std::string_view content;
    std::string_view type;
};
std::optional<Asset> asset(std::string_view name);

} // namespace quenderly::server::pages
