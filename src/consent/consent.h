// Questions to the user and notices of the agents' runs: the native alert that worker threads
// ask through, the question before the agents' access to this Mac widens, and the run starts
// read out of requests to the computer service.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/alert.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "framework/window.h"
#include "url/url.h"

namespace quenderly::consent {

// Who asks for a widening: the user in this Mac's chat, or the Vantrel.
enum class AskedBy { User, Vantrel };
// Where a run was started: from this Mac's chat, or from another device through the Vantrel.
enum class StartedFrom { ThisMac, AnotherDevice };
// Whether the main window has the focus.
enum class MainWindow { NotFocused, Focused };

struct Run {
    std::string engine;  // the harness id
    std::string session_id;
    std::string folder;  // canonical: no symbolic link, "." or ".." left
    std::optional<std::string> chat_mode;
};

// A run start the shell refuses itself, answered as the computer service answers.
struct ErrorAnswer {
    int status { 0 };
    std::string error;

    // {"body": {"error": error}, "status": status}
    nlohmann::json to_json() const;
};

struct NotARunStart { };

using RunRequest = std::variant<NotARunStart, ErrorAnswer, Run>;

// Widenings a Vantrel asked for and the user refused: that Vantrel is not heard again for a
// minute, twice as long after each further refusal, until the user changes the level in the chat.
// Any thread.
class Refusals {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // Whether a widening the Vantrel asks for may be put to the user at now.
    bool may_ask(std::string const& vantrel, Instant now) const;
    void refused(std::string const& vantrel, Instant now);
    void chosen(std::string const& vantrel);

private:
    struct Quiet {
        int refusals { 0 };
        Instant until;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Quiet> m_quiet;
};

// The runs announced so far, so that a chat session's later runs are announced only while the
// main window is not focused, and the Vantrels' refused widenings. Registered once at set-up;
// memory only.
class Consent {
public:
    // Records the run and says whether to announce it: always the first time for this Vantrel,
    // engine and session, afterwards only when the main window is not focused. Any thread.
    bool tells(std::string const& vantrel, Run const& run, MainWindow main_window);

    Refusals& refusals() { return m_refusals; }

private:
    std::mutex m_told_mutex;
    std::set<std::tuple<std::string, std::string, std::string>> m_told;
    Refusals m_refusals;
};

// Shows alert on the main thread, over parent when given, and blocks until the user answers:
// the index of the chosen button, or none when the alert could not be shown or ended without a
// button (closed, or the event loop ended). Never on the main thread, which would wait for itself.
std::optional<std::size_t> dialog(framework::App const& app, std::optional<framework::Window> const& parent,
    framework::alerts::Alert alert);

// Asks before the agents' access widens by change (members access, terminal_sessions,
// harnesses), over the window "main", shown first when it is hidden or minimised. True only
// when the user chose the first button. A Vantrel that is quiet after a refusal (Refusals) is
// refused without a question. Not on the main thread.
bool allows(framework::App const& app, url::URL const& vantrel, std::string_view current_access, nlohmann::json const& change,
    AskedBy asked_by);

// The question's title, message and two buttons (allow, keep). asking_host: the Vantrel's host
// when the Vantrel asks; none for a choice in this Mac's chat.
framework::alerts::Alert widening(std::optional<std::string> const& asking_host, std::string_view current_access,
    nlohmann::json const& change);

// Whether the requested access level ranks above the current one ("off" < "local" < "anywhere";
// any other text ranks with "off").
bool widens(std::string_view current_access, std::string_view requested_access);

// Reads a request to the computer service ({engine, method, path, body}): a run start with its
// folder resolved against home and the file system, an error answer for a folder that is no
// absolute or "~" path (400) or no directory (404), or not a run start.
RunRequest run_of(nlohmann::json const& request, std::string const& home);

// The path with "." and ".." resolved by text alone.
std::string lexical(std::string_view path);

// HOME of the program's own environment, "/" when it is not set.
std::string home_folder();

// Announces a started run with a desktop notification, when Consent::tells says so for a run
// from this Mac (always for one from another device). Never waits for the main thread: the
// notification is shown from a posted task, and a failure to show it is ignored. Any thread.
void started(framework::App const& app, url::URL const& vantrel, Run const& run, StartedFrom from, MainWindow main_window);

// The notification's title and body. host: the Vantrel's host.
framework::notifications::Notification notice(Run const& run, StartedFrom from, std::string_view host, std::string_view home);

// The agent's display name, or the id itself when it is no agent of the table.
std::string agent_name(std::string_view harness_id);

} // namespace quenderly::consent
