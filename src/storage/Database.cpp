#include "storage/Database.h"

#include "common/Confined.h"

#include "common/Unicode.h"
#include "storage/StatementCache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace Quill {

namespace {

// Idle prepared statements of the connections that asked for reuse, by connection and SQL text. Kept here rather
// than in Connection so the cache stays a detail of this file. A statement taken from the cache goes back when its
// Statement is dropped (reset, bindings cleared, so it holds no lock while idle); a second one of the same text
// prepared while the first is in use simply joins the pool.
struct StatementPools {
    static constexpr std::size_t MAX_TEXTS = 64;
    static constexpr std::size_t MAX_IDLE_PER_TEXT = 4;
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;
};

std::mutex s_pools_lock;
std::unordered_map<sqlite3*, StatementPools> s_pools;
// Connections with a cache; while zero, prepare and finalize never touch the lock.
std::atomic<int> s_cached_connections { 0 };

sqlite3_stmt* take_cached_statement(sqlite3* db, std::string_view sql)
{
    if (s_cached_connections.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard guard(s_pools_lock);
    auto pools = s_pools.find(db);
    if (pools == s_pools.end())
        return nullptr;
    auto idle = pools->second.idle.find(std::string(sql));
    if (idle == pools->second.idle.end() || idle->second.empty())
        return nullptr;
    auto* statement = idle->second.back();
    idle->second.pop_back();
    return statement;
}

// Keeps the statement for reuse when its connection has a cache with room; finalizes it otherwise.
void release_statement(sqlite3_stmt* statement)
{
    if (!statement)
        return;
    if (s_cached_connections.load(std::memory_order_acquire) > 0) {
        std::lock_guard guard(s_pools_lock);
        auto pools = s_pools.find(sqlite3_db_handle(statement));
        char const* text = sqlite3_sql(statement);
        if (pools != s_pools.end() && text) {
            auto& idle = pools->second.idle;
            auto slot = idle.find(text);
            if (slot == idle.end() && idle.size() < StatementPools::MAX_TEXTS)
                slot = idle.emplace(text, std::vector<sqlite3_stmt*> {}).first;
            if (slot != idle.end() && slot->second.size() < StatementPools::MAX_IDLE_PER_TEXT) {
                sqlite3_reset(statement);
                sqlite3_clear_bindings(statement);
                slot->second.push_back(statement);
                return;
            }
        }
    }
    sqlite3_finalize(statement);
}

// Finalizes the connection's idle statements and forgets its cache, before the connection closes.
void drop_statement_cache(sqlite3* db)
{
    if (!db || s_cached_connections.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard guard(s_pools_lock);
    auto pools = s_pools.find(db);
    if (pools == s_pools.end())
        return;
    for (auto& [text, statements] : pools->second.idle) {
        for (auto* statement : statements)
            sqlite3_finalize(statement);
    }
    s_pools.erase(pools);
    s_cached_connections.fetch_sub(1, std::memory_order_release);
}

} // namespace

void enable_statement_cache(Connection const& connection)
{
    if (!connection.raw())
        return;
    std::lock_guard guard(s_pools_lock);
    if (s_pools.try_emplace(connection.raw()).second)
        s_cached_connections.fetch_add(1, std::memory_order_release);
}

// What a handle's connection was opened as, and whether its user changed it since: a pragma that sets a value, a
// temporary or attached schema. The authorizer watches every statement the connection prepares.
struct PooledConnection {
    std::shared_ptr<ConnectionPool> pool;
    int flags { 0 };
    bool guarded { false };
    // The handle's path at the open, by its generation and by the file it named then.
    std::uint64_t generation { 0 };
    dev_t device { 0 };
    ino_t inode { 0 };
    bool changed { false };
};

namespace {

struct IdleConnection {
    sqlite3* db { nullptr };
    PooledConnection* pooled { nullptr };
};

// A few per kind: as many as commands run at once against one database, in practice.
constexpr std::size_t MAX_IDLE_PER_KIND = 4;
constexpr int BUSY_TIMEOUT_MS = 5000;

void close_connection(sqlite3* db, PooledConnection* pooled)
{
    delete pooled;
    if (db)
        sqlite3_close_v2(db);
}

// A statement stepped and not reset holds a read snapshot, or a write lock, for whoever still has it. Idle ones
// are harmless: full-text tables keep their own prepared statements for the connection's life.
bool has_busy_statement(sqlite3* db)
{
    for (auto* statement = sqlite3_next_stmt(db, nullptr); statement; statement = sqlite3_next_stmt(db, statement)) {
        if (sqlite3_stmt_busy(statement))
            return true;
    }
    return false;
}

void close_all(std::vector<IdleConnection> const& connections)
{
    for (auto const& connection : connections)
        close_connection(connection.db, connection.pooled);
}

} // namespace

// The idle connections of one handle. Shared with the connections it handed out, which may outlive the handle.
struct ConnectionPool {
    std::mutex lock;
    // Bumped by every set_path: a connection of an earlier generation is never kept.
    std::uint64_t generation { 0 };
    bool closed { false };
    std::vector<IdleConnection> idle;

    // The most recently used idle connection of the kind, if any. Under `lock`.
    IdleConnection take(int flags, bool guarded)
    {
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
            if (it->pooled->flags == flags && it->pooled->guarded == guarded) {
                auto found = *it;
                idle.erase(std::next(it).base());
                return found;
            }
        }
        return {};
    }

    // Keeps the connection when it is as clean as a fresh one and there is room; false leaves it to the caller.
    bool give_back(sqlite3* db, PooledConnection* pooled)
    {
        if (pooled->changed || !sqlite3_get_autocommit(db) || has_busy_statement(db))
            return false;
        std::lock_guard guard(lock);
        if (closed || pooled->generation != generation)
            return false;
        auto same_kind = std::count_if(idle.begin(), idle.end(), [&](IdleConnection const& other) {
            return other.pooled->flags == pooled->flags && other.pooled->guarded == pooled->guarded;
        });
        if (static_cast<std::size_t>(same_kind) >= MAX_IDLE_PER_KIND)
            return false;
        idle.push_back({ db, pooled });
        return true;
    }

    // Takes out the idle connections of another file than the one now at the path (deleted or replaced).
    std::vector<IdleConnection> take_other_files(dev_t device, ino_t inode)
    {
        std::lock_guard guard(lock);
        std::vector<IdleConnection> stale;
        std::erase_if(idle, [&](IdleConnection const& connection) {
            if (connection.pooled->device == device && connection.pooled->inode == inode)
                return false;
            stale.push_back(connection);
            return true;
        });
        return stale;
    }

    std::vector<IdleConnection> take_all()
    {
        std::lock_guard guard(lock);
        return std::exchange(idle, {});
    }
};

DbHandle::DbHandle(std::string path)
    : m_busy_timeout_ms(BUSY_TIMEOUT_MS)
    , m_path(std::move(path))
    , m_pool(std::make_shared<ConnectionPool>())
{
}

DbHandle::~DbHandle()
{
    std::vector<IdleConnection> idle;
    {
        std::lock_guard guard(m_pool->lock);
        m_pool->closed = true;
        idle.swap(m_pool->idle);
    }
    close_all(idle);
}

void DbHandle::close_idle() const
{
    close_all(m_pool->take_all());
}

void DbHandle::set_busy_timeout(std::chrono::milliseconds timeout)
{
    m_busy_timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

std::chrono::milliseconds DbHandle::busy_timeout() const
{
    return std::chrono::milliseconds(m_busy_timeout_ms.load());
}

std::size_t DbHandle::idle_count() const
{
    std::lock_guard guard(m_pool->lock);
    return m_pool->idle.size();
}

std::string DbHandle::path() const
{
    std::shared_lock lock(m_lock);
    return m_path;
}

void DbHandle::refuse(DbError error)
{
    std::vector<IdleConnection> previous;
    {
        std::unique_lock lock(m_lock);
        m_refusal = std::move(error);
        std::lock_guard pool_lock(m_pool->lock);
        ++m_pool->generation;
        previous.swap(m_pool->idle);
    }
    close_all(previous);
}

void DbHandle::set_path(std::string path)
{
    std::vector<IdleConnection> previous;
    {
        std::unique_lock lock(m_lock);
        m_path = std::move(path);
        m_refusal.reset();
        std::lock_guard pool_lock(m_pool->lock);
        ++m_pool->generation;
        previous.swap(m_pool->idle);
    }
    close_all(previous);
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
        release_statement(m_statement);
        m_connection = other.m_connection;
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    release_statement(m_statement);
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

// SQLite binds NULL for a null data pointer, and an empty std::string_view may carry one: empty text and empty
// bytes must stay empty values, never turn into NULL (a NOT NULL column would refuse them).
static char const* non_null_data(std::string_view value)
{
    return value.data() ? value.data() : "";
}

DbResult<void> Statement::bind(int index, std::string_view value)
{
    return bound(m_statement,
        sqlite3_bind_text64(m_statement, index, non_null_data(value), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> Statement::bind_blob(int index, std::string_view bytes)
{
    return bound(
        m_statement, sqlite3_bind_blob64(m_statement, index, non_null_data(bytes), bytes.size(), SQLITE_TRANSIENT));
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

DbResult<std::string_view> Statement::column_text_view(int index) const
{
    TRY(check_column(index, SQLITE_TEXT, false));
    auto const* data = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, index));
    int size = sqlite3_column_bytes(m_statement, index);
    return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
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
        release();
        m_db = std::exchange(other.m_db, nullptr);
        m_pooled = std::exchange(other.m_pooled, nullptr);
    }
    return *this;
}

Connection::~Connection()
{
    release();
}

void Connection::release()
{
    auto* db = std::exchange(m_db, nullptr);
    auto* pooled = std::exchange(m_pooled, nullptr);
    drop_statement_cache(db);
    if (db && pooled && pooled->pool->give_back(db, pooled))
        return;
    close_connection(db, pooled);
}

DbResult<Statement> Connection::prepare(std::string_view sql) const
{
    if (auto* cached = take_cached_statement(m_db, sql))
        return Statement(this, cached);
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

ValueSizeReader::~ValueSizeReader()
{
    if (m_blob)
        sqlite3_blob_close(m_blob);
}

std::optional<std::int64_t> ValueSizeReader::size_at(std::int64_t rowid)
{
    // A blob handle finds the row and parses its header without reading the value; moved to the next row, it keeps
    // its compiled program. After a failure it is closed, since SQLite leaves it unusable.
    int code = m_blob ? sqlite3_blob_reopen(m_blob, rowid)
                      : sqlite3_blob_open(m_db, "main", m_table.c_str(), m_column.c_str(), rowid, 0, &m_blob);
    if (code != SQLITE_OK) {
        if (m_blob)
            sqlite3_blob_close(std::exchange(m_blob, nullptr));
        return std::nullopt;
    }
    return sqlite3_blob_bytes(m_blob);
}

DbResult<Transaction> Transaction::begin(Connection const& connection, bool immediate)
{
    TRY(connection.execute(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(&connection, false);
}

DbResult<Transaction> Transaction::begin_or_nest(Connection const& connection)
{
    bool nested = sqlite3_get_autocommit(connection.raw()) == 0;
    TRY(connection.execute(nested ? "SAVEPOINT nested_write" : "BEGIN IMMEDIATE"));
    return Transaction(&connection, nested);
}

Transaction::~Transaction()
{
    if (!m_connection)
        return;
    if (m_nested)
        (void)m_connection->execute_batch("ROLLBACK TO nested_write; RELEASE nested_write");
    else
        (void)m_connection->execute("ROLLBACK");
}

DbResult<void> Transaction::commit()
{
    auto connection = std::exchange(m_connection, nullptr);
    if (!connection)
        return std::unexpected(access_error("transaction already finished"));
    if (m_nested) {
        auto released = connection->execute_batch("RELEASE nested_write");
        if (!released)
            (void)connection->execute_batch("ROLLBACK TO nested_write; RELEASE nested_write");
        return released;
    }
    return db_commit(*connection);
}

DbResult<void> db_commit(Connection const& connection)
{
    auto committed = connection.execute("COMMIT");
    if (!committed) {
        (void)connection.execute("ROLLBACK");
        return std::unexpected(std::move(committed.error()));
    }
    return {};
}

DbResult<void> db_rollback(Connection const& connection)
{
    TRY(connection.execute("ROLLBACK"));
    return {};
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

// Creating, dropping or altering a schema object (temporary ones included), a virtual table, or attaching and
// detaching a database.
static bool changes_schema(int action)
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
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
        return true;
    default:
        return false;
    }
}

int db_authorizer(void*, int action, char const* first, char const* second, char const*, char const*)
{
    if (changes_schema(action))
        return SQLITE_DENY;
    switch (action) {
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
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

// SQLite creates database files 0644; a new one is made 0600 first so its -wal and -shm files follow. The file is
// opened through the owner of our folders (no link at its name, nothing but a regular file with one name, nothing
// waited on) and its permissions are set on that descriptor; its -wal, -shm and -journal, which SQLite opens by name,
// must be absent or regular files with one name. SQLite gets the folder's real path, so that SQLITE_OPEN_NOFOLLOW
// refuses a link put on the way afterwards without refusing a home folder the user made a link.
DbResult<std::string> confined_database_path(std::string const& path, int flags)
{
    if (path.starts_with("file:") || path == ":memory:" || (flags & SQLITE_OPEN_MEMORY))
        return path;
    std::filesystem::path file(path);
    auto leaf = file.filename();
    if (leaf.empty() || leaf == "." || leaf == "..")
        return path;
    auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved)
        return path; // SQLite reports the missing folder as it always did
    std::filesystem::path real(resolved);
    std::free(resolved);
    auto confined = ConfinedPath::make(real, real / leaf);
    if (!confined)
        return std::unexpected(access_error(confined.error().text));
    bool create = (flags & SQLITE_OPEN_CREATE) != 0;
    auto opened = confined_open_file(
        *confined, { .write = (flags & SQLITE_OPEN_READWRITE) != 0, .create = create, .mode = 0600 });
    if (!opened && !(opened.error().kind == ConfinedErrorKind::Missing && !create))
        return std::unexpected(access_error(opened.error().text));
    if (opened) {
        struct stat info { };
        if (create && ::fstat(*opened, &info) == 0 && (info.st_mode & 0077) != 0)
            (void)::fchmod(*opened, 0600);
        ::close(*opened);
    }
    for (char const* suffix : { "-wal", "-shm", "-journal" }) {
        auto side = ConfinedPath::make(real, real / (leaf.string() + suffix));
        if (!side)
            return std::unexpected(access_error(side.error().text));
        if (auto checked = confined_check_side_file(*side); !checked)
            return std::unexpected(access_error(checked.error().text));
    }
    return (real / leaf).string();
}

namespace {

// What a connection changes about itself, as its authorizer sees it: a value given to a pragma, a temporary
// schema object, an attached database, a virtual table. Any such connection is closed rather than kept.
bool changes_connection(int action, char const* argument)
{
    if (action == SQLITE_PRAGMA)
        return argument != nullptr;
    return changes_schema(action);
}

// The authorizer of a handle's connection: the guard's verdict when guarded, and a note of what changed.
int pooled_authorizer(
    void* user_data, int action, char const* first, char const* second, char const* database, char const* trigger)
{
    auto* pooled = static_cast<PooledConnection*>(user_data);
    int verdict = pooled->guarded ? db_authorizer(nullptr, action, first, second, database, trigger) : SQLITE_OK;
    if (verdict == SQLITE_OK && changes_connection(action, second))
        pooled->changed = true;
    return verdict;
}

// Only a database file named by a plain path is kept: a fresh in-memory or URI-named database must stay fresh.
bool poolable(std::string const& path, int flags)
{
    return !(flags & SQLITE_OPEN_MEMORY) && !path.starts_with("file:") && path != ":memory:";
}

DbResult<Connection> open_connection(std::string const& path, int flags)
{
    if (path.empty())
        return std::unexpected(access_error("数据库路径为空"));
    if (path.find('\0') != std::string::npos)
        return std::unexpected(access_error(fmt::format("路径中含有 NUL 字符：{}", path.substr(0, path.find('\0')))));
    auto confined = TRY(confined_database_path(path, flags));
    sqlite3* raw = nullptr;
    int code
        = sqlite3_open_v2(confined.c_str(), &raw, confined == path ? flags : flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    Connection connection(raw);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(raw, code));
    sqlite3_extended_result_codes(raw, 0);
    code = sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(raw, code));
    auto mode
        = TRY(connection.query_row("PRAGMA journal_mode = WAL", [](Statement& row) { return row.column_text(0); }));
    if (!equals_ignoring_ascii_case(mode, "wal"))
        std::fprintf(stderr, "[db] journal_mode 不是 WAL，实际为 %s\n", mode.c_str());
    // trusted_schema stays ON: SQLite 3.40 refuses FTS5 writes inside triggers and JSON functions inside views and
    // CHECK constraints when it is off, and the schema relies on both.
    TRY(connection.execute_batch("PRAGMA synchronous = NORMAL;PRAGMA foreign_keys = ON;PRAGMA trusted_schema = ON;"));
    return connection;
}

using Authorizer = int (*)(void*, int, char const*, char const*, char const*, char const*);

DbResult<void> set_authorizer(sqlite3* db, Authorizer authorizer, void* user_data)
{
    int code = sqlite3_set_authorizer(db, authorizer, user_data);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(db, code));
    return {};
}

} // namespace

DbResult<Connection> open_db_path(std::string const& path, int flags, bool guarded)
{
    auto connection = TRY(open_connection(path, flags));
    if (guarded)
        TRY(set_authorizer(connection.raw(), db_authorizer, nullptr));
    return connection;
}

DbResult<Connection> open_db(DbHandle const& handle, int flags, bool guarded)
{
    std::string path;
    std::uint64_t generation = 0;
    IdleConnection idle;
    {
        std::shared_lock lock(handle.m_lock);
        if (handle.m_refusal)
            return std::unexpected(*handle.m_refusal);
        path = handle.m_path;
        std::lock_guard pool_lock(handle.m_pool->lock);
        generation = handle.m_pool->generation;
        idle = handle.m_pool->take(flags, guarded);
    }
    struct stat info { };
    bool found = !path.empty() && ::stat(path.c_str(), &info) == 0;
    if (idle.db) {
        if (found && info.st_dev == idle.pooled->device && info.st_ino == idle.pooled->inode) {
            // The one setting a user may change through the C API (a longer wait for a VACUUM).
            sqlite3_busy_timeout(idle.db, handle.m_busy_timeout_ms);
            sqlite3_set_last_insert_rowid(idle.db, 0);
            Connection connection(idle.db);
            connection.m_pooled = idle.pooled;
            return connection;
        }
        close_connection(idle.db, idle.pooled);
    }
    // The idle connections of a file deleted or replaced since go before a new connection opens the path: closing
    // the last connection of a file removes its -wal and -shm by name, which would by then be the new file's.
    close_all(found ? handle.m_pool->take_other_files(info.st_dev, info.st_ino) : handle.m_pool->take_all());
    if (path.empty())
        return std::unexpected(access_error("数据库路径为空"));
    if (!poolable(path, flags))
        return open_db_path(path, flags, guarded);
    auto connection = TRY(open_connection(path, flags));
    if (int wait = handle.m_busy_timeout_ms; wait != BUSY_TIMEOUT_MS)
        sqlite3_busy_timeout(connection.raw(), wait);
    if (!found && ::stat(path.c_str(), &info) != 0) {
        if (guarded)
            TRY(set_authorizer(connection.raw(), db_authorizer, nullptr));
        return connection;
    }
    auto* pooled = new PooledConnection { handle.m_pool, flags, guarded, generation, info.st_dev, info.st_ino };
    connection.m_pooled = pooled;
    if (auto installed = set_authorizer(connection.raw(), pooled_authorizer, pooled); !installed) {
        pooled->changed = true;
        return std::unexpected(installed.error());
    }
    return connection;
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
