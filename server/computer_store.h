// What the Vantrel keeps of its linked computers beyond the link itself: the state each computer
// last reported, when it was last heard from, and the runs started on it from the dashboard with
// their events. Tables in the server's database (Store::database()); one ComputerStore per thread.
// Times are Unix milliseconds from the caller's clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

struct sqlite3;

namespace quenderly::server {

// A linked computer as the connection and the dashboard's actions need it.
struct LinkedComputer {
    std::string id;
    std::string public_key;
    std::optional<std::int64_t> linked_by; // the user's id
    // The Vantrel's settings for it
    std::string access;
    bool terminal_sessions = true;
    std::string harnesses_json; // [{"harness": id, "connected": bool}, ...]
};

// What a computer last said of itself.
struct Reported {
    std::string computer_id;
    std::string state_json; // the "state" message as kept: an object, "{}" before the first
    std::int64_t last_seen = 0;
};

struct Run {
    std::string id;
    std::string computer_id;
    std::optional<std::int64_t> requested_by;
    std::string engine;
    std::string folder; // as asked ("~", "~/…", absolute)
    std::string prompt;
    std::optional<std::string> chat_mode;
    // "sent", then "refused" or "running", then the computer's end: "completed", "failed", "aborted"
    std::string status = "sent";
    std::optional<std::string> error;
    std::optional<std::string> session_id;
    std::optional<std::string> started_in; // the canonical folder the agent runs in
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t events = 0;  // kept
    std::int64_t dropped = 0; // beyond the cap, not kept
};

struct RunEvent {
    std::int64_t seq = 0; // 1, 2, … in the order received
    std::string event_json;
};

class ComputerStore {
public:
    // Makes the tables when missing; the computers table must exist already.
    static Result<void> prepare(sqlite3* db);

    explicit ComputerStore(sqlite3* db);

    Result<std::optional<LinkedComputer>> computer(std::string_view id);
    // The user's settings for the computer; the caller has checked them.
    Result<void> set_settings(std::string_view id, std::string_view access, bool terminal_sessions, std::string_view harnesses_json);
    // Removes the computer with everything kept of it; false when there was none.
    Result<bool> remove(std::string_view id);

    Result<void> seen(std::string_view computer_id, std::int64_t now);
    Result<void> report(std::string_view computer_id, std::string_view state_json, std::int64_t now);
    Result<std::vector<Reported>> reported();

    Result<void> add_run(Run const& run);
    Result<std::optional<Run>> run(std::string_view computer_id, std::string_view run_id);
    // The computer's word on one of its runs. Runs of other computers, and steps out of order
    // (a start after the end, say), change nothing.
    Result<void> refused(std::string_view computer_id, std::string_view run_id, std::string_view error, std::int64_t now);
    Result<void> started(std::string_view computer_id, std::string_view run_id, std::optional<std::string> session_id,
        std::optional<std::string> folder, std::int64_t now);
    Result<void> add_event(std::string_view computer_id, std::string_view run_id, std::string_view event_json, std::int64_t now);
    Result<void> ended(std::string_view computer_id, std::string_view run_id, std::string_view status, std::int64_t now);
    Result<std::vector<RunEvent>> events(std::string_view run_id, std::int64_t after);

private:
    sqlite3* m_db;
};

} // namespace quenderly::server
