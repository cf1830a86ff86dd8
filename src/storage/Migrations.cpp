#include "storage/Migrations.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "platform/ProductFolder.h"
#include "storage/DemoPurge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr int KEPT_BACKUPS = 3;

DbError io_error(std::error_code error, fs::path const& path)
{
    return DbError::io(fmt::format("{}: {}", path.string(), error.message()));
}

// The backups folder beside the database is ours: it and the names in it are reached without following a link.
DbResult<ConfinedPath> in_backups(fs::path const& folder, fs::path const& name = {})
{
    auto confined = ConfinedPath::in_root(folder, name);
    if (!confined)
        return std::unexpected(DbError::io(fmt::format("{}: {}", folder.string(), confined.error().text)));
    return std::move(*confined);
}

DbResult<void> create_folder(fs::path const& folder)
{
    auto own = TRY(in_backups(folder));
    if (auto created = confined_create_folders(own, { .folder_mode = 0700, .exact_folder_mode = true }); !created)
        return std::unexpected(DbError::io(fmt::format("{}: {}", folder.string(), created.error().text)));
    return {};
}

// On the file itself, opened through the owner of our folders: a link put at its name is refused, never followed to
// another program's file.
DbResult<void> set_private_mode(fs::path const& path)
{
    auto folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto confined = ConfinedPath::make(fs::absolute(folder), fs::absolute(folder) / path.filename());
    if (!confined)
        return std::unexpected(io_error(std::error_code(confined.error().code, std::generic_category()), path));
    auto opened = confined_open_file(*confined, { .write = true });
    if (!opened)
        return std::unexpected(DbError::io(fmt::format("{}: {}", path.string(), opened.error().text)));
    int changed = ::fchmod(*opened, 0600) == 0 ? 0 : errno;
    ::close(*opened);
    if (changed != 0)
        return std::unexpected(io_error(std::error_code(changed, std::generic_category()), path));
    return {};
}

std::string quoted_sql_text(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    for (char c : text) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    quoted += '\'';
    return quoted;
}

DbResult<std::int64_t> read_user_version(Connection const& connection)
{
    return connection.query_row("PRAGMA user_version", [](Statement& row) { return row.column_int64(0); });
}

// A plain connection to a backup copy: none of open_db's pragmas, so checking the copy never changes it.
DbResult<Connection> open_backup(fs::path const& path)
{
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    auto confined = TRY(confined_database_path(path.string(), flags));
    sqlite3* raw = nullptr;
    int code = sqlite3_open_v2(confined.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    Connection connection(raw);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(raw, code));
    code = sqlite3_busy_timeout(raw, 5000);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(raw, code));
    return connection;
}

DbResult<void> verify_backup(fs::path const& path, std::int64_t version)
{
    auto backup = TRY(open_backup(path));
    auto backup_version = TRY(read_user_version(backup));
    if (backup_version != version) {
        return std::unexpected(DbError::message(
            fmt::format("迁移前备份的版本是 {}，与源库 {} 不一致，已停止迁移", backup_version, version)));
    }
    auto verdict = TRY(backup.query_row("PRAGMA integrity_check", [](Statement& row) { return row.column_text(0); }));
    if (!equals_ignoring_ascii_case(verdict, "ok"))
        return std::unexpected(DbError::message(fmt::format("迁移前备份未通过完整性校验（{}），已停止迁移", verdict)));
    return {};
}

// Turns foreign keys back on however the step ends; the pragma is a no-op inside a transaction, so the step's
// transaction is always finished before this runs.
class ForeignKeysOff {
public:
    static DbResult<ForeignKeysOff> begin(Connection const& connection)
    {
        TRY(connection.execute_batch("PRAGMA foreign_keys = OFF"));
        return ForeignKeysOff(connection);
    }
    ForeignKeysOff(ForeignKeysOff&& other) noexcept
        : m_connection(std::exchange(other.m_connection, nullptr))
    {
    }
    ~ForeignKeysOff()
    {
        if (m_connection)
            (void)m_connection->execute_batch("PRAGMA foreign_keys = ON");
    }

private:
    explicit ForeignKeysOff(Connection const& connection)
        : m_connection(&connection)
    {
    }
    Connection const* m_connection;
};

DbResult<void> check_foreign_keys(Connection const& connection, std::int64_t version, std::string_view table)
{
    auto violation = TRY(connection.query_optional(
        fmt::format("PRAGMA foreign_key_check({})", table), [](Statement& row) { return row.column_text(0); }));
    if (violation) {
        return std::unexpected(
            DbError::message(fmt::format("迁移到版本 {} 后表 {} 的外键不一致，已回滚", version, *violation)));
    }
    return {};
}

