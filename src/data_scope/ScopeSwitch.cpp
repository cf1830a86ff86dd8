/*
 * Moves the running application from one account's data to another's, and can copy files of the
 * older root layout into a newly made account folder. A switch prepares the folder, adopts old
 * files if asked, and migrates the database through a handle of its own; only then does it write
 * the marker, change the active id and repoint the shared handle, in that order. Leaving an
 * account is a switch to the guest scope followed by clearing the stored choice.
 */
#include "data_scope/ScopeSwitch.h"

#include "common/Files.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"

#include <cstdio>
#include <fmt/format.h>
#include <mutex>

namespace Quill {

namespace fs = std::filesystem;

void to_json(Json& json, ScopeSwitchResult const& result)
{
    json = Json::object();
    json["accountId"] = result.account_id;
    json["dataDir"] = result.data_dir;
    json["switched"] = result.switched;
    json["adoptedLegacy"] = result.adopted_legacy;
}

// One switch at a time: two switches interleaving step by step could leave the marker, the active id and the
// database path naming three different scopes.
static std::mutex s_switch_lock;

// A private folder of ours below `root` (made 0700 exactly), never through a link on the way.
static Result<void> create_private_folder(fs::path const& root, fs::path const& folder)
{
    auto own = ConfinedPath::in_root(root, folder);
    if (!own)
        return fail(own.error().text);
    if (auto created = confined_create_folders(*own, { .folder_mode = 0700, .exact_folder_mode = true }); !created)
        return fail(created.error().text);
    return {};
}

// An existing scope folder too is made its owner's alone, on the folder the owner opened.
static void make_private(fs::path const& root, fs::path const& folder)
{
    if (auto own = ConfinedPath::in_root(root, folder))
        (void)confined_set_mode(*own, 0700);
}

// Committed pages of a live database may still sit in its -wal file, so the copy goes through
// SQLite's backup interface, which reads a consistent state, rather than copying bytes.
static Result<void> copy_database(fs::path const& source, fs::path const& target)
{
    auto from = open_db_path(source.string(), OPEN_READ_ONLY, false);
    if (!from)
        return fail(from.error().to_string());
    auto to = open_db_path(target.string(), OPEN_READ_WRITE, false);
    if (!to)
        return fail(to.error().to_string());
    // SQLite records a failure to start a backup on the destination connection, so the message
    // below is read from `to`, not from `from`.
    sqlite3_backup* backup = sqlite3_backup_init(to->raw(), "main", from->raw(), "main");
    if (!backup)
        return fail(sqlite3_errmsg(to->raw()));
    // The -1 asks for all remaining pages in one step. Anything but SQLITE_DONE, a busy or locked
    // database included, counts as failure; the backup is finished either way to release it, which
    // is why the code is kept first.
    int code = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (code != SQLITE_DONE)
        return fail(sqlite3_errstr(code));
    return {};
}

// Works on the top level of `source` only, since subfolders are not regular files. The first file
// that cannot be copied ends the call with an error naming it, and files copied before it stay in
// `target`.
Result<std::uint64_t> copy_legacy_files(
    fs::path const& source, fs::path const& target, std::vector<std::string> const& skip)
{
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error)
        return fail(fmt::format("读不到老数据目录：{}", error.message()));
    std::uint64_t copied = 0;
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            break;
        std::error_code entry_error;
        if (!fs::is_regular_file(entries->path(), entry_error))
            continue;
        auto name = entries->path().filename().string();
        if (!is_valid_utf8(name) || std::find(skip.begin(), skip.end(), name) != skip.end())
            continue;
        // The journal files of a live database belong to the database copy below, never copied raw.
        if (name == "quillstrand.db-wal" || name == "quillstrand.db-shm")
            continue;
        auto destination = target / name;
        // symlink_status looks at the name itself, so even a dangling link counts as taken. A
        // taken name is neither overwritten nor counted.
        if (fs::exists(fs::symlink_status(destination, entry_error)))
            continue;
        if (name == "quillstrand.db") {
            if (auto copied_db = copy_database(entries->path(), destination); !copied_db)
                return fail(fmt::format("迁移 {} 失败：{}", name, copied_db.error()));
        } else {
            // Into the scope folder, never through a link on the way or at the name.
            auto confined = ConfinedPath::in_root(target, destination);
            if (!confined)
                return fail(fmt::format("迁移 {} 失败：{}", name, confined.error().text));
            if (auto copied_file = confined_copy_new_file(entries->path(), *confined); !copied_file)
                return fail(fmt::format("迁移 {} 失败：{}", name, copied_file.error().text));
        }
        // The database counts as one file: a source with notes.txt, quillstrand.db and
        // quillstrand.db-wal, copied into an empty target, gives 2.
        ++copied;
    }
    return copied;
}

