/*
 * Keeps chat threads and their messages in SQLite and reads or renames a user's linked computers.
 * Opening prepares the chat tables on a connection borrowed from the main store; the users and
 * computers tables are not made here and must exist before the queries that join them. Each method
 * prepares a statement, binds its values only if that worked, and passes the result to a shared
 * helper, which returns a failed preparation as the method's own error. Reads turn rows into
 * structs by column position, so column lists and readers must change together.
 */
#include "server/chat_store.h"

#include "server/sql.h"

namespace quenderly::server {

namespace {

using sql::Statement;

// Runs at each open, so each statement must be repeatable. IF NOT EXISTS leaves an existing table
// as it is: a column added here won't reach a database that already has the table. The closing
// UPDATE marks replies left 'streaming' by an earlier run as 'aborted', since a run's remaining
// pieces are held only in memory and can't resume.
constexpr char const* chat_schema = R"sql(
CREATE TABLE IF NOT EXISTS chat_threads (
    id TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    agent_id TEXT NOT NULL,
    title TEXT NOT NULL,
    archived INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    sequence INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS chat_threads_by_user ON chat_threads (user_id, agent_id, updated_at);
CREATE TABLE IF NOT EXISTS chat_messages (
    id TEXT NOT NULL UNIQUE,
    thread_id TEXT NOT NULL REFERENCES chat_threads(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
    content TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('completed', 'streaming', 'aborted')),
    model TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS chat_messages_by_thread ON chat_messages (thread_id);
UPDATE chat_messages SET status = 'aborted' WHERE status = 'streaming';
)sql";

// The order must match the positions in read_thread.
constexpr char const* thread_columns = "id, user_id, agent_id, title, archived, created_at, updated_at, sequence";

ChatThread read_thread(Statement const& row)
{
    return ChatThread { row.text(0), row.number(1), row.text(2), row.text(3), row.number(4) != 0, row.number(5),
        row.number(6), row.number(7) };
}

// Needs the aliases c for computers and u for users in the query. COALESCE gives a user without a
// name an empty string instead of NULL.
constexpr char const* computer_columns = "c.id, c.name, c.os, c.app_version, c.access, c.terminal_sessions, c.harnesses, "
                                         "COALESCE(u.name, ''), c.linked_at";

Computer read_computer(Statement const& row)
{
    return Computer { row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.number(5) != 0, row.text(6),
        row.text(7), row.number(8) };
}

// Takes the query over and steps it to its end. A step yields an error, true for a row or false
// when done; an error midway drops the rows already read, so callers never get a partial list.
template<typename T, typename Read>
Result<std::vector<T>> read_all(Result<Statement> query, Read read)
{
    if (!query)
        return tl::unexpected(query.error());
    std::vector<T> rows;
    for (;;) {
        auto row = query->step();
        if (!row)
            return tl::unexpected(row.error());
        if (!*row)
            return rows;
        // Must read before the next step, which replaces the current row's values.
        rows.push_back(read(*query));
    }
}

// Fetches all rows and keeps the first, so it suits lookups by a unique id. No row is an empty
// optional, not an error.
template<typename T, typename Read>
Result<std::optional<T>> read_one(Result<Statement> query, Read read)
{
    auto rows = read_all<T>(std::move(query), read);
    if (!rows)
        return tl::unexpected(rows.error());
    if (rows->empty())
        return std::optional<T> {};
    return std::optional<T> { std::move(rows->front()) };
}

Result<void> run(Result<Statement> statement)
{
    if (!statement)
        return tl::unexpected(statement.error());
    return statement->run();
}

} // namespace

// The ChatStore works on the store's own connection, which must stay open as long as the ChatStore
// is in use.
Result<ChatStore> ChatStore::open(Store const& store)
{
    auto* db = store.connection();
    if (sqlite3_exec(db, chat_schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return sql::db_failure(db, "could not make the chat's tables");
    return ChatStore(db);
}

Result<void> ChatStore::add_thread(ChatThread const& thread)
{
    auto insert = Statement::prepare(m_db,
        "INSERT INTO chat_threads (id, user_id, agent_id, title, archived, created_at, updated_at, sequence) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (insert)
        insert->bind(1, thread.id).bind(2, thread.user_id).bind(3, thread.agent_id).bind(4, thread.title)
            .bind(5, std::int64_t { thread.archived }).bind(6, thread.created_at).bind(7, thread.updated_at)
            .bind(8, thread.sequence);
    return run(std::move(insert));
}

// Leaves out archived threads. When two share an updated_at, the one inserted later comes first.
Result<std::vector<ChatThread>> ChatStore::threads(std::int64_t user_id, std::string_view agent_id, std::int64_t limit)
{
    auto query = Statement::prepare(m_db,
        std::string("SELECT ") + thread_columns
            + " FROM chat_threads WHERE user_id = ? AND agent_id = ? AND archived = 0 "
              "ORDER BY updated_at DESC, rowid DESC LIMIT ?");
    if (query)
        query->bind(1, user_id).bind(2, agent_id).bind(3, limit);
    return read_all<ChatThread>(std::move(query), read_thread);
}

// Another user's thread gives the same empty result as an unknown id. Archived threads are still
// found. The methods below that change a thread match on its id alone, so ownership has to be
// settled here first.
Result<std::optional<ChatThread>> ChatStore::thread(std::int64_t user_id, std::string_view id)
{
    auto query = Statement::prepare(m_db, std::string("SELECT ") + thread_columns + " FROM chat_threads WHERE id = ? AND user_id = ?");
    if (query)
        query->bind(1, id).bind(2, user_id);
    return read_one<ChatThread>(std::move(query), read_thread);
}

// Setting updated_at also moves the thread to the front of the list from threads().
Result<void> ChatStore::rename_thread(std::string_view id, std::string_view title, std::int64_t now)
{
    auto update = Statement::prepare(m_db, "UPDATE chat_threads SET title = ?, updated_at = ? WHERE id = ?");
    if (update)
        update->bind(1, title).bind(2, now).bind(3, id);
    return run(std::move(update));
}

Result<void> ChatStore::archive_thread(std::string_view id, std::int64_t now)
{
    auto update = Statement::prepare(m_db, "UPDATE chat_threads SET archived = 1, updated_at = ? WHERE id = ?");
    if (update)
        update->bind(1, now).bind(2, id);
    return run(std::move(update));
}

// The thread's messages go through ON DELETE CASCADE, which SQLite applies only while foreign keys
// are enabled on the connection.
Result<void> ChatStore::remove_thread(std::string_view id)
{
    auto remove = Statement::prepare(m_db, "DELETE FROM chat_threads WHERE id = ?");
    if (remove)
        remove->bind(1, id);
    return run(std::move(remove));
}

// Stores the number of the thread's latest event, and moves the thread up the list as a rename
// does.
Result<void> ChatStore::set_sequence(std::string_view id, std::int64_t sequence, std::int64_t now)
{
    auto update = Statement::prepare(m_db, "UPDATE chat_threads SET sequence = ?, updated_at = ? WHERE id = ?");
    if (update)
        update->bind(1, sequence).bind(2, now).bind(3, id);
    return run(std::move(update));
}

// Inserts a message, or updates the one with the same id. An update changes only content and
// status; thread, role, model and created_at keep their first values. A reply put as 'streaming'
// with "Hel" and again as 'completed' with "Hello" stays one row with its rowid, and so its place
// in messages().
Result<void> ChatStore::put_message(ChatMessage const& message)
{
    auto upsert = Statement::prepare(m_db,
        "INSERT INTO chat_messages (id, thread_id, role, content, status, model, created_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET content = excluded.content, status = excluded.status");
    if (upsert)
        upsert->bind(1, message.id).bind(2, message.thread_id).bind(3, message.role).bind(4, message.content)
            .bind(5, message.status).bind(6, message.model).bind(7, message.created_at);
    return run(std::move(upsert));
}

// Sorts by rowid, the order of insertion, so messages created in the same millisecond still come
// out in sequence.
Result<std::vector<ChatMessage>> ChatStore::messages(std::string_view thread_id)
{
    auto query = Statement::prepare(m_db,
        "SELECT id, thread_id, role, content, status, model, created_at FROM chat_messages WHERE thread_id = ? ORDER BY rowid");
    if (query)
        query->bind(1, thread_id);
    return read_all<ChatMessage>(std::move(query), [](Statement const& row) {
        return ChatMessage { row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5), row.number(6) };
    });
}

Result<std::vector<Computer>> ChatStore::computers(std::int64_t user_id)
{
    auto query = Statement::prepare(m_db,
        std::string("SELECT ") + computer_columns
            + " FROM computers c JOIN users u ON u.id = c.linked_by WHERE c.linked_by = ? ORDER BY c.linked_at, c.id");
    if (query)
        query->bind(1, user_id);
    return read_all<Computer>(std::move(query), read_computer);
}

// Both statements check linked_by, so an unknown id or another user's computer changes nothing and
// returns an empty optional.
Result<std::optional<Computer>> ChatStore::rename_computer(std::int64_t user_id, std::string_view id, std::string_view name)
{
    auto update = Statement::prepare(m_db, "UPDATE computers SET name = ? WHERE id = ? AND linked_by = ?");
    if (update)
        update->bind(1, name).bind(2, id).bind(3, user_id);
    // Stops on a failed update; reading on would return the old name as if the rename had worked.
    if (auto done = run(std::move(update)); !done)
        return tl::unexpected(done.error());
    auto query = Statement::prepare(m_db,
        std::string("SELECT ") + computer_columns + " FROM computers c JOIN users u ON u.id = c.linked_by WHERE c.id = ? AND c.linked_by = ?");
    if (query)
        query->bind(1, id).bind(2, user_id);
    return read_one<Computer>(std::move(query), read_computer);
}

} // namespace quenderly::server
