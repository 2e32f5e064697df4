// Internal to server/: one prepared SQLite statement with bound values, shared by the files that
// keep tables (store.cpp, computer_store.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "common/result.h"

namespace quenderly::server {

// sqlite3_errmsg describes the latest call on the connection, so use this right after the failing
// call, before another one replaces the text.
inline tl::unexpected<Error> db_failure(sqlite3* db, std::string_view what)
{
    return fail(ErrorCode::Io, std::string(what) + ": " + sqlite3_errmsg(db));
}

// Owns one prepared statement and finalises it at the end. The order of use is prepare, bind
// (indexes from 1), step, then read columns (indexes from 0) while step has returned true.
class Statement {
public:
    static Result<Statement> prepare(sqlite3* db, std::string_view sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
            return db_failure(db, "could not prepare a statement");
        return Statement(db, statement);
    }

    // The source is left with a null statement, which sqlite3_finalize ignores, so the statement
    // is finalised once.
    Statement(Statement&& other) noexcept
        : m_db(other.m_db)
        , m_statement(std::exchange(other.m_statement, nullptr))
    {
    }
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(m_statement); }

    Statement& bind(int index, std::string_view text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before step(). A failed
        // bind is remembered and reported by step(), which lets binds be chained.
        m_bound_ok &= sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement& bind(int index, std::int64_t number)
    {
        m_bound_ok &= sqlite3_bind_int64(m_statement, index, number) == SQLITE_OK;
        return *this;
    }
    // An empty optional is bound as SQL NULL.
    template<typename T>
    Statement& bind(int index, std::optional<T> const& value)
    {
        if (value)
            return bind(index, *value);
        m_bound_ok &= sqlite3_bind_null(m_statement, index) == SQLITE_OK;
        return *this;
    }

    // True while there is a row to read; false once the statement is done.
    Result<bool> step()
    {
        if (!m_bound_ok)
            return db_failure(m_db, "could not bind a value");
        int status = sqlite3_step(m_statement);
        if (status == SQLITE_ROW)
            return true;
        if (status == SQLITE_DONE)
            return false;
        // A broken constraint gets its own code, so callers can tell a duplicate from a database
        // failure.
        if (status == SQLITE_CONSTRAINT)
            return fail(ErrorCode::Refused, sqlite3_errmsg(m_db));
        return db_failure(m_db, "a statement failed");
    }

    // Steps once and ignores a row, which suits statements that return none.
    Result<void> run()
    {
        auto stepped = step();
        if (!stepped)
            return tl::unexpected(stepped.error());
        return {};
    }

    std::string text(int column) const
    {
        // Text first, then its length: sqlite3_column_bytes then counts the UTF-8 form. NULL reads
        // as an empty string.
        auto const* bytes = sqlite3_column_text(m_statement, column);
        return bytes ? std::string(reinterpret_cast<char const*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)))
                     : std::string();
    }
    std::int64_t number(int column) const { return sqlite3_column_int64(m_statement, column); }
    std::optional<std::int64_t> optional_number(int column) const
    {
        // number() reads NULL as 0, so the type has to be asked first.
        if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
            return std::nullopt;
        return number(column);
    }

private:
    Statement(sqlite3* db, sqlite3_stmt* statement)
        : m_db(db)
        , m_statement(statement)
    {
    }

    sqlite3* m_db;
    sqlite3_stmt* m_statement;
    bool m_bound_ok { true };
};

} // namespace quenderly::server
