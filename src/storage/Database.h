#pragma once

#include "common/Result.h"
#include "storage/DbError.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// The 53 tables, four FTS5 tables and one view of the current schema: the only names a guarded connection may
// write.
inline constexpr std::array<std::string_view, 58> KNOWN_TABLES = {
    "item",
    "note",
    "clip_item",
    "metric_sample",
    "metric_hour",
    "setting",
    "pref",
    "recent_file",
    "book",
    "book_chapter",
    "reading_progress",
    "quote",
    "reading_session",
    "project",
    "plan",
    "plan_event",
    "workflow",
    "workflow_step",
    "workflow_edge",
    "workflow_run",
    "workflow_run_step",
    "document",
    "ledger_entry",
    "daily_ledger_entry",
    "finance_entry",
    "writing_book",
    "writing_entry",
    "writing_snapshot",
    "asset",
    "asset_folder",
    "learn_topic",
    "learn_note",
    "learn_material",
    "agent_thread",
    "agent_message",
    "agent_memory",
    "ai_provider",
    "ai_deleted",
    "ai_item_result",
    "ai_run_log",
    "connector",
    "connector_workspace",
    "mail_mailbox",
    "mail_message",
    "mail_gmail_uid",
    "mail_deleted",
    "mail_digest",
    "feed_state",
    "feed_entry",
    "mcp_server",
    "sync_audit",
    "sync_pending_uid",
    "sync_ignored_uid",
    "note_fts",
    "item_fts",
    "document_fts",
    "plan_fts",
    "v_current_mail",
};

inline constexpr std::array<std::string_view, 5> FTS_SHADOW_SUFFIXES
    = { "_data", "_idx", "_content", "_docsize", "_config" };

inline constexpr std::array<std::string_view, 7> ALLOWED_PRAGMAS = { "busy_timeout", "foreign_keys", "journal_mode",
    "synchronous", "user_version", "trusted_schema", "wal_autocheckpoint" };

inline constexpr int OPEN_READ_WRITE = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
inline constexpr int OPEN_READ_ONLY = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;

class Connection;
struct ConnectionPool;
struct PooledConnection;

// The path of the active scope's database, shared by everyone who opens it. A scope switch writes a new path
// into the same object, so every holder opens the new file from then on.
//
// Connections opened from a handle are kept when dropped, a few per kind (read-only or read-write, guarded or
// not), and handed out again by the next open_db of the same kind: opening, the pragmas and the first parse of the
// schema are paid once, and the write-ahead log is not checkpointed and removed after every command. Only a clean
// connection is kept: no open transaction, no statement left, no connection setting changed by its user, the same
// file still at the path. Idle connections hold no lock and pin no snapshot.
class DbHandle {
public:
    explicit DbHandle(std::string path);
    DbHandle(DbHandle const&) = delete;
    DbHandle& operator=(DbHandle const&) = delete;
    // Closes the idle connections: the last close checkpoints the file and removes its write-ahead log.
    ~DbHandle();

    std::string path() const;
    // Also closes the idle connections of the previous path, which is left checkpointed as before.
    void set_path(std::string path);

    // Closes the idle connections now. For anyone who copies, replaces, deletes or backs up the file by its path
    // while the handle lives: once the last connection is closed the file is whole without its write-ahead log.
    void close_idle() const;
    // How many connections wait to be reused; for tests.
    std::size_t idle_count() const;

    // How long a statement on a connection of this handle waits for another connection's lock before it fails
    // with "database is locked": 5 s by default. Taken by every connection handed out from then on. A test of a
    // flood of writers gives it minutes, so that how many fail does not depend on how loaded the machine is.
    void set_busy_timeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds busy_timeout() const;

    // Refuses every later open with `error` (a damaged file found at start): nothing more is written into it until
    // the person restores a backup or restarts. A new path (set_path) lifts the refusal.
    void refuse(DbError error);

private:
    friend DbResult<Connection> open_db(DbHandle const& handle, int flags, bool guarded);

    std::atomic<int> m_busy_timeout_ms;
    mutable std::shared_mutex m_lock;
    std::string m_path;
    std::optional<DbError> m_refusal;
    std::shared_ptr<ConnectionPool> m_pool;
};

using DbHandleRef = std::shared_ptr<DbHandle>;

DbError sqlite_error(sqlite3* db, int code);
DbError access_error(std::string text);

