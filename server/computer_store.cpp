/*
 * Stores what linked computers report and how their runs go, in SQLite tables that prepare() must
 * have made before the other methods are used. A run is added as 'sent' and moves on through
 * updates that name the run, its computer and the statuses it may leave. A late, repeated or
 * foreign message therefore matches no row and still returns success. Events take their numbers
 * from a counter on the run's own row, and events() reads them back from a given number on.
 */
#include "server/computer_store.h"

#include "server/sqlite.h"

namespace quenderly::server {

namespace {

// Deleting a computer takes its report and runs along, and a run takes its events; deleting a user
// only empties requested_by, so the run stays. SQLite follows these clauses only while foreign
// keys are enforced on the connection, and remove() relies on that.
constexpr char const* schema = R"sql(
CREATE TABLE IF NOT EXISTS computer_reports (
    computer_id TEXT PRIMARY KEY REFERENCES computers(id) ON DELETE CASCADE,
    state TEXT NOT NULL,
    last_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS computer_runs (
    id TEXT PRIMARY KEY,
    computer_id TEXT NOT NULL REFERENCES computers(id) ON DELETE CASCADE,
    requested_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
    engine TEXT NOT NULL,
    folder TEXT NOT NULL,
    prompt TEXT NOT NULL,
    chat_mode TEXT,
    status TEXT NOT NULL,
    error TEXT,
    session_id TEXT,
    started_in TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    events INTEGER NOT NULL DEFAULT 0,
    dropped INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS computer_runs_by_computer ON computer_runs (computer_id);
CREATE TABLE IF NOT EXISTS computer_run_events (
    run_id TEXT NOT NULL REFERENCES computer_runs(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    event TEXT NOT NULL,
    PRIMARY KEY (run_id, seq)
);
)sql";

// The computer keeps as many of a run's events; a run that goes on beyond that is counted, not kept.
constexpr std::int64_t events_kept = 10000;

// run() reads these by position, id at 0 to dropped at 14, and its own flags follow from 15. A
// column added or moved here shifts those numbers.
constexpr char const* run_columns = "id, computer_id, requested_by, engine, folder, prompt, chat_mode, status, error, session_id, "
                                    "started_in, created_at, updated_at, events, dropped";

// The caller says whether the column held a value, so a stored empty text stays distinct from
// NULL.
std::optional<std::string> optional_text(Statement const& row, int column, bool present)
{
    if (!present)
        return std::nullopt;
    return row.text(column);
}

// Binds the values to the question marks in the order given, so the arguments must follow the SQL
// text. Success means the statement ran, not that it changed a row.
Result<void> run_all(sqlite3* db, std::string_view sql, auto... values)
{
    auto statement = Statement::prepare(db, sql);
    if (!statement)
        return tl::unexpected(statement.error());
    // SQLite numbers parameters from 1, and the comma fold runs left to right, so each value gets
    // the next number.
    int index = 1;
    (statement->bind(index++, values), ...);
    return statement->run();
}

} // namespace

// Can run at each start, as existing tables are left alone. For the same reason a column added to
// the schema doesn't reach a table that already exists.
Result<void> ComputerStore::prepare(sqlite3* db)
{
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return db_failure(db, "could not make the computers' tables");
    return {};
}

// Borrows the handle and never closes it, so the database must outlive this object.
ComputerStore::ComputerStore(sqlite3* db)
    : m_db(db)
{
}

// An error means the database failed; an unknown id is a success holding an empty optional.
Result<std::optional<LinkedComputer>> ComputerStore::computer(std::string_view id)
{
    auto query = Statement::prepare(m_db, "SELECT id, public_key, linked_by, access, terminal_sessions, harnesses FROM computers WHERE id = ?");
    if (!query)
        return tl::unexpected(query.error());
    auto row = query->bind(1, id).step();
    if (!row)
        return tl::unexpected(row.error());
    if (!*row)
        return std::optional<LinkedComputer> {};
    return std::optional<LinkedComputer> { LinkedComputer { query->text(0), query->text(1), query->optional_number(2),
        query->text(3), query->number(4) != 0, query->text(5) } };
}

// Overwrites all three settings, so a caller changing one must pass the current values of the
// others. An unknown id changes nothing and is no error.
Result<void> ComputerStore::set_settings(std::string_view id, std::string_view access, bool terminal_sessions, std::string_view harnesses_json)
{
    return run_all(m_db, "UPDATE computers SET access = ?, terminal_sessions = ?, harnesses = ? WHERE id = ?", access,
        std::int64_t { terminal_sessions ? 1 : 0 }, harnesses_json, id);
}

Result<bool> ComputerStore::remove(std::string_view id)
{
    if (auto removed = run_all(m_db, "DELETE FROM computers WHERE id = ?", id); !removed)
        return tl::unexpected(removed.error());
    // SQLite leaves rows removed by a cascade out of this count, so a computer with 50 runs still
    // gives 1. Another change on the connection before this line would overwrite the count.
    return sqlite3_changes(m_db) == 1;
}

Result<void> ComputerStore::seen(std::string_view computer_id, std::int64_t now)
{
    // Selecting from computers makes an unlinked id insert nothing. A first visit stores '{}' as
    // the state; later visits move last_seen and keep the state.
    return run_all(m_db,
        "INSERT INTO computer_reports (computer_id, state, last_seen) SELECT id, '{}', ? FROM computers WHERE id = ? "
        "ON CONFLICT (computer_id) DO UPDATE SET last_seen = excluded.last_seen",
        now, computer_id);
}

Result<void> ComputerStore::report(std::string_view computer_id, std::string_view state_json, std::int64_t now)
{
    // Replaces the whole state, so a member missing from the new report is gone from the stored
    // one too.
    return run_all(m_db,
        "INSERT INTO computer_reports (computer_id, state, last_seen) SELECT id, ?, ? FROM computers WHERE id = ? "
        "ON CONFLICT (computer_id) DO UPDATE SET state = excluded.state, last_seen = excluded.last_seen",
        state_json, now, computer_id);
}

// A computer that was never heard from has no entry here, so callers must handle a failed lookup.
Result<std::vector<Reported>> ComputerStore::reported()
{
    auto query = Statement::prepare(m_db, "SELECT computer_id, state, last_seen FROM computer_reports");
    if (!query)
        return tl::unexpected(query.error());
    std::vector<Reported> list;
    for (;;) {
        auto row = query->step();
        if (!row)
            return tl::unexpected(row.error());
        if (!*row)
            return list;
        list.push_back(Reported { query->text(0), query->text(1), query->number(2) });
    }
}

Result<void> ComputerStore::add_run(Run const& run)
{
    // events and dropped start at 0 by the schema's defaults. The status must be 'sent' for
    // refused() or started() to match the run later.
    return run_all(m_db,
        "INSERT INTO computer_runs (id, computer_id, requested_by, engine, folder, prompt, chat_mode, status, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        std::string_view(run.id), std::string_view(run.computer_id), run.requested_by, std::string_view(run.engine),
        std::string_view(run.folder), std::string_view(run.prompt), run.chat_mode, std::string_view(run.status), run.created_at,
        run.updated_at);
}

Result<std::optional<Run>> ComputerStore::run(std::string_view computer_id, std::string_view run_id)
{
    // The added flags sit at 15 to 18 in the order of the nullable texts: error is column 8 and
    // its flag 16. Another computer's run is answered as missing.
    auto query = Statement::prepare(m_db, std::string("SELECT ") + run_columns + ", chat_mode IS NOT NULL, error IS NOT NULL, "
                                                                               "session_id IS NOT NULL, started_in IS NOT NULL "
                                                                               "FROM computer_runs WHERE id = ? AND computer_id = ?");
    if (!query)
        return tl::unexpected(query.error());
    auto row = query->bind(1, run_id).bind(2, computer_id).step();
    if (!row)
        return tl::unexpected(row.error());
    if (!*row)
        return std::optional<Run> {};
    auto const& q = *query;
    return std::optional<Run> { Run { q.text(0), q.text(1), q.optional_number(2), q.text(3), q.text(4), q.text(5),
        optional_text(q, 6, q.number(15) != 0), q.text(7), optional_text(q, 8, q.number(16) != 0),
        optional_text(q, 9, q.number(17) != 0), optional_text(q, 10, q.number(18) != 0), q.number(11), q.number(12), q.number(13),
        q.number(14) } };
}

Result<void> ComputerStore::refused(std::string_view computer_id, std::string_view run_id, std::string_view error, std::int64_t now)
{
    // Leaving only 'sent' means a refusal that comes after the start can't undo it.
    return run_all(m_db,
        "UPDATE computer_runs SET status = 'refused', error = ?, updated_at = ? WHERE id = ? AND computer_id = ? AND status = 'sent'",
        error, now, run_id, computer_id);
}

Result<void> ComputerStore::started(std::string_view computer_id, std::string_view run_id, std::optional<std::string> session_id,
    std::optional<std::string> folder, std::int64_t now)
{
    // A second start finds the run 'running' and so can't replace its session or folder.
    return run_all(m_db,
        "UPDATE computer_runs SET status = 'running', session_id = ?, started_in = ?, updated_at = ? "
        "WHERE id = ? AND computer_id = ? AND status = 'sent'",
        session_id, folder, now, run_id, computer_id);
}

Result<void> ComputerStore::add_event(std::string_view computer_id, std::string_view run_id, std::string_view event_json, std::int64_t now)
{
    // Counts and checks the cap in one statement: a run with 0 events returns 1, which becomes the
    // event's number. 'sent' is accepted too, so an event that arrives before the start is kept.
    auto counted = Statement::prepare(m_db,
        "UPDATE computer_runs SET events = events + 1, updated_at = ? "
        "WHERE id = ? AND computer_id = ? AND status IN ('sent', 'running') AND events < ? RETURNING events");
    if (!counted)
        return tl::unexpected(counted.error());
    auto row = counted->bind(1, now).bind(2, run_id).bind(3, computer_id).bind(4, events_kept).step();
    if (!row)
        return tl::unexpected(row.error());
    // No row means a full, ended or unknown run. This update lacks the cap, so it counts for the
    // full one alone: events stays 10000 and dropped goes from 0 to 1.
    if (!*row) {
        return run_all(m_db,
            "UPDATE computer_runs SET dropped = dropped + 1, updated_at = ? WHERE id = ? AND computer_id = ? AND status IN ('sent', 'running')",
            now, run_id, computer_id);
    }
    // Must be read before the next step, which moves past the returned row.
    auto seq = counted->number(0);
    // A RETURNING statement finishes its change only when stepped to the end.
    if (auto rest = counted->step(); !rest)
        return tl::unexpected(rest.error());
    return run_all(m_db, "INSERT INTO computer_run_events (run_id, seq, event) VALUES (?, ?, ?)", run_id, seq, event_json);
}

Result<void> ComputerStore::ended(std::string_view computer_id, std::string_view run_id, std::string_view status, std::int64_t now)
{
    // The first end wins, and a run may end straight from 'sent'. The status is stored as given,
    // so the caller must limit it to real ends.
    return run_all(m_db,
        "UPDATE computer_runs SET status = ?, updated_at = ? WHERE id = ? AND computer_id = ? AND status IN ('sent', 'running')",
        status, now, run_id, computer_id);
}

Result<std::vector<RunEvent>> ComputerStore::events(std::string_view run_id, std::int64_t after)
{
    // The bound is exclusive: after 3 the list starts at 4, and 0 gives the whole run. No computer
    // is checked here, so the caller must first make sure the run belongs to it.
    auto query = Statement::prepare(m_db, "SELECT seq, event FROM computer_run_events WHERE run_id = ? AND seq > ? ORDER BY seq");
    if (!query)
        return tl::unexpected(query.error());
    query->bind(1, run_id).bind(2, after);
    std::vector<RunEvent> list;
    for (;;) {
        auto row = query->step();
        if (!row)
            return tl::unexpected(row.error());
        if (!*row)
            return list;
        list.push_back(RunEvent { query->number(0), query->text(1) });
    }
}

} // namespace quenderly::server
