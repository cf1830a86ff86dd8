/*
 * Connects the asset library to the application: it registers the asset commands and builds the
 * feature whose hooks run at start-up. A handler for account data checks the sign-in gate first,
 * then resolves a typed path or reads the library root where it needs one, and last gives AppDb a
 * lambda that works on a connection. Those lambdas borrow the handler's locals by reference, so
 * the call has to finish before the handler returns. Folder scans and system dialogs need no
 * database and go through off_the_task instead. Work that a hook leaves on a thread of its own
 * must own what it uses.
 */
#include "assets/Commands.h"

#include "assets/Downloads.h"
#include "assets/Editing.h"
#include "assets/FileActions.h"
#include "assets/Folders.h"
#include "assets/Incoming.h"
#include "assets/Listing.h"
#include "assets/Meta.h"
#include "assets/Migrate.h"
#include "assets/Scan.h"
#include "assets/Search.h"
#include "assets/Store.h"
#include "commands_decl/AppDb.h"
#include "commands_decl/Gates.h"
#include "common/Confined.h"
#include "common/Json.h"
#include "common/StderrLine.h"
#include "common/TemporarySweep.h"
#include "common/UiLanguage.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "lib/Runtime.h"
#include "platform/FileDialog.h"
#include "workbench/files/FileSystem.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>