// A prepared statement. Column readers insist on the storage class they read, as the row readers require.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept
        : m_connection(other.m_connection)
        , m_statement(std::exchange(other.m_statement, nullptr))
    {
    }
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    DbResult<void> bind(int index, std::int64_t value);
    DbResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    DbResult<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    DbResult<void> bind(int index, double value);
    DbResult<void> bind(int index, std::string_view value);
    DbResult<void> bind(int index, std::string const& value) { return bind(index, std::string_view(value)); }
    DbResult<void> bind(int index, char const* value) { return bind(index, std::string_view(value)); }
    DbResult<void> bind(int index, std::nullptr_t);
    template<typename T>
    DbResult<void> bind(int index, std::optional<T> const& value)
    {
        if (!value)
            return bind(index, nullptr);
        return bind(index, *value);
    }
    DbResult<void> bind_blob(int index, std::string_view bytes);

    template<typename... Args>
    DbResult<void> bind_all(Args const&... args)
    {
        int index = 0;
        DbResult<void> result;
        ((result ? (result = bind(++index, args), 0) : 0), ...);
        return result;
    }

    // True when a row is ready, false when done.
    DbResult<bool> step();
    DbResult<void> reset();

    int column_count() const;
    int column_type(int index) const;
    char const* column_name(int index) const;

    DbResult<std::int64_t> column_int64(int index) const;
    DbResult<std::optional<std::int64_t>> column_optional_int64(int index) const;
    DbResult<double> column_double(int index) const;
    DbResult<std::string> column_text(int index) const;
    // The same text without a copy: valid until the next step or reset, or another read of this column.
    DbResult<std::string_view> column_text_view(int index) const;
    DbResult<std::optional<std::string>> column_optional_text(int index) const;
    DbResult<std::string> column_blob(int index) const;

    sqlite3_stmt* raw() const { return m_statement; }

private:
    friend class Connection;
    Statement(Connection const* connection, sqlite3_stmt* statement)
        : m_connection(connection)
        , m_statement(statement)
    {
    }
    DbResult<void> check_column(int index, int wanted, bool allow_null) const;

    Connection const* m_connection { nullptr };
    sqlite3_stmt* m_statement { nullptr };
};

// One connection, owned by one piece of work on one thread. Dropped, it goes back to its handle's idle list when
// open_db gave it and it is clean; otherwise it is closed.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db)
        : m_db(db)
    {
    }
    Connection(Connection&& other) noexcept
        : m_db(std::exchange(other.m_db, nullptr))
        , m_pooled(std::exchange(other.m_pooled, nullptr))
    {
    }
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    sqlite3* raw() const { return m_db; }

    DbResult<Statement> prepare(std::string_view sql) const;
    DbResult<void> execute_batch(std::string_view sql) const;

    // Runs one statement to completion; returns the number of rows it changed.
    template<typename... Args>
    DbResult<int> execute(std::string_view sql, Args const&... args) const
    {
        auto statement = TRY(prepare(sql));
        TRY(statement.bind_all(args...));
        while (TRY(statement.step())) { }
        return sqlite3_changes(m_db);
    }

    // Runs a query expected to give at least one row and maps its first row; no row is an access-layer error.
    template<typename Mapper, typename... Args>
    auto query_row(std::string_view sql, Mapper&& mapper, Args const&... args) const
        -> DbResult<typename std::invoke_result_t<Mapper, Statement&>::value_type>
    {
        auto statement = TRY(prepare(sql));
        TRY(statement.bind_all(args...));
        if (!TRY(statement.step()))
            return std::unexpected(access_error("Query returned no rows"));
        return mapper(statement);
    }

    // As query_row, but no row gives nothing.
    template<typename Mapper, typename... Args>
    auto query_optional(std::string_view sql, Mapper&& mapper, Args const&... args) const
        -> DbResult<std::optional<typename std::invoke_result_t<Mapper, Statement&>::value_type>>
    {
        using Value = typename std::invoke_result_t<Mapper, Statement&>::value_type;
        auto statement = TRY(prepare(sql));
        TRY(statement.bind_all(args...));
        if (!TRY(statement.step()))
            return std::optional<Value>();
        return std::optional<Value>(TRY(mapper(statement)));
    }

    // Maps every row, in the order the query gives them; a failing step or mapping fails the whole list.
    template<typename Mapper, typename... Args>
    auto query_all(std::string_view sql, Mapper&& mapper, Args const&... args) const
        -> DbResult<std::vector<typename std::invoke_result_t<Mapper, Statement&>::value_type>>
    {
        using Value = typename std::invoke_result_t<Mapper, Statement&>::value_type;
        auto statement = TRY(prepare(sql));
        TRY(statement.bind_all(args...));
        std::vector<Value> rows;
        while (TRY(statement.step()))
            rows.push_back(TRY(mapper(statement)));
        return rows;
    }

    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }
    int changes() const { return sqlite3_changes(m_db); }

