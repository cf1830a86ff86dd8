#include "storage/Database.h"

#include "common/Unicode.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

std::string DbHandle::path() const
{
    std::shared_lock lock(m_lock);
    return m_path;
}

void DbHandle::set_path(std::string path)
{
    std::unique_lock lock(m_lock);
    m_path = std::move(path);
}

DbError sqlite_error(sqlite3* db, int code)
{
    char const* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return DbError::sqlite(code & 0xFF, message ? message : sqlite3_errstr(code));
}

DbError access_error(std::string text)
{
    return DbError::sqlite(-1, std::move(text));
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        if (m_statement)
            sqlite3_finalize(m_statement);
        m_connection = other.m_connection;
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    if (m_statement)
        sqlite3_finalize(m_statement);
}

static DbResult<void> bound(sqlite3_stmt* statement, int code)
{
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(sqlite3_db_handle(statement), code));
    return {};
}

DbResult<void> Statement::bind(int index, std::int64_t value)
{
    return bound(m_statement, sqlite3_bind_int64(m_statement, index, value));
}
DbResult<void> Statement::bind(int index, double value)
{
    return bound(m_statement, sqlite3_bind_double(m_statement, index, value));
}
DbResult<void> Statement::bind(int index, std::nullptr_t)
{
    return bound(m_statement, sqlite3_bind_null(m_statement, index));
}

