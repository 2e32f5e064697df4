/*
 * Keeps users, sessions, sign-in codes, computer-link requests and linked computers in one SQLite
 * database. Store::open prepares the connection and brings the tables up to date; later calls
 * prepare a statement, bind values and return a Result, in which an empty optional means that no
 * row matched. A link request goes from add_device_request through record_poll and decide to link,
 * which turns it into a computer and deletes it. The time comes from the caller, in the unit of
 * the table's expires_at. The connection is opened without SQLite's own mutex, so two threads must
 * not use one Store at once.
 */
#include "server/store.h"

#include <utility>

#include <sqlite3.h>

#include "common/verify.h"
#include "server/sqlite.h"

namespace quenderly::server {

namespace {

// Run as a whole at each open. SQLite keeps the foreign_keys switch per connection, so it has to
// be set each time; without it the ON DELETE rules do nothing. With them, deleting a user also
// deletes the user's sessions, codes and the link requests they decided, while the computers they
// linked stay with linked_by set to NULL.
constexpr char const* schema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    device_key TEXT,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sign_in_codes (
    code_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    challenge TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS device_requests (
    device_code_hash TEXT PRIMARY KEY,
    user_code TEXT NOT NULL UNIQUE,
    public_key TEXT NOT NULL,
    name TEXT NOT NULL,
    os TEXT NOT NULL,
    app_version TEXT NOT NULL,
    harnesses TEXT NOT NULL,
    interval_seconds INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    last_poll_at INTEGER,
    status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'denied')),
    decided_by INTEGER REFERENCES users(id) ON DELETE CASCADE,
    client TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS device_requests_by_expiry ON device_requests (expires_at);
CREATE INDEX IF NOT EXISTS device_requests_by_client ON device_requests (client, expires_at);
CREATE TABLE IF NOT EXISTS computers (
    id TEXT PRIMARY KEY,
    public_key TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    os TEXT NOT NULL,
    app_version TEXT NOT NULL,
    access TEXT NOT NULL,
    terminal_sessions INTEGER NOT NULL,
    harnesses TEXT NOT NULL,
    linked_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
    linked_at INTEGER NOT NULL
);
)sql";

// Expired device requests stay a little, so that a poll that comes late hears "expired_token"
// (the app then asks again) rather than "invalid_grant" (it gives up).
constexpr std::int64_t expired_request_kept_ms = 2LL * 60 * 1000;

// Raised whenever a table changes in a way that CREATE TABLE IF NOT EXISTS cannot apply.
constexpr int schema_version = 1;

// These words must match the CHECK list of device_requests.status and the ones status_from reads,
// or writing a status fails.
std::string_view status_text(LinkStatus status)
{
    switch (status) {
    case LinkStatus::Pending:
        return "pending";
    case LinkStatus::Approved:
        return "approved";
    case LinkStatus::Denied:
        return "denied";
    }
    return "pending";
}

LinkStatus status_from(std::string_view text)
{
    if (text == "approved")
        return LinkStatus::Approved;
    if (text == "denied")
        return LinkStatus::Denied;
    return LinkStatus::Pending;
}

// read_device_request reads these by position, so the order here and the indexes 0 to 12 there
// have to change together. created_at is not read back.
constexpr char const* device_request_columns = "device_code_hash, user_code, public_key, name, os, app_version, harnesses, "
                                               "interval_seconds, expires_at, last_poll_at, status, decided_by, client";

// Needs a statement that stands on a row and selects device_request_columns. The last poll and the
// deciding user are NULL until they happen, hence optional_number.
DeviceRequest read_device_request(Statement const& row)
{
    return DeviceRequest {
        row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5), row.text(6),
        row.number(7), row.number(8), row.optional_number(9), status_from(row.text(10)), row.optional_number(11),
        row.text(12),
    };
}

} // namespace