private:
    friend DbResult<Connection> open_db(DbHandle const& handle, int flags, bool guarded);
    void release();

    sqlite3* m_db { nullptr };
    // Where the connection goes back to, and what it was opened as; null for one opened by path.
    PooledConnection* m_pooled { nullptr };
};

// Sizes in bytes of the values of one text or bytes column, read from the rows' record headers. Any expression on a
// value (a comparison, length() of a text) loads all of it first, and a value of tens of kilobytes lies on overflow
// pages; the header alone lies on the row's own page. Must be dropped before its connection.
class ValueSizeReader {
public:
    ValueSizeReader(Connection const& connection, std::string table, std::string column)
        : m_db(connection.raw())
        , m_table(std::move(table))
        , m_column(std::move(column))
    {
    }
    ValueSizeReader(ValueSizeReader const&) = delete;
    ValueSizeReader& operator=(ValueSizeReader const&) = delete;
    ~ValueSizeReader();

    // The size of the value in the row with this rowid; nothing when it cannot be read: no such row, a value that
    // is neither text nor bytes (NULL, a number), or a failure of the database.
    std::optional<std::int64_t> size_at(std::int64_t rowid);

private:
    sqlite3* m_db;
    std::string m_table;
    std::string m_column;
    sqlite3_blob* m_blob { nullptr };
};

// BEGIN (IMMEDIATE by default) on construction; rolls back when dropped without commit().
class Transaction {
public:
    static DbResult<Transaction> begin(Connection const& connection, bool immediate = true);
    // One unit of writes that may run inside a caller's open transaction: a savepoint there (its commit releases
    // it into the caller's transaction, dropping it undoes only its own writes), BEGIN IMMEDIATE elsewhere.
    static DbResult<Transaction> begin_or_nest(Connection const& connection);
    Transaction(Transaction&& other) noexcept
        : m_connection(std::exchange(other.m_connection, nullptr))
        , m_nested(other.m_nested)
    {
    }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    DbResult<void> commit();

private:
    Transaction(Connection const* connection, bool nested)
        : m_connection(connection)
        , m_nested(nested)
    {
    }
    Connection const* m_connection;
    bool m_nested { false };
};

// Commits the open transaction; a failed COMMIT is rolled back and its error returned.
DbResult<void> db_commit(Connection const& connection);
// Rolls the open transaction back; answers ROLLBACK's own failure, if any.
DbResult<void> db_rollback(Connection const& connection);

struct DbCaps {
    std::string sqlite_version;
    bool fts5 { false };
    bool trigram { false };
    bool json1 { false };
    bool trusted_schema_off { false };
    bool schema_changed { false };
};

// The handle's path. Never empty: an empty path would open a private temporary database and lose every write.
DbResult<std::string> db_path_string(DbHandle const& handle);

// Opens a connection with the busy time-out, WAL, synchronous NORMAL, foreign keys and, when `guarded`, the
// authorizer. A database file created here is made 0600, which its -wal and -shm files inherit.
// From a handle, an idle connection of the same flags and guard is taken when there is one (see DbHandle); a
// connection whose user changes a setting through the C API beyond the busy time-out must not come from a handle.
DbResult<Connection> open_db(DbHandle const& handle, int flags, bool guarded);
// Always a new connection, closed when dropped.
DbResult<Connection> open_db_path(std::string const& path, int flags, bool guarded);
// The path SQLite is to open for `path` (its folder's real path and its name), after checking through the owner of
// our folders that the file (created 0600 when `flags` create) and its -wal, -shm and -journal are neither links
// nor anything but regular files with one name; open it with SQLITE_OPEN_NOFOLLOW. URIs and in-memory databases
// come back as they are.
DbResult<std::string> confined_database_path(std::string const& path, int flags);

int db_authorizer(
    void* user_data, int action, char const* first, char const* second, char const* database, char const* trigger);

bool is_known_table_name(std::string_view name);

DbResult<DbCaps> db_capability_probe(Connection const& connection);
DbResult<std::int64_t> count_schema_objects(Connection const& connection);

} // namespace Quill