namespace Quill {

namespace fs = std::filesystem;

namespace {

// Runs file work in the blocking pool from a command task (where it is called otherwise); an abnormal end answers
// the prefix and the runtime's text.
template<typename Value, typename Work>
ErrorOr<Value> off_the_task(std::string_view prefix, Work work)
{
    // Two kinds of failure come back the same way: an Error the work itself returned, and the
    // runtime's text turned into an Error when the work ended abnormally. The prefix has to bring
    // its own colon, as the callers' prefixes do.
    return Runtime::block_on_if_task(
        std::move(work), [](std::string text) { return Error::message(std::move(text)); },
        fmt::format("{}任务异常结束", prefix));
}

// The expanded path resolved with every link, or "找不到这个…：{expanded}".
ErrorOr<fs::path> resolve_typed_path(std::string_view typed, std::string_view not_found)
{
    // Kept apart from the resolved path because the message quotes it: when resolving fails there
    // is no other path to show, and the expansion tells the user where the search really went.
    auto expanded = expand_user_path(typed);
    auto resolved = real_path(expanded);
    if (!resolved)
        return std::unexpected(Error::message(fmt::format("{}{}", not_found, error_excerpt(path_text(expanded)))));
    return *resolved;
}

} // namespace

ErrorOr<fs::path> asset_resolve_source(std::string_view path)
{
    // The result has its links resolved, which lets new_version compare it with the real path of
    // an asset's current file.
    return resolve_typed_path(path, "找不到这个文件：");
}

namespace {

// The names in braces pair by position with the handler's parameters. A State parameter is named
// there too, while the trailing AppDb is not, so adding or moving a parameter means changing both
// lists together.
void register_import_and_scan(CommandRegistry& registry)
{
    registry.add_async("asset_import", { "path", "storage", "title", "origin", "license", "author", "tags", "note" },
        [](std::string path, std::optional<std::string> storage, std::optional<std::string> title,
            std::optional<std::string> origin, std::optional<std::string> license, std::optional<std::string> author,
            std::optional<std::string> tags, std::optional<std::string> note, AppDb db) -> ErrorOr<AssetImportResult> {
            // The gate stands before the path is looked at, so a guest gets the sign-in refusal
            // and not a message about the file.
            TRY(require_signed_in_scope());
            auto root = asset_library_root();
            auto source = TRY(asset_resolve_source(path));
            // The fields are filled by position, and title comes before storage here although the
            // command takes storage first. Both are strings, so a swap would still compile. A
            // missing storage means "copy"; the other missing values become empty text.
            AssetImport request { source.native(), title.value_or(""), storage.value_or("copy"), origin.value_or(""),
                license.value_or(""), author.value_or(""), tags.value_or(""), note.value_or("") };
            return db.run({ .failure_prefix = "导入失败：" },
                [&](Connection& connection) { return import_into(connection, root, request); });
        });
    registry.add_async("asset_path_kind", { "path" }, [](std::string path) -> ErrorOr<std::string> {
        auto resolved = TRY(resolve_typed_path(path, "找不到这个路径："));
        // Whatever resolves but is not a folder is answered as "file"; a path that does not
        // resolve has already ended in an error.
        return std::string(is_folder(resolved) ? "dir" : "file");
    });
    registry.add_async("asset_scan_folder", { "path", "recursive" },
        [](std::string path, std::optional<bool> recursive) -> ErrorOr<JsonText> {
            auto folder = TRY(resolve_typed_path(path, "找不到这个路径："));
            // The folder and the flag are captured by value, so the work carries its own copies
            // into the pool.
            return off_the_task<JsonText>("扫描文件夹失败：", [folder, recursive]() -> ErrorOr<JsonText> {
                // Resolving succeeds for a plain file as well, so the walk needs this test of its
                // own before it starts.
                if (!is_folder(folder))
                    return std::unexpected(Error::message(fmt::format("这不是文件夹：{}", path_text(folder))));
                // Without the flag the walk is asked not to recurse.
                return asset_scan_report_json(TRY(asset_scan_walk(folder, recursive.value_or(false))));
            });
        });
    // The one synchronous command of this group. It takes MailState and not AppDb, so its gate is
    // the one that tests the state; the answer is a path and no query is made.
    registry.add_sync("asset_root", { "state" }, [](State<MailState> state) -> ErrorOr<std::string> {
        TRY(require_signed_in_db(*state));
        return path_text(asset_library_root());
    });
}

ErrorOr<std::vector<std::string>> pick_files(Platform::FileDialog& dialog)
{
    auto prompt = ui_english() ? "Choose Assets to Import (multiple)" : "选择要导入的素材（可多选）";
    auto chosen = dialog.choose_files(prompt);
    if (!chosen)
        return std::unexpected(Error::message("打不开系统选择框：" + chosen.error()));
    std::vector<std::string> paths;
    // Empty entries are dropped, so a dialog that hands back nothing usable ends as an empty list
    // and not as an error.
    for (auto const& path : *chosen)
        if (!path.empty())
            paths.push_back(path_text(path));
    return paths;
}

ErrorOr<std::optional<std::string>> pick_folder(Platform::FileDialog& dialog, std::optional<std::string> const& purpose)
{
    // An absent purpose compares unequal to "export" and gets the import prompt, as does any other
    // text.
    auto prompt = purpose == "export" ? "选择复制到哪里" : "选择要导入的文件夹";
    auto chosen = dialog.choose_folder(prompt);
    if (!chosen)
        return std::unexpected(Error::message("打不开系统选择框：" + chosen.error()));
    // The answer has two layers: the outer one failed above when the dialog could not be opened,
    // the inner one is empty when no folder came back. The second case is a normal answer without
    // a value.
    if (!*chosen)
        return std::optional<std::string>();
    auto text = std::string(trim_white_space(path_text(**chosen)));
    // Trailing slashes go, so "/data/pics/" is answered as "/data/pics". A path made of slashes
    // alone becomes empty and is then answered like no choice.
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    if (text.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

void register_pickers(CommandRegistry& registry)
{
    registry.add_async(
        "asset_pick_files", { "dialog" }, [](State<Platform::FileDialog> dialog) -> ErrorOr<std::vector<std::string>> {
            // The lambda copies the State, so the dialog service is reached through the work's own
            // copy and not through the handler's parameter.
            return off_the_task<std::vector<std::string>>("打开选择框失败：", [dialog] { return pick_files(*dialog); });
        });
    registry.add_async("asset_pick_folder", { "purpose", "dialog" },
        [](std::optional<std::string> purpose,
            State<Platform::FileDialog> dialog) -> ErrorOr<std::optional<std::string>> {
            return off_the_task<std::optional<std::string>>(
                "打开选择框失败：", [dialog, purpose] { return pick_folder(*dialog, purpose); });
        });
}

void register_listing(CommandRegistry& registry)
{
    registry.add_async("asset_list", { "kind", "includeArchived" },
        [](std::optional<std::string> kind, std::optional<bool> include_archived,
            AppDb db) -> ErrorOr<std::vector<AssetRecord>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取素材失败：" }, [&](Connection& connection) {
                // Archived assets are left out unless the caller asks for them; a missing kind is
                // passed on as it is, for the query to interpret.
                return asset_list_query(connection, kind, include_archived.value_or(false));
            });
        });
    registry.add_async("asset_list_in_folder", { "folderId", "kind", "includeArchived" },
        [](std::optional<std::int64_t> folder_id, std::optional<std::string> kind, std::optional<bool> include_archived,
            AppDb db) -> ErrorOr<std::vector<AssetRecord>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取素材失败：" }, [&](Connection& connection) {
                // A missing folder id is passed on as absent and not replaced by a number, so the
                // query can tell "no folder" from a real id.
                return asset_list_in_folder_query(connection, folder_id, kind, include_archived.value_or(false));
            });
        });
    registry.add_async("asset_folder_list", {}, [](AppDb db) -> ErrorOr<std::vector<AssetFolderView>> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "读取文件夹失败：" },
            [](Connection& connection) { return asset_folder_list_query(connection); });
    });
    registry.add_async("asset_get", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<AssetRecord> {
        TRY(require_signed_in_scope());
        return db.run(
            { .failure_prefix = "读取素材失败：" }, [&](Connection& connection) { return asset_load(connection, id); });
    });
    registry.add_async("asset_stats", {}, [](AppDb db) -> ErrorOr<AssetStats> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "读取统计失败：" },
            [](Connection& connection) { return asset_stats_query(connection); });
    });
    registry.add_async("asset_purge_missing", {}, [](AppDb db) -> ErrorOr<std::int64_t> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "清理失效素材失败：" },
            [](Connection& connection) { return asset_purge_missing_query(connection); });
    });
}