// Owns the connection. sqlite3_close_v2 accepts null, and when a statement is still open it puts
// off the real close until that one is finalised.
struct Store::Db {
    sqlite3* handle { nullptr };
    ~Db() { sqlite3_close_v2(handle); }

    Result<Statement> prepare(std::string_view sql) { return Statement::prepare(handle, sql); }

    // Runs a text of several statements in turn and stops at the first error. It binds no values,
    // so it is used here for fixed SQL.
    Result<void> exec(char const* sql)
    {
        if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return db_failure(handle, "could not run a statement");
        return {};
    }
};

// Takes over the connection, which is closed when the Store goes, even if opening it failed.
Store::Store(sqlite3* db)
    : m_db(std::make_unique<Db>())
{
    m_db->handle = db;
}

// Lends the connection for statements outside this class; the Store still owns it, so the caller
// must not close it.
sqlite3* Store::database() const
{
    return m_db->handle;
}

// Defined here because Db is complete only in this file, and the unique_ptr needs that to delete
// it. A Store that was moved from has no Db and can just be assigned to or destroyed.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Result<Store> Store::open(std::filesystem::path const& file)
{
    sqlite3* db = nullptr;
    int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before the result is looked at: SQLite usually hands out a handle even when opening
    // fails, and that one must be closed too. It is null when memory ran out, which the message
    // below allows for.
    Store store(db);
    if (opened != SQLITE_OK)
        return fail(ErrorCode::Io, "could not open " + file.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
    // add-user may write while a server runs: wait for the other's lock instead of failing.
    sqlite3_busy_timeout(db, 5000);
    // In WAL mode readers and a writer don't block each other. The busy timeout is set first
    // because this switch may itself have to wait for a lock.
    if (auto wal = store.m_db->exec("PRAGMA journal_mode = WAL;"); !wal)
        return tl::unexpected(wal.error());
    // A new file has user_version 0, so it takes the path of an old database; the DROP then finds
    // no table and does nothing.
    auto version = store.m_db->prepare("PRAGMA user_version");
    if (!version)
        return tl::unexpected(version.error());
    auto has_version = version->step();
    if (!has_version)
        return tl::unexpected(has_version.error());
    // Pending computer links last minutes: older databases lose theirs rather than migrate them.
    if (*has_version && version->number(0) < 1) {
        if (auto dropped = store.m_db->exec("DROP TABLE IF EXISTS device_requests;"); !dropped)
            return tl::unexpected(dropped.error());
    }
    // After the drop, so that device_requests is made again with its present columns. CREATE TABLE
    // IF NOT EXISTS leaves the other tables' rows alone.
    if (auto made = store.m_db->exec(schema); !made)
        return tl::unexpected(made.error());
    if (auto versioned = store.m_db->exec(("PRAGMA user_version = " + std::to_string(schema_version)).c_str()); !versioned)
        return tl::unexpected(versioned.error());
    return store;
}

// Leans on the UNIQUE name instead of looking first, so of two processes adding the same name at
// once one is refused.
Result<void> Store::add_user(std::string_view name, std::string_view password_hash, std::int64_t now)
{
    auto insert = m_db->prepare("INSERT INTO users (name, password_hash, created_at) VALUES (?, ?, ?)");
    if (!insert)
        return tl::unexpected(insert.error());
    auto done = insert->bind(1, name).bind(2, password_hash).bind(3, now).run();
    // Swaps SQLite's constraint text for one that names the user; other failures pass through
    // unchanged.
    if (!done && done.error().code == ErrorCode::Refused)
        return fail(ErrorCode::Refused, "a user named " + std::string(name) + " exists already");
    return done;
}

// Shared end of the two user lookups. It takes the Result of prepare as it is, so a failed
// prepare, a failed step, no row and a found user are told apart in one place. The columns must be
// id, name, password_hash, in that order.
static Result<std::optional<User>> read_user(Result<Statement> query)
{
    if (!query)
        return tl::unexpected(query.error());
    auto row = query->step();
    if (!row)
        return tl::unexpected(row.error());
    if (!*row)
        return std::optional<User> {};
    return std::optional<User> { User { query->number(0), query->text(1), query->text(2) } };
}

// A failed bind isn't checked here, as read_user's step reports it. Names compare by exact bytes,
// so "Ann" and "ann" are two users.
Result<std::optional<User>> Store::user_by_name(std::string_view name)
{
    auto query = m_db->prepare("SELECT id, name, password_hash FROM users WHERE name = ?");
    if (query)
        query->bind(1, name);
    return read_user(std::move(query));
}

Result<std::optional<User>> Store::user_by_id(std::int64_t id)
{
    auto query = m_db->prepare("SELECT id, name, password_hash FROM users WHERE id = ?");
    if (query)
        query->bind(1, id);
    return read_user(std::move(query));
}

// Deletes expired sessions first, so the table is trimmed at each sign-in without a separate
// clean-up. The two statements are not one transaction: the purge stands even when the insert
// fails. A session without a device key stores NULL.
Result<void> Store::add_session(SessionRow const& session, std::optional<std::string> const& device_key, std::int64_t now)
{
    auto purge = m_db->prepare("DELETE FROM sessions WHERE expires_at <= ?");
    if (!purge)
        return tl::unexpected(purge.error());
    if (auto purged = purge->bind(1, now).run(); !purged)
        return purged;
    auto insert = m_db->prepare("INSERT INTO sessions (id, user_id, device_key, created_at, expires_at) VALUES (?, ?, ?, ?, ?)");
    if (!insert)
        return tl::unexpected(insert.error());
    return insert->bind(1, session.id).bind(2, session.user_id).bind(3, device_key).bind(4, now).bind(5, session.expires_at).run();
}

// Returns the row even when it has expired, since expired rows stay until the next add_session;
// the caller has to compare expires_at.
Result<std::optional<SessionRow>> Store::session(std::string_view id)
{
    auto query = m_db->prepare("SELECT id, user_id, expires_at FROM sessions WHERE id = ?");
    if (!query)
        return tl::unexpected(query.error());
    auto row = query->bind(1, id).step();
    if (!row)
        return tl::unexpected(row.error());
    if (!*row)
        return std::optional<SessionRow> {};
    return std::optional<SessionRow> { SessionRow { query->text(0), query->number(1), query->number(2) } };
}

// Succeeds when there is no such session, so removing one twice is no error.
Result<void> Store::remove_session(std::string_view id)
{
    auto remove = m_db->prepare("DELETE FROM sessions WHERE id = ?");
    if (!remove)
        return tl::unexpected(remove.error());
    return remove->bind(1, id).run();
}

// Moves the expiry of an existing row. An unknown id changes nothing and still counts as success,
// so a session removed meanwhile is not brought back.
Result<void> Store::renew_session(std::string_view id, std::int64_t expires_at)
{
    auto renew = m_db->prepare("UPDATE sessions SET expires_at = ? WHERE id = ?");
    if (!renew)
        return tl::unexpected(renew.error());
    return renew->bind(1, expires_at).bind(2, id).run();
}

// Trims expired codes before adding one, as add_session does for sessions. The table is keyed by
// the code's digest, so take_sign_in_code has to be given the same digest.
Result<void> Store::add_sign_in_code(std::string_view code_hash, SignInCode const& code, std::int64_t now)
{
    auto purge = m_db->prepare("DELETE FROM sign_in_codes WHERE expires_at <= ?");
    if (!purge)
        return tl::unexpected(purge.error());
    if (auto purged = purge->bind(1, now).run(); !purged)
        return purged;
    auto insert = m_db->prepare(
        "INSERT INTO sign_in_codes (code_hash, user_id, challenge, created_at, expires_at) VALUES (?, ?, ?, ?, ?)");
    if (!insert)
        return tl::unexpected(insert.error());
    return insert->bind(1, code_hash).bind(2, code.user_id).bind(3, code.challenge).bind(4, now).bind(5, code.expires_at).run();
}

// Finding and deleting are one statement, so two exchanges of the same code can't both receive it.
// Expiry is not checked here; the returned expires_at lets the caller do so, and an expired code
// is used up as well.
Result<std::optional<SignInCode>> Store::take_sign_in_code(std::string_view code_hash)
{
    auto take = m_db->prepare("DELETE FROM sign_in_codes WHERE code_hash = ? RETURNING user_id, challenge, expires_at");
    if (!take)
        return tl::unexpected(take.error());
    auto row = take->bind(1, code_hash).step();
    if (!row)
        return tl::unexpected(row.error());
    if (!*row)
        return std::optional<SignInCode> {};
    // Copied out before the next step, after which the row's columns can no longer be read.
    SignInCode code { take->number(0), take->text(1), take->number(2) };
    // A RETURNING statement finishes its change only when stepped to the end.
    if (auto rest = take->step(); !rest)
        return tl::unexpected(rest.error());
    return std::optional<SignInCode> { std::move(code) };
}

Result<void> Store::add_device_request(DeviceRequest const& request, std::int64_t now)
{
    auto purge = m_db->prepare("DELETE FROM device_requests WHERE expires_at <= ?");
    if (!purge)
        return tl::unexpected(purge.error());
    // The cut-off lies 120,000 ms back: with now at 1,000,000, rows that expired at 880,000 or
    // earlier go, and one that expired at 900,000 stays for late polls.
    if (auto purged = purge->bind(1, now - expired_request_kept_ms).run(); !purged)
        return purged;
    // A request starts as pending, with last_poll_at and decided_by left NULL. user_code is
    // UNIQUE, so one that clashes with a kept row comes back as Refused, even if that row has
    // expired.
    auto insert = m_db->prepare("INSERT INTO device_requests (device_code_hash, user_code, public_key, name, os, app_version, "
                                "harnesses, interval_seconds, created_at, expires_at, status, client) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?)");
    if (!insert)
        return tl::unexpected(insert.error());
    return insert->bind(1, request.device_code_hash)
        .bind(2, request.user_code)
        .bind(3, request.public_key)
        .bind(4, request.name)
        .bind(5, request.os)
        .bind(6, request.app_version)
        .bind(7, request.harnesses_json)
        .bind(8, request.interval_seconds)
        .bind(9, now)
        .bind(10, request.expires_at)
        .bind(11, request.client)
        .run();
}

// Counts unexpired requests, in total and for one client, to compare with limits. Requests kept
// past their expiry for late polls are left out, so they don't use up a client's share.
Result<LiveRequests> Store::live_device_requests(std::string_view client, std::int64_t now)
{
    auto count = [&](std::string const& sql, auto... values) -> Result<std::size_t> {
        auto query = m_db->prepare(sql);
        if (!query)
            return tl::unexpected(query.error());
        int index = 1;
        (query->bind(index++, values), ...);
        auto row = query->step();
        if (!row)
            return tl::unexpected(row.error());
        // COUNT(*) without GROUP BY yields one row even for an empty table, so whether there is a
        // row needs no test.
        return static_cast<std::size_t>(query->number(0));
    };
    auto all = count("SELECT COUNT(*) FROM device_requests WHERE expires_at > ?", now);
    if (!all)
        return tl::unexpected(all.error());
    auto of_client = count("SELECT COUNT(*) FROM device_requests WHERE client = ? AND expires_at > ?", client, now);
    if (!of_client)
        return tl::unexpected(of_client.error());
    return LiveRequests { *all, *of_client };
}

// The counterpart of read_user for requests: failure, no row and a found request stay distinct.
// The query must select device_request_columns.
static Result<std::optional<DeviceRequest>> read_one_request(Result<Statement> query)
{
    if (!query)
        return tl::unexpected(query.error());
    auto row = query->step();
    if (!row)
        return tl::unexpected(row.error());
    if (!*row)
        return std::optional<DeviceRequest> {};
    return std::optional<DeviceRequest> { read_device_request(*query) };
}

// May return a request that has expired or been decided: the caller judges expires_at and status.
// The same holds for the lookup by user code.
Result<std::optional<DeviceRequest>> Store::device_request_by_code(std::string_view device_code_hash)
{
    auto query = m_db->prepare(std::string("SELECT ") + device_request_columns + " FROM device_requests WHERE device_code_hash = ?");
    if (query)
        query->bind(1, device_code_hash);
    return read_one_request(std::move(query));
}

Result<std::optional<DeviceRequest>> Store::device_request_by_user_code(std::string_view user_code)
{
    auto query = m_db->prepare(std::string("SELECT ") + device_request_columns + " FROM device_requests WHERE user_code = ?");
    if (query)
        query->bind(1, user_code);
    return read_one_request(std::move(query));
}

// Stores the interval along with the time of the poll, so the caller can change the pace asked of
// this device and find both again at its next poll. An unknown code changes nothing and reports
// success.
Result<void> Store::record_poll(std::string_view device_code_hash, std::int64_t now, std::int64_t interval_seconds)
{
    auto update = m_db->prepare("UPDATE device_requests SET last_poll_at = ?, interval_seconds = ? WHERE device_code_hash = ?");
    if (!update)
        return tl::unexpected(update.error());
    return update->bind(1, now).bind(2, interval_seconds).bind(3, device_code_hash).run();
}

// Settles a pending request once. The test for 'pending' is part of the UPDATE, so when two
// decisions arrive together the first one stands and the second changes no row.
Result<void> Store::decide(std::string_view device_code_hash, LinkStatus status, std::int64_t user_id)
{
    auto update = m_db->prepare(
        "UPDATE device_requests SET status = ?, decided_by = ? WHERE device_code_hash = ? AND status = 'pending'");
    if (!update)
        return tl::unexpected(update.error());
    if (auto done = update->bind(1, status_text(status)).bind(2, user_id).bind(3, device_code_hash).run(); !done)
        return done;
    // Must follow the UPDATE directly, as it reports the connection's latest change. No row
    // changed means decided before, or no request with this code; both come back as Refused.
    if (sqlite3_changes(m_db->handle) != 1)
        return fail(ErrorCode::Refused, "the request was decided already");
    return {};
}

// IS NOT compares NULL as a value, where <> would give NULL and match no row. For user 7, a
// computer linked by 7 gives false, one linked by 8 gives true, and so does one whose linked_by is
// NULL because its user was deleted.
Result<bool> Store::linked_to_another_user(std::string_view public_key, std::optional<std::int64_t> user_id)
{
    auto query = m_db->prepare("SELECT 1 FROM computers WHERE public_key = ? AND linked_by IS NOT ?");
    if (!query)
        return tl::unexpected(query.error());
    return query->bind(1, public_key).bind(2, user_id).step();
}

// Turns an approved request into a linked computer within one transaction, so the computer is
// stored and the request deleted together or not at all. The returned computer carries the id that
// is really in the table, which may differ from the one passed in. It doesn't look at the
// request's status; the caller has to.
Result<Computer> Store::link(DeviceRequest const& request, Computer computer)
{
    // IMMEDIATE takes the write lock at once, so what the checks below find can't be changed by
    // another connection before the commit.
    if (auto begun = m_db->exec("BEGIN IMMEDIATE"); !begun)
        return tl::unexpected(begun.error());
    // Gathered in a lambda so that its many early returns lead to one rollback, and so that its
    // statements are finalised before the transaction ends.
    auto work = [&]() -> Result<Computer> {
        // Checked again here: two requests for one key may have been approved by two users.
        auto elsewhere = linked_to_another_user(request.public_key, request.decided_by);
        if (!elsewhere)
            return tl::unexpected(elsewhere.error());
        if (*elsewhere)
            return fail(ErrorCode::Refused, "the computer is linked to another user");
        auto existing = m_db->prepare("SELECT id FROM computers WHERE public_key = ?");
        if (!existing)
            return tl::unexpected(existing.error());
        auto found = existing->bind(1, request.public_key).step();
        if (!found)
            return tl::unexpected(found.error());
        if (*found)
            computer.id = existing->text(0); // a Mac that its user links again keeps its id
        // A key that is already known updates its row and keeps id and public_key; the rest is
        // replaced, linked_at included.
        auto upsert = m_db->prepare(
            "INSERT INTO computers (id, public_key, name, os, app_version, access, terminal_sessions, harnesses, linked_by, linked_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (public_key) DO UPDATE SET name = excluded.name, os = excluded.os, "
            "app_version = excluded.app_version, access = excluded.access, terminal_sessions = excluded.terminal_sessions, "
            "harnesses = excluded.harnesses, linked_by = excluded.linked_by, linked_at = excluded.linked_at");
        if (!upsert)
            return tl::unexpected(upsert.error());
        // The key and the linking user come from the request, the other values from computer. The
        // order has to follow the column list above.
        auto stored = upsert->bind(1, computer.id)
                          .bind(2, request.public_key)
                          .bind(3, computer.name)
                          .bind(4, computer.os)
                          .bind(5, computer.app_version)
                          .bind(6, computer.access)
                          .bind(7, std::int64_t { computer.terminal_sessions ? 1 : 0 })
                          .bind(8, computer.harnesses_json)
                          .bind(9, request.decided_by)
                          .bind(10, computer.linked_at)
                          .run();
        if (!stored)
            return tl::unexpected(stored.error());
        // A request that has led to a link is used up, so polling with the same code finds nothing
        // afterwards.
        auto remove = m_db->prepare("DELETE FROM device_requests WHERE device_code_hash = ?");
        if (!remove)
            return tl::unexpected(remove.error());
        if (auto removed = remove->bind(1, request.device_code_hash).run(); !removed)
            return tl::unexpected(removed.error());
        return computer;
    };
    auto linked = work();
    // The result of the rollback is dropped, so that the caller hears the first error, which says
    // why linking failed.
    if (!linked) {
        (void)m_db->exec("ROLLBACK");
        return linked;
    }
    // A failed COMMIT, for example on a busy database, can leave the transaction open; without the
    // rollback the next BEGIN on this connection would fail.
    if (auto committed = m_db->exec("COMMIT"); !committed) {
        (void)m_db->exec("ROLLBACK");
        return tl::unexpected(committed.error());
    }
    return linked;
}

// Lists the computers with the oldest link first; the id breaks ties, so the order stays the same
// from call to call. The LEFT JOIN keeps computers whose linking user was deleted, and COALESCE
// gives those an empty user name.
Result<std::vector<Computer>> Store::computers()
{
    auto query = m_db->prepare("SELECT c.id, c.name, c.os, c.app_version, c.access, c.terminal_sessions, c.harnesses, "
                               "COALESCE(u.name, ''), c.linked_at FROM computers c LEFT JOIN users u ON u.id = c.linked_by "
                               "ORDER BY c.linked_at, c.id");
    if (!query)
        return tl::unexpected(query.error());
    std::vector<Computer> list;
    for (;;) {
        // An error part way drops the rows read so far, so the caller gets the full list or a
        // failure, not a shortened list.
        auto row = query->step();
        if (!row)
            return tl::unexpected(row.error());
        if (!*row)
            return list;
        // Filled by position: the SELECT's columns must stay in the order of Computer's fields.
        // terminal_sessions is stored as 0 or 1 and read back as a bool.
        list.push_back(Computer { query->text(0), query->text(1), query->text(2), query->text(3), query->text(4),
            query->number(5) != 0, query->text(6), query->text(7), query->number(8) });
    }
}

} // namespace quenderly::server