DbResult<void> apply_step(Connection const& connection, MigrationScript const& script)
{
    std::optional<ForeignKeysOff> foreign_keys_off;
    if (script.rebuilds_table())
        foreign_keys_off.emplace(TRY(ForeignKeysOff::begin(connection)));
    TRY(connection.execute_batch("BEGIN IMMEDIATE"));
    auto applied = connection.execute_batch(script.sql);
    for (auto table : script.checked_references) {
        if (applied && !table.empty())
            applied = check_foreign_keys(connection, script.version, table);
    }
    if (applied)
        applied = connection.execute_batch("COMMIT");
    if (!applied) {
        (void)connection.execute_batch("ROLLBACK");
        return std::unexpected(applied.error());
    }
    return {};
}

std::string_view script_of(std::int64_t version)
{
    for (auto const& script : MIGRATIONS) {
        if (script.version == version)
            return script.sql;
    }
    return {};
}

// The verdict of the quick check: none when the file is whole, else what is wrong. A check that cannot even read
// the file (SQLITE_CORRUPT, SQLITE_NOTADB) is a verdict too; any other failure is returned.
bool is_damage_code(DbError const& error)
{
    auto code = error.code().value_or(0) & 0xff;
    return error.kind() == Error::Kind::Sqlite && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB);
}

DbResult<std::optional<std::string>> damage_of(Connection const& connection)
{
    auto verdict = connection.query_row("PRAGMA quick_check", [](Statement& row) { return row.column_text(0); });
    if (!verdict) {
        if (is_damage_code(verdict.error()))
            return std::optional<std::string>(verdict.error().text());
        return std::unexpected(verdict.error());
    }
    if (equals_ignoring_ascii_case(*verdict, "ok"))
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(*verdict));
}

// A copy set aside at an earlier start that still holds the file as it is: as large, made after its last change,
// with a write-ahead log copy exactly when the file has one, as large. Nothing writes into a refused file, so
// every start after the first finds it.
std::optional<fs::path> earlier_damaged_copy(fs::path const& folder, fs::path const& path)
{
    auto lstat_path = [](fs::path const& file) -> std::optional<struct stat>
    {
        struct stat info { };
        if (::lstat(file.c_str(), &info) != 0)
            return std::nullopt;
        return info;
    };
    auto prefix = path.filename().string() + ".damaged-";
    auto wal_of = [](fs::path file) { return file += "-wal"; };
    auto file = lstat_path(path);
    if (!file)
        return std::nullopt;
    auto wal = lstat_path(wal_of(path));
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size()
            || name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            continue;
        auto copy = lstat_path(entry.path());
        if (!copy || !S_ISREG(copy->st_mode) || copy->st_size != file->st_size
            || copy->st_mtim.tv_sec < file->st_mtim.tv_sec)
            continue;
        auto copy_wal = lstat_path(wal_of(entry.path()));
        if (wal.has_value() != copy_wal.has_value() || (wal && copy_wal->st_size != wal->st_size))
            continue;
        return entry.path();
    }
    return std::nullopt;
}

// A byte copy of the damaged file (and of its write-ahead log) beside it, "<name>.damaged-<ms>", for whoever tries
// to rescue it; the file itself stays where it is. One copy, however many starts find the same damage: a copy per
// start would fill the disk with the whole database again and again.
DbResult<fs::path> set_damaged_copy_aside(fs::path const& path, std::int64_t ms)
{
    auto folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (auto earlier = earlier_damaged_copy(folder, path))
        return *earlier;
    auto aside = folder / fmt::format("{}.damaged-{}", path.filename().string(), ms);
    for (std::string_view suffix : { "", "-wal" }) {
        auto source = path;
        source += std::string(suffix);
        auto target = aside;
        target += std::string(suffix);
        if (!suffix.empty() && ::access(source.c_str(), F_OK) != 0)
            continue;
        auto confined = TRY(in_backups(folder, target.filename()));
        if (auto copied = confined_copy_new_file(source, confined); !copied)
            return std::unexpected(io_error(std::error_code(copied.error().code, std::generic_category()), target));
        TRY(set_private_mode(target));
    }
    return aside;
}

} // namespace

bool db_error_is_damage(DbError const& error)
{
    return error.kind() == Error::Kind::Sqlite && (error.code().value_or(0) & 0xff) == SQLITE_CORRUPT;
}

