#pragma once

#include "storage/Database.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr std::int64_t SCHEMA_VERSION = 53;

struct MigrationScript {
    std::int64_t version;
    std::string_view sql;
    // Set when the step drops and recreates a table that other tables reference: the tables whose references the
    // rebuild could break. The step runs with foreign keys off (a cascade would otherwise empty the children) and
    // the references of these tables are checked before it commits. Older rows elsewhere are not this step's
    // business and must not block every later start.
    std::array<std::string_view, 2> checked_references {};

    bool rebuilds_table() const { return !checked_references[0].empty(); }
};

// Versions 1 to SCHEMA_VERSION, ascending, no gaps.
extern std::span<MigrationScript const> const MIGRATIONS;

struct MigrationOptions {
    // The scripts to apply; tests substitute a list with a failing or missing step.
    std::span<MigrationScript const> scripts { MIGRATIONS };
    // Unix milliseconds for backup names; now_ms when empty.
    std::function<std::int64_t()> clock;
    // The capability probe; db_capability_probe when empty.
    std::function<DbResult<DbCaps>(Connection const&)> probe;
    // The product's folder under Documents, where sample project folders may be removed; resolved through the
    // platform paths when empty.
    std::optional<std::filesystem::path> product_documents_dir;
};

// Brings the handle's database to SCHEMA_VERSION: capability check, verified backup before any pending step, one
// transaction per step, mail_digest repair, sample-data removal, mode 0600.
DbResult<DbCaps> migrate_db(DbHandle const& handle);
DbResult<DbCaps> migrate_db(DbHandle const& handle, MigrationOptions const& options);

// Replaces a mail_digest table that lacks `fingerprint` (and a leftover mail_digest_item) by the table of
// version 33, leaving user_version alone.
DbResult<void> repair_mail_digest(Connection const& connection);

// "quillstrand-v{version}-{ms}.db"
std::string backup_file_name(std::int64_t version, std::int64_t ms);

// Copies the database with VACUUM INTO to `folder`/backup_file_name(version, ms), then checks the copy's
// user_version and integrity_check. A copy that fails a check is removed. The copy is 0600 from its creation.
DbResult<std::filesystem::path> make_verified_backup(
    Connection const& connection, std::filesystem::path const& folder, std::int64_t version, std::int64_t ms);

struct DbBackup {
    std::filesystem::file_time_type modified;
    std::filesystem::path path;
};

// The backup files of a folder ("quillstrand-v*.db" with a readable modification time), in listing order.
DbResult<std::vector<DbBackup>> list_db_backups(std::filesystem::path const& folder);

// True for the failure migrate_db answers when the quick check finds the file damaged (an SQLite error with
// SQLITE_CORRUPT).
bool db_error_is_damage(DbError const& error);

// The newest backup of the folder whose integrity check passes (opened read-only); none when there is none.
std::optional<std::filesystem::path> newest_verified_backup(std::filesystem::path const& folder);

// Keeps the three newest backups by modification time; other files are never touched.
DbResult<void> prune_db_backups(std::filesystem::path const& folder);

} // namespace Quill
