// The server's SQLite database: users, sessions, one-time sign-in codes, pending computer links
// and linked computers. One Store per thread; every statement is prepared with bound values.
// Times are Unix milliseconds from the caller's clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

struct sqlite3;

namespace quenderly::server {

struct User {
    std::int64_t id = 0;
    std::string name;
    std::string password_hash;
};

struct SessionRow {
    std::string id;
    std::int64_t user_id = 0;
    std::int64_t expires_at = 0;
};

struct SignInCode {
    std::int64_t user_id = 0;
    std::string challenge;
    std::int64_t expires_at = 0;
};

enum class LinkStatus { Pending, Approved, Denied };

struct DeviceRequest {
    std::string device_code_hash;
    std::string user_code;
    std::string public_key;
    std::string name;
    std::string os;
    std::string app_version;
    std::string harnesses_json; // [{"harness": id, "installed": bool}, ...] as the computer sent it
    std::int64_t interval_seconds = 5;
    std::int64_t expires_at = 0;
    std::optional<std::int64_t> last_poll_at;
    LinkStatus status = LinkStatus::Pending;
    std::optional<std::int64_t> decided_by;
    std::string client; // who asked, as Request::client
};

// Computer-link requests that have not expired yet.
struct LiveRequests {
    std::size_t all = 0;
    std::size_t of_client = 0;
};

struct Computer {
    std::string id;
    std::string name;
    std::string os;
    std::string app_version;
    std::string access;
    bool terminal_sessions = true;
    std::string harnesses_json; // [{"harness": id, "connected": bool}, ...]
    std::string linked_by;      // the user's name
    std::int64_t linked_at = 0;
};

class Store {
public:
    // Opens (and on first use creates) the database file.
    static Result<Store> open(std::filesystem::path const& file);

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    // Refused when the name is taken.
    Result<void> add_user(std::string_view name, std::string_view password_hash, std::int64_t now);
    Result<std::optional<User>> user_by_name(std::string_view name);
    Result<std::optional<User>> user_by_id(std::int64_t id);

    Result<void> add_session(SessionRow const& session, std::optional<std::string> const& device_key, std::int64_t now);
    Result<std::optional<SessionRow>> session(std::string_view id);
    Result<void> remove_session(std::string_view id);
    // Moves the session's end; the caller hands out a cookie with the same claims and the new end.
    Result<void> renew_session(std::string_view id, std::int64_t expires_at);

    Result<void> add_sign_in_code(std::string_view code_hash, SignInCode const& code, std::int64_t now);
    // Removes the code and gives what it was for: a code works once, whatever happens next.
    Result<std::optional<SignInCode>> take_sign_in_code(std::string_view code_hash);

    // Refused when the user code is taken (the caller draws another). Removes requests that
    // expired a while ago.
    Result<void> add_device_request(DeviceRequest const& request, std::int64_t now);
    Result<LiveRequests> live_device_requests(std::string_view client, std::int64_t now);
    Result<std::optional<DeviceRequest>> device_request_by_code(std::string_view device_code_hash);
    Result<std::optional<DeviceRequest>> device_request_by_user_code(std::string_view user_code);
    Result<void> record_poll(std::string_view device_code_hash, std::int64_t now, std::int64_t interval_seconds);
    Result<void> decide(std::string_view device_code_hash, LinkStatus status, std::int64_t user_id);
    // Whether a computer with this device key is linked, by someone other than the user.
    Result<bool> linked_to_another_user(std::string_view public_key, std::optional<std::int64_t> user_id);
    // Stores the computer and ends the request, in one step. A computer belongs to the user who
    // linked it: linked again by that user it keeps its id; approved by another, Refused.
    Result<Computer> link(DeviceRequest const& request, Computer computer);

    Result<std::vector<Computer>> computers();

    // The open database, for the tables that live in their own files (computer_store.h). Valid
    // as long as the Store; the Store's thread only.
    sqlite3* database() const;

private:
    explicit Store(sqlite3* db);
    struct Db;
    std::unique_ptr<Db> m_db;
};

} // namespace quenderly::server