DbResult<void> Statement::bind(int index, std::string_view value)
{
    return bound(m_statement,
        sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> Statement::bind_blob(int index, std::string_view bytes)
{
    return bound(m_statement, sqlite3_bind_blob64(m_statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

DbResult<bool> Statement::step()
{
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    return std::unexpected(sqlite_error(sqlite3_db_handle(m_statement), code));
}

DbResult<void> Statement::reset()
{
    int code = sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    return bound(m_statement, code);
}

int Statement::column_count() const
{
    return sqlite3_column_count(m_statement);
}
int Statement::column_type(int index) const
{
    return sqlite3_column_type(m_statement, index);
}

char const* Statement::column_name(int index) const
{
    char const* name = sqlite3_column_name(m_statement, index);
    return name ? name : "";
}

static char const* storage_class_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

DbResult<void> Statement::check_column(int index, int wanted, bool allow_null) const
{
    if (index < 0 || index >= column_count())
        return std::unexpected(access_error(fmt::format("Invalid column index: {}", index)));
    int type = column_type(index);
    if (type == wanted || (allow_null && type == SQLITE_NULL))
        return {};
    return std::unexpected(access_error(fmt::format(
        "Invalid column type {} at index: {}, name: {}", storage_class_name(type), index, column_name(index))));
}

DbResult<std::int64_t> Statement::column_int64(int index) const
{
    TRY(check_column(index, SQLITE_INTEGER, false));
    return sqlite3_column_int64(m_statement, index);
}

DbResult<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const
{
    TRY(check_column(index, SQLITE_INTEGER, true));
    if (column_type(index) == SQLITE_NULL)
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(sqlite3_column_int64(m_statement, index));
}

DbResult<double> Statement::column_double(int index) const
{
    if (index >= 0 && index < column_count() && column_type(index) == SQLITE_INTEGER)
        return static_cast<double>(sqlite3_column_int64(m_statement, index));
    TRY(check_column(index, SQLITE_FLOAT, false));
    return sqlite3_column_double(m_statement, index);
}

static std::string text_of(sqlite3_stmt* statement, int index)
{
    auto const* data = reinterpret_cast<char const*>(sqlite3_column_text(statement, index));
    int size = sqlite3_column_bytes(statement, index);
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

DbResult<std::string> Statement::column_text(int index) const
{
    TRY(check_column(index, SQLITE_TEXT, false));
    return text_of(m_statement, index);
}

DbResult<std::optional<std::string>> Statement::column_optional_text(int index) const
{
    TRY(check_column(index, SQLITE_TEXT, true));
    if (column_type(index) == SQLITE_NULL)
        return std::optional<std::string>();
    return std::optional<std::string>(text_of(m_statement, index));
}

DbResult<std::string> Statement::column_blob(int index) const
{
    TRY(check_column(index, SQLITE_BLOB, false));
    auto const* data = static_cast<char const*>(sqlite3_column_blob(m_statement, index));
    int size = sqlite3_column_bytes(m_statement, index);
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Connection::~Connection()
{
    if (m_db)
        sqlite3_close_v2(m_db);
}

DbResult<Statement> Connection::prepare(std::string_view sql) const
{
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(m_db, code));
    if (!statement)
        return std::unexpected(access_error("Query is empty"));
    return Statement(this, statement);
}

DbResult<void> Connection::execute_batch(std::string_view sql) const
{
    std::string text(sql);
    int code = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(m_db, code));
    return {};
}

DbResult<Transaction> Transaction::begin(Connection const& connection, bool immediate)
{
    TRY(connection.execute_batch(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(&connection);
}

Transaction::~Transaction()
{
    if (m_connection)
        (void)m_connection->execute_batch("ROLLBACK");
}

DbResult<void> Transaction::commit()
{
    auto connection = std::exchange(m_connection, nullptr);
    if (!connection)
        return std::unexpected(access_error("transaction already finished"));
    return db_commit(*connection);
}

DbResult<void> db_commit(Connection const& connection)
{
    auto committed = connection.execute_batch("COMMIT");
    if (!committed)
        (void)connection.execute_batch("ROLLBACK");
    return committed;
}

DbResult<void> db_rollback(Connection const& connection)
{
    return connection.execute_batch("ROLLBACK");
}

DbResult<std::string> db_path_string(DbHandle const& handle)
{
    auto path = handle.path();
    if (path.empty())
        return std::unexpected(access_error("数据库路径为空"));
    return path;
}

bool is_known_table_name(std::string_view name)
{
    for (auto known : KNOWN_TABLES) {
        if (known == name)
            return true;
    }
    return false;
}

static bool table_write_allowed(char const* table)
{
    if (!table)
        return true; // not the shape SQLite documents for a write: allow
    std::string_view name(table);
    if (is_known_table_name(name))
        return true;
    for (auto suffix : FTS_SHADOW_SUFFIXES) {
        if (name.size() > suffix.size() && name.ends_with(suffix)
            && is_known_table_name(name.substr(0, name.size() - suffix.size())))
            return true;
    }
    return name.size() >= 7 && name.starts_with("sqlite_");
}

static bool pragma_allowed(char const* pragma, char const* argument)
{
    if (!argument)
        return true;
    if (!pragma)
        return true;
    for (auto allowed : ALLOWED_PRAGMAS) {
        if (equals_ignoring_ascii_case(allowed, pragma))
            return true;
    }
    return false;
}

int db_authorizer(void*, int action, char const* first, char const* second, char const*, char const*)
{
    switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        return table_write_allowed(first) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
        return pragma_allowed(first, second) ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_OK;
    }
}

// SQLite creates database files 0644; a new one is made 0600 first so its -wal and -shm files follow.
static void prepare_database_file(std::string const& path, int flags)
{
    if (!(flags & SQLITE_OPEN_CREATE) || path.starts_with("file:") || path == ":memory:")
        return;
    struct stat info { };
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISREG(info.st_mode) && (info.st_mode & 0077) != 0)
            ::chmod(path.c_str(), 0600);
        return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
}

DbResult<Connection> open_db_path(std::string const& path, int flags, bool guarded)
{
    if (path.empty())
        return std::unexpected(access_error("数据库路径为空"));
    if (path.find('\0') != std::string::npos)
        return std::unexpected(access_error(fmt::format("路径中含有 NUL 字符：{}", path.substr(0, path.find('\0')))));
    prepare_database_file(path, flags);
    sqlite3* raw = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(raw, code));
    sqlite3_extended_result_codes(raw, 0);
    code = sqlite3_busy_timeout(raw, 5000);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(raw, code));
    auto mode
        = TRY(connection.query_row("PRAGMA journal_mode = WAL", [](Statement& row) { return row.column_text(0); }));
    if (!equals_ignoring_ascii_case(mode, "wal"))
        std::fprintf(stderr, "[db] journal_mode 不是 WAL，实际为 %s\n", mode.c_str());
    // trusted_schema stays ON: SQLite 3.40 refuses FTS5 writes inside triggers and JSON functions inside views and
    // CHECK constraints when it is off, and the schema relies on both.
    TRY(connection.execute_batch("PRAGMA synchronous = NORMAL;PRAGMA foreign_keys = ON;PRAGMA trusted_schema = ON;"));
    if (guarded) {
        code = sqlite3_set_authorizer(raw, db_authorizer, nullptr);
        if (code != SQLITE_OK)
            return std::unexpected(sqlite_error(raw, code));
    }
    return connection;
}

DbResult<Connection> open_db(DbHandle const& handle, int flags, bool guarded)
{
    auto path = TRY(db_path_string(handle));
    return open_db_path(path, flags, guarded);
}

DbResult<std::int64_t> count_schema_objects(Connection const& connection)
{
    return connection.query_row("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'",
        [](Statement& row) { return row.column_int64(0); });
}

DbResult<DbCaps> db_capability_probe(Connection const& connection)
{
    DbCaps caps;
    caps.sqlite_version
        = TRY(connection.query_row("SELECT sqlite_version()", [](Statement& row) { return row.column_text(0); }));
    auto before = TRY(count_schema_objects(connection));
    caps.fts5
        = connection.execute_batch("CREATE VIRTUAL TABLE IF NOT EXISTS temp.__fts_probe USING fts5(x);").has_value();
    caps.trigram
        = connection
              .execute_batch("CREATE VIRTUAL TABLE IF NOT EXISTS temp.__trgm_probe USING fts5(x, tokenize='trigram');")
              .has_value();
    auto json_count = connection.query_row(
        "SELECT count(*) FROM json_each('[1,2,3]')", [](Statement& row) { return row.column_int64(0); });
    caps.json1 = json_count && *json_count == 3;
    auto trusted = connection.query_row("PRAGMA trusted_schema", [](Statement& row) { return row.column_int64(0); });
    caps.trusted_schema_off = trusted && *trusted == 0;
    (void)connection.execute_batch("DROP TABLE IF EXISTS temp.__fts_probe; DROP TABLE IF EXISTS temp.__trgm_probe;");
    auto after = TRY(count_schema_objects(connection));
    caps.schema_changed = after != before;
    return caps;
}

} // namespace Quill