// Moving, deleting and adding a version touch files as well as rows, so these handlers read the
// library root and pass it in. Updating fields and archiving change rows alone and need no root.
void register_editing(CommandRegistry& registry)
{
    registry.add_async("asset_move", { "id", "folderId" },
        [](std::int64_t id, std::optional<std::int64_t> folder_id, AppDb db) -> ErrorOr<AssetRecord> {
            TRY(require_signed_in_scope());
            auto root = asset_library_root();
            return db.run({ .failure_prefix = "移动素材失败：" },
                [&](Connection& connection) { return move_asset(connection, root, id, folder_id); });
        });
    registry.add_async("asset_update", { "id", "title", "tags", "note", "license", "author", "origin", "pinned" },
        [](std::int64_t id, std::string title, std::string tags, std::string note, std::string license,
            std::string author, std::string origin, bool pinned, AppDb db) -> ErrorOr<AssetRecord> {
            TRY(require_signed_in_scope());
            // Filled by position from six strings and a flag, so the order must follow
            // AssetFields. The command replaces all of these fields at once: a caller that changes
            // only the title must send the other values back, and an empty text clears what was
            // stored.
            AssetFields fields { std::move(title), std::move(tags), std::move(note), std::move(license),
                std::move(author), std::move(origin), pinned };
            return db.run({ .failure_prefix = "保存失败：" },
                [&](Connection& connection) { return update_asset(connection, id, fields); });
        });
    // Answers the number of rows changed, so an unknown id gives 0 and no error.
    registry.add_async(
        "asset_archive", { "id", "archived" }, [](std::int64_t id, bool archived, AppDb db) -> ErrorOr<std::int64_t> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "归档失败：" },
                [&](Connection& connection) { return set_archived(connection, id, archived); });
        });
    registry.add_async("asset_delete", { "id", "deleteFile" },
        [](std::int64_t id, std::optional<bool> delete_file, AppDb db) -> ErrorOr<AssetRemoveResult> {
            TRY(require_signed_in_scope());
            auto root = asset_library_root();
            // Without deleteFile only the row goes and the file stays on disk.
            return db.run({ .failure_prefix = "删除失败：" },
                [&](Connection& connection) { return remove(connection, root, id, delete_file.value_or(false)); });
        });
    // Names the asset by uid and not by row id, because the uid is what a new version stores as
    // the one it replaces.
    registry.add_async("asset_new_version", { "uid", "path", "title" },
        [](std::string uid, std::string path, std::optional<std::string> title, AppDb db) -> ErrorOr<AssetRecord> {
            TRY(require_signed_in_scope());
            auto root = asset_library_root();
            // Resolved in the task: a path that does not exist is refused before any background work.
            auto source = TRY(asset_resolve_source(path));
            return db.run({ .failure_prefix = "导入新版本失败：" },
                [&](Connection& connection) { return new_version(connection, root, uid, source, title); });
        });
    registry.add_async("asset_versions", { "uid" }, [](std::string uid, AppDb db) -> ErrorOr<std::vector<AssetRecord>> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "读取版本失败：" },
            [&](Connection& connection) { return list_versions(connection, uid); });
    });
}

