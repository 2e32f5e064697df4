// The shell on the headless backend with "main" on a Vantrel dashboard and the local chat made
// over it, plus what the chat tests read back.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "here/here.h"
#include "here/stack.h"
#include "shell_fixture.h"

namespace quenderly::testing {

inline constexpr char dashboard[] = "https://web.acme.quenderly.com/";
inline constexpr char other_dashboard[] = "https://web.other.quenderly.com/";
inline constexpr char chat_url[] = "quenderly-chat://localhost/agents/chat";
inline constexpr char show_script[] = "window.dispatchEvent(new Event('quenderly:show'))";

class ChatTest : public ShellTest {
protected:
    // Started, with the chat's showings waiting at most show_wait.
    void start_chat(std::chrono::milliseconds show_wait = std::chrono::seconds(15));
    // "main" loads url to the end.
    void load_main(std::string const& url);
    // The chat page loads to the end.
    void load_chat_page();

    here::Chat chat();
    here::detail::Stack::Place place();
    void decide(policy::ChatSurface surface);

    tl::expected<nlohmann::json, std::string> invoke(std::string const& label, std::string const& command,
        nlohmann::json const& args = nlohmann::json::object());
    // Shows with a link whose query is query (none: without a link).
    tl::expected<nlohmann::json, std::string> show(std::optional<std::string> query);
    // The chat page reports the generation it drew.
    void report_ready();

    // The chat view is in front and fully opaque, all fades over.
    bool in_front();
    // The chat view is behind and transparent, all fades over.
    bool behind();
};

} // namespace quenderly::testing