std::optional<fs::path> newest_verified_backup(fs::path const& folder)
{
    auto backups = list_db_backups(folder);
    if (!backups)
        return std::nullopt;
    std::sort(backups->begin(), backups->end(), [](DbBackup const& left, DbBackup const& right) {
        if (left.modified != right.modified)
            return left.modified > right.modified;
        return left.path > right.path;
    });
    for (auto const& backup : *backups) {
        // Read only, so that checking a backup never changes it. A link, FIFO or socket put among the backups is
        // passed over at once, never followed nor waited on at start-up.
        int const flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
        auto confined = confined_database_path(backup.path.string(), flags);
        if (!confined)
            continue;
        sqlite3* raw = nullptr;
        int code = sqlite3_open_v2(confined->c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
        Connection connection(raw);
        if (code != SQLITE_OK)
            continue;
        auto verdict
            = connection.query_row("PRAGMA integrity_check", [](Statement& row) { return row.column_text(0); });
        if (verdict && equals_ignoring_ascii_case(*verdict, "ok"))
            return backup.path;
    }
    return std::nullopt;
}

std::string backup_file_name(std::int64_t version, std::int64_t ms)
{
    return fmt::format("quillstrand-v{}-{}.db", version, ms);
}

DbResult<fs::path> make_verified_backup(
    Connection const& connection, fs::path const& folder, std::int64_t version, std::int64_t ms)
{
    TRY(create_folder(folder));
    std::error_code error;
    auto path = folder / backup_file_name(version, ms);
    auto backup = TRY(in_backups(folder, path.filename()));
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
        if (auto removed = confined_remove_tree(backup); !removed)
            return std::unexpected(io_error(std::error_code(removed.error().code, std::generic_category()), path));
    }
    // VACUUM INTO accepts an empty file; creating it first keeps the copy private from its first byte.
    auto created = confined_open_new_file(backup, 0600);
    if (!created)
        return std::unexpected(io_error(std::error_code(created.error().code, std::generic_category()), path));
    struct stat made { };
    int looked = ::fstat(*created, &made) == 0 ? 0 : errno;
    ::close(*created);
    if (looked != 0) {
        (void)confined_remove_file(backup);
        return std::unexpected(io_error(std::error_code(looked, std::generic_category()), path));
    }

    // SQLite opens the copy by name: it is checked to be the file just made (no link, one name) and named by its
    // folder's real path.
    auto into = confined_database_path(path.string(), SQLITE_OPEN_READWRITE);
    if (!into) {
        (void)confined_remove_file(backup);
        return std::unexpected(into.error());
    }
    // The name SQLite gets must still be the file made above: the backups folder swapped for a link meanwhile
    // would otherwise send the whole database into a file elsewhere.
    struct stat named { };
    if (::lstat(into->c_str(), &named) != 0 || named.st_dev != made.st_dev || named.st_ino != made.st_ino) {
        (void)confined_remove_file(backup);
        return std::unexpected(
            DbError::message(fmt::format("{} 在备份时被换成了别的文件，备份没有写", path_text(path))));
    }
    auto vacuumed = connection.execute_batch(fmt::format("VACUUM INTO {}", quoted_sql_text(*into)));
    if (!vacuumed) {
        (void)confined_remove_file(backup);
        return std::unexpected(vacuumed.error());
    }
    auto verified = verify_backup(path, version);
    if (!verified) {
        (void)confined_remove_file(backup);
        for (char const* suffix : { "-wal", "-shm", "-journal" }) {
            if (auto beside = in_backups(folder, path.filename().string() + suffix))
                (void)confined_remove_file(*beside);
        }
        return std::unexpected(verified.error());
    }
    TRY(set_private_mode(path));
    return path;
}

DbResult<std::vector<DbBackup>> list_db_backups(fs::path const& folder)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return std::unexpected(io_error(error, folder));
    std::vector<DbBackup> backups;
    for (auto const& entry : entries) {
        auto name = entry.path().filename().string();
        if (!is_valid_utf8(name) || !name.starts_with("quillstrand-v") || !name.ends_with(".db"))
            continue;
        std::error_code time_error;
        auto modified = fs::last_write_time(entry.path(), time_error);
        if (time_error)
            continue;
        backups.push_back({ modified, entry.path() });
    }
    return backups;
}

DbResult<void> prune_db_backups(fs::path const& folder)
{
    auto backups = TRY(list_db_backups(folder));
    if (backups.size() <= KEPT_BACKUPS)
        return {};
    // Newest first; equal times fall back to the name, whose millisecond stamp orders them the same way.
    std::sort(backups.begin(), backups.end(), [](DbBackup const& left, DbBackup const& right) {
        if (left.modified != right.modified)
            return left.modified > right.modified;
        return left.path > right.path;
    });
    for (auto it = backups.begin() + KEPT_BACKUPS; it != backups.end(); ++it) {
        auto backup = TRY(in_backups(folder, it->path.filename()));
        if (auto removed = confined_remove_file(backup); !removed)
            return std::unexpected(io_error(std::error_code(removed.error().code, std::generic_category()), it->path));
    }
    return {};
}