void register_file_actions(CommandRegistry& registry)
{
    registry.add_async("asset_meta", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<AssetMeta> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "读取素材属性失败：" }, [&](Connection& connection) -> DbResult<AssetMeta> {
            // The path is taken from the row and the caller gives just an id, so this command
            // cannot be pointed at a file of the caller's choosing.
            return asset_file_meta(TRY(asset_load(connection, id)).path);
        });
    });
    registry.add_async("asset_open", { "id", "reveal", "opener" },
        [](std::int64_t id, bool reveal, State<Platform::Opener> opener, AppDb db) -> ErrorOr<void> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "打开失败：" },
                [&](Connection& connection) { return asset_open_file(connection, *opener, id, reveal); });
        });
    registry.add_async(
        "asset_copy_out", { "id", "dest" }, [](std::int64_t id, std::string dest, AppDb db) -> ErrorOr<std::string> {
            TRY(require_signed_in_scope());
            // Resolved before the database work starts, so a missing target folder is reported
            // without a connection being used.
            auto destination = TRY(resolve_typed_path(dest, "找不到目标文件夹："));
            return db.run({ .failure_prefix = "复制失败：" },
                [&](Connection& connection) { return asset_copy_out_file(connection, id, destination); });
        });
    registry.add_async("asset_copy_to_clipboard", { "ids", "clipboard" },
        [](std::vector<std::int64_t> ids, State<Platform::Clipboard> clipboard, AppDb db) -> ErrorOr<std::int64_t> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "复制失败：" },
                [&](Connection& connection) { return asset_copy_files_to_clipboard(connection, *clipboard, ids); });
        });
}

} // namespace

// The download group is defined in Downloads.cpp. A command added to one of the groups above needs
// no change here, but a new group is not reachable until it is called from this function.
void register_assets_commands(CommandRegistry& registry)
{
    register_import_and_scan(registry);
    register_pickers(registry);
    register_listing(registry);
    register_incoming_commands(registry);
    register_download_commands(registry);
    register_open_search_commands(registry);
    register_editing(registry);
    register_file_actions(registry);
}

// Only describes the feature: the lambdas run later, when the application calls the hooks. The
// early hook prepares and tidies the downloads folder, and the background service starts once
// there is a database handle to give it.
Feature assets_feature()
{
    Feature feature { .name = "assets",
        .register_commands = [](CommandRegistry& registry) { register_assets_commands(registry); },
        // Before the active account is read: the downloads folder belongs to no scope.
        .start_early =
            [](App&) {
                // An empty answer needs no message here, since ensure_downloads_dir has already
                // written the reason to standard error.
                auto folder = ensure_downloads_dir();
                if (!folder)
                    return;
                write_stderr_line(fmt::format("[boot] 素材下载目录就绪：{}", path_text(*folder)));
                // A download saved there passes through a hidden temporary; those a crash left go.
                auto own = ConfinedPath::in_root(*folder, *folder);
                // A folder that cannot be confined counts as zero files swept, and a failed sweep
                // is passed over like an empty one, so start-up goes on in each case and the line
                // below appears only when something was removed.
                auto swept = own ? sweep_temporary_files(*own, 0, process_started_at()) : Confined<std::size_t>(0);
                if (swept && *swept > 0)
                    write_stderr_line(fmt::format("[downloads] 清掉了 {} 个中断留下的临时文件", *swept));
            } };
    // The start-up folder migrations on a thread of their own; nothing waits for them. They come before the
    // credential line so that their first lines keep their place in the start-up log.
    feature.background_services = { { .name = "asset-store-migrate",
        .start =
            [](App& app, DbHandleRef handle) {
                // Read before the thread starts, because `app` is a borrowed reference that the
                // detached thread must not use.
                auto cache = incoming_cache_dir(app);
                // Nobody joins this thread, so it takes the handle by move and its own copy of the
                // cache path; a reference to a local here would dangle as soon as the hook
                // returned. Without a cache folder the migration still runs and the sweep is
                // skipped.
                std::thread([handle = std::move(handle), cache = cache ? std::optional(*cache) : std::nullopt] {
                    asset_store_migrate(*handle);
                    // After the import recovery, which may give a landing's file back to the cache folder.
                    if (cache)
                        sweep_incoming_leftovers(*cache);
                }).detach();
            },
        .before_credential_line = true } };
    return feature;
}

} // namespace Quill