// Copies the data files, then the configuration files, and writes legacy-adopted.json only after
// both have succeeded. The originals stay where they are. With 3 data files and 2 configuration
// files the marker records 5.
static Result<bool> adopt_legacy_data(
    Platform::PathResolver const& paths, fs::path const& data_root, fs::path const& scope_folder)
{
    // The session and the credential file belong to the roots, whatever scope is active: a copy in a scope would
    // outlive sign-out.
    auto copied = TRY(copy_legacy_files(data_root, scope_folder,
        { "active-account.json", "legacy-adopted.json", "accounts", SESSION_FILE_NAME, SESSION_TEMPORARY_NAME,
            CREDENTIAL_FILE_NAME }));
    auto config_root = TRY(resolve_app_config_dir(paths));
    // The folder takes the same name as on the data side, so account_config_dir finds it once this
    // scope is active.
    auto config_folder = config_root / "accounts" / scope_folder.filename();
    if (auto created = create_private_folder(config_root, config_folder); !created)
        return fail(fmt::format("创建账号配置目录失败：{}", created.error()));
    copied += TRY(copy_legacy_files(
        config_root, config_folder, { "accounts", SESSION_FILE_NAME, SESSION_TEMPORARY_NAME, CREDENTIAL_FILE_NAME }));
    Json marker = Json::object();
    marker["adoptedInto"] = scope_folder.filename().string();
    marker["files"] = copied;
    auto marker_file = data_root_path(paths, data_root / "accounts" / "legacy-adopted.json");
    if (!marker_file)
        return fail(fmt::format("写迁移标记失败：{}", marker_file.error()));
    if (auto written = confined_replace_file(*marker_file, json_compact(marker), {}, { .mode = 0600, .sync = true });
        !written)
        return fail(fmt::format("写迁移标记失败：{}", written.error().text));
    std::fprintf(stderr, "[scope] 老数据已复制 %llu 个文件到 %s\n", static_cast<unsigned long long>(copied),
        scope_folder.c_str());
    // When there was nothing to copy the result is false, yet the marker has been written, and it
    // rules out adoption by later switches.
    return copied != 0;
}

Result<ScopeSwitchResult> switch_data_scope(ScopeSwitchServices const& hooks, Platform::PathResolver const& paths,
    DbHandle& handle, std::string const& account_id, bool adopt_legacy)
{
    std::lock_guard switch_guard(s_switch_lock);
    auto data_root = TRY(resolve_app_data_dir(paths));
    auto scope_folder = data_root / "accounts" / account_id;
    auto scope_db = scope_folder / "quillstrand.db";
    std::error_code error;

    ScopeSwitchResult result { account_id, utf8_lossy(scope_folder.string()), true, false };
    // This return comes before the sign-in check, since nothing changes. If the database file is
    // missing, the steps below run again for the same account, and `switched` stays false because
    // the scope is not a new one.
    if (active_account_id() == account_id) {
        if (fs::exists(scope_db, error)) {
            result.switched = false;
            return result;
        }
        result.switched = false;
    }

    // Only the account whose sign-in is stored may be opened; the guest scope is always open.
    if (account_id != GUEST_ACCOUNT_ID) {
        // A missing hook counts as nobody being signed in, so only the guest scope can then be
        // opened.
        auto signed_in = hooks.signed_in_account ? hooks.signed_in_account() : std::nullopt;
        if (signed_in != account_id)
            return fail("账号未登录，不能切换到它的数据目录：请先登录该账号");
    }

    // Must be read before the folder is created on the next line, because adoption depends on the
    // folder being new.
    bool folder_existed = fs::exists(scope_folder, error);
    if (auto created = create_private_folder(data_root, scope_folder); !created)
        return fail(fmt::format("创建账号目录失败：{}", created.error()));
    make_private(data_root, scope_folder);

    // Old files are adopted only into a new, non-guest folder, when the caller asks, no earlier
    // adoption is recorded and the root still holds a database.
    if (!folder_existed && adopt_legacy && account_id != GUEST_ACCOUNT_ID
        && !fs::exists(data_root / "accounts" / "legacy-adopted.json", error)
        && fs::exists(data_root / "quillstrand.db", error))
        result.adopted_legacy = TRY(adopt_legacy_data(paths, data_root, scope_folder));

    // Migrate through a private handle first: nobody points at the new database until it is ready.
    if (!hooks.migrate)
        return fail(fmt::format("初始化账号数据失败（{}）：{}", scope_db.string(), "数据库迁移不可用"));
    DbHandle private_handle(scope_db.string());
    if (auto migrated = hooks.migrate(private_handle); !migrated)
        return fail(fmt::format("初始化账号数据失败（{}）：{}", scope_db.string(), migrated.error().to_string()));

    // The marker goes first because writing it can still fail, and returning here leaves the
    // active id and the shared handle on the old scope.
    if (auto written = write_active_account_marker(paths, account_id); !written)
        return fail(fmt::format("写账号标记失败：{}", written.error()));
    set_active_account_id(account_id);
    handle.set_path(scope_db.string());

    // The switch has taken effect by now, so a connection that cannot be opened skips these hooks
    // without failing the call. They run while s_switch_lock is held, and that mutex is not
    // recursive: a hook must not start another switch.
    if (!hooks.after_switch.empty()) {
        if (auto connection = open_db(handle, OPEN_READ_WRITE, true)) {
            for (auto const& after_switch : hooks.after_switch)
                after_switch(*connection, account_id);
        }
    }
    return result;
}

Result<void> exit_data_scope(ScopeSwitchServices const& services, Platform::PathResolver const& paths, DbHandle& handle)
{
    TRY(switch_data_scope(services, paths, handle, GUEST_ACCOUNT_ID, false));
    std::lock_guard switch_guard(s_switch_lock);
    // The accounts folder exists by now, so an absent id still resolves to accounts/_guest, the
    // folder the handle points into.
    set_active_account_id(std::nullopt);
    if (auto data_root = resolve_app_data_dir(paths)) {
        if (auto marker = data_root_path(paths, active_account_file(*data_root)))
            (void)confined_remove_file(*marker);
    }
    return {};
}

} // namespace Quill
