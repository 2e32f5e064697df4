// The command access table: which webview, window and page origin may call which page
// command. Fixed at build time from app_config/capabilities; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quenderly::framework::context {

// Local: the calling page is on the app origin or on a scheme the program registered
// ("quenderly-chat"). Remote: any other page, matched by its URL.
enum class Origin { Local, Remote };

struct Caller {
    Origin origin { Origin::Remote };
    std::string_view url;            // the calling webview's current page (read for Remote)
    std::string_view window_label;   // the window that holds the webview
    std::string_view webview_label;
};

// The access decision for one page command. Commands outside the table are refused.
bool allows(std::string_view command, Caller const& caller);

// The sentence a refused call is rejected with; it names the command.
std::string refusal(std::string_view command);

} // namespace quenderly::framework::context