DbResult<void> repair_mail_digest(Connection const& connection)
{
    auto columns = TRY(connection.prepare("PRAGMA table_info(mail_digest)"));
    while (TRY(columns.step())) {
        if (TRY(columns.column_text(1)) == "fingerprint")
            return {};
    }
    auto script = script_of(33);
    auto create = script.substr(0, script.find("PRAGMA user_version"));
    return connection.execute_batch(
        fmt::format("DROP TABLE IF EXISTS mail_digest;\nDROP TABLE IF EXISTS mail_digest_item;\n{}", create));
}

DbResult<DbCaps> migrate_db(DbHandle const& handle)
{
    return migrate_db(handle, MigrationOptions {});
}

DbResult<DbCaps> migrate_db(DbHandle const& handle, MigrationOptions const& options)
{
    auto probe = [&](Connection const& connection) {
        return options.probe ? options.probe(connection) : db_capability_probe(connection);
    };
    auto path = fs::path(TRY(db_path_string(handle)));
    auto parent = path.parent_path();
    if (!parent.empty())
        TRY(create_folder(parent));

    // A file that opens can still be damaged: found here, it is named, copied aside and refused, rather than
    // reported ready and written into until every command answers "malformed".
    auto damaged = [&](std::string const& verdict) -> DbError {
        auto ms = options.clock ? options.clock() : now_ms();
        auto aside = set_damaged_copy_aside(path, ms);
        auto backup = newest_verified_backup((parent.empty() ? fs::path(".") : parent) / "backups");
        auto text = fmt::format("数据库文件已损坏：{}（{}）。{}；{}", path.string(), verdict,
            aside ? fmt::format("已把它复制一份到 {}", aside->string())
                  : fmt::format("复制一份留底失败：{}", aside.error().to_string()),
            backup ? fmt::format("最近一份校验通过的备份是 {}，可以退出应用后用它替换损坏的文件", backup->string())
                   : std::string("没有找到校验通过的备份"));
        return DbError::sqlite(SQLITE_CORRUPT, std::move(text));
    };
    auto opened = open_db(handle, OPEN_READ_WRITE, false);
    if (!opened) {
        if (is_damage_code(opened.error()))
            return std::unexpected(damaged(opened.error().text()));
        return std::unexpected(opened.error());
    }
    auto connection = std::move(*opened);
    if (auto damage = TRY(damage_of(connection)))
        return std::unexpected(damaged(*damage));
    auto caps = TRY(probe(connection));
    if (!caps.fts5 || !caps.trigram || !caps.json1) {
        return std::unexpected(DbError::invalid(fmt::format("SQLite 能力不足：fts5={} trigram={} json1={}（版本 {}）",
            caps.fts5, caps.trigram, caps.json1, caps.sqlite_version)));
    }

    auto version = TRY(read_user_version(connection));
    if (version > SCHEMA_VERSION) {
        return std::unexpected(DbError::message(
            fmt::format("库版本 {} 比本程序支持的 {} 还新，请升级应用而不是降级数据库", version, SCHEMA_VERSION)));
    }

    if (version < SCHEMA_VERSION) {
        if (version >= 1) {
            auto backups = (parent.empty() ? fs::path(".") : parent) / "backups";
            auto ms = options.clock ? options.clock() : now_ms();
            TRY(make_verified_backup(connection, backups, version, ms));
            TRY(prune_db_backups(backups));
        }
        for (auto const& script : options.scripts) {
            if (script.version <= version)
                continue;
            if (script.version != version + 1) {
                return std::unexpected(DbError::message(
                    fmt::format("无法从库版本 {} 迁移到 {}：缺少中间的迁移步骤", version, script.version)));
            }
            TRY(apply_step(connection, script));
            version = script.version;
        }
    }

    TRY(repair_mail_digest(connection));

    auto documents = options.product_documents_dir ? options.product_documents_dir : Platform::product_documents_dir();
    auto purged = purge_demo_data(connection, documents);
    if (!purged)
        std::fprintf(stderr, "[demo-purge] 清理示例数据失败（不影响启动）：%s\n", purged.error().to_string().c_str());

    auto again = TRY(probe(connection));
    caps.trusted_schema_off = again.trusted_schema_off;
    caps.schema_changed = again.schema_changed;

    connection = Connection();
    TRY(set_private_mode(path));
    return caps;
}

} // namespace Quill
