#include "assets/Migrate.h"

#include "assets/IncomingNaming.h"
#include "assets/Store.h"
#include "common/Confined.h"
#include "common/Files.h"
#include "common/StderrLine.h"
#include "common/System.h"
#include "common/TemporarySweep.h"
#include "common/UserPath.h"
#include "docs/Mirror.h"
#include "projects/ZoneMigration.h"
#include "workbench/files/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Quill {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entry names of a folder (without "." and ".."), or the errno of listing it.
std::expected<std::vector<std::string>, int> list_names(fs::path const& folder)
{
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return std::unexpected(errno);
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        auto* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(errno);
            return names;
        }
        std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
}

bool is_real_folder(fs::path const& path)
{
    auto info = lstat_path(path);
    return info && S_ISDIR(info->st_mode);
}

// The regular files of a tree, links not followed; folders that cannot be listed count nothing.
std::int64_t count_regular_files(fs::path const& folder)
{
    std::int64_t count = 0;
    std::vector<fs::path> stack { folder };
    while (!stack.empty()) {
        auto current = std::move(stack.back());
        stack.pop_back();
        auto names = list_names(current);
        if (!names)
            continue;
        for (auto const& name : *names) {
            auto path = join_name(current, name);
            auto info = lstat_path(path);
            if (info && S_ISDIR(info->st_mode))
                stack.push_back(path);
            else if (info && S_ISREG(info->st_mode))
                ++count;
        }
    }
    return count;
}

// The relative part of `path` below `base` (which it lies in by components).
fs::path below(fs::path const& base, fs::path const& path)
{
    return path.lexically_relative(base);
}

MigrationLog or_stderr(MigrationLog const& log)
{
    if (log)
        return log;
    return [](std::string_view line) { write_stderr_line(line); };
}

std::string residue_text(fs::path const& folder)
{
    return lstat_path(folder) ? "true" : "false";
}

// Step 1: the brand folder, and the project folders stored under it.
void migrate_brand_folder(DbHandle const& handle, MigrationLog const& log)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection) {
        log(fmt::format("[brand] 打开库失败，跳过改名迁移：{}", connection.error().to_string()));
        return;
    }
    auto new_folder = user_docs_root();
    if (!new_folder.has_parent_path())
        return;
    auto old_folder = new_folder.parent_path() / "Personal Quillstrand";
    if (!is_real_folder(old_folder))
        return;
    if (lstat_path(new_folder)) {
        log(fmt::format(
            "[brand] `{}` 与 `{}` 同时存在：不合并，旧目录原样留着", path_text(old_folder), path_text(new_folder)));
        return;
    }
    auto moved = move_dir_tree(old_folder, new_folder);
    if (!moved) {
        log(fmt::format("[brand] 旧目录改名迁移失败：{}", moved.error().to_string()));
        return;
    }
    log(fmt::format("[brand] 已改名迁移 {} → {}（复制 {} 个文件；旧目录残留：{}）", path_text(old_folder),
        path_text(new_folder), *moved, residue_text(old_folder)));

    auto old_text = path_text(old_folder);
    auto new_text = path_text(new_folder);
    if (old_text == new_text)
        return;
    auto rewritten = [&]() -> DbResult<std::int64_t> {
        // Only the folder itself or what lies in it: ".../Personal Quillstrand Archive" is another folder.
        auto rows = TRY(connection->query_all(
            "SELECT id, folder FROM project WHERE folder = ?1 OR substr(folder, 1, length(?2)) = ?2",
            [](Statement& row) -> DbResult<std::pair<std::int64_t, std::string>> {
                return std::pair { TRY(row.column_int64(0)), TRY(row.column_text(1)) };
            },
            old_text, old_text + "/"));
        std::int64_t count = 0;
        for (auto const& [id, folder] : rows) {
            TRY(connection->execute(
                "UPDATE project SET folder = ?1 WHERE id = ?2", new_text + folder.substr(old_text.size()), id));
            ++count;
        }
        return count;
    }();
    if (!rewritten)
        log(fmt::format("[brand] 项目路径前缀改不动：{}（项目文件夹里点不开时看这里）", rewritten.error().to_string()));
    else if (*rewritten > 0)
        log(fmt::format("[brand] 项目路径前缀已改 {} 行", *rewritten));
}

// A double-dot folder left by an older build becomes the kind folder; its rows follow in one transaction, and when
// they cannot the folder goes back, so the next launch tries again.
DbResult<void> adopt_double_dot_folder(
    Connection const& connection, fs::path const& old_folder, fs::path const& kind_folder)
{
    std::lock_guard guard(asset_store_lock());
    // Both names lie in the library's folder, which is ours: neither is followed through a link.
    auto library = kind_folder.parent_path();
    auto from = ConfinedPath::in_root(library, old_folder);
    auto to = ConfinedPath::in_root(library, kind_folder);
    if (!from || !to)
        return std::unexpected(confined_to_error((from ? to : from).error()));
    if (auto renamed = confined_rename(*from, *to); !renamed)
        return std::unexpected(confined_to_error(renamed.error()));
    auto rewritten = [&]() -> DbResult<void> {
        auto transaction = TRY(Transaction::begin(connection));
        TRY(asset_rewrite_paths(connection, old_folder, kind_folder));
        return transaction.commit();
    }();
    if (!rewritten && !confined_rename(*to, *from))
        std::fprintf(stderr, "[assets] 改回「%s」失败：目录留在「%s」\n", path_text(old_folder).c_str(),
            path_text(kind_folder).c_str());
    return rewritten;
}

DbResult<void> prepare_kind_folders(Connection const& connection, fs::path const& root)
{
    // The library's folders are made below the Documents folder without following a link on the way.
    auto create = [&](fs::path const& folder) -> DbResult<void> {
        auto confined = ConfinedPath::in_root(root, folder);
        if (!confined)
            return std::unexpected(confined_to_error(confined.error()));
        if (auto created = confined_create_folders(*confined); !created)
            return std::unexpected(confined_to_error(created.error()));
        return {};
    };
    TRY(create(root));
    for (auto kind : ASSET_KINDS) {
        if (!TRY(asset_system_folder_id(connection, kind)))
            continue;
        auto name = std::string(asset_kind_folder(kind));
        auto kind_folder = root / name;
        auto double_dot = root / ("." + name);
        if (!lstat_path(kind_folder) && is_real_folder(double_dot))
            TRY(adopt_double_dot_folder(connection, double_dot, kind_folder));
        TRY(create(kind_folder));
    }
    return {};
}

// One extension-less copy: its extension from its content, then its kind folder. False when it is left alone.
// The system folder of a kind and its place on disk, looked up once per run: the folder row's figures are computed
// over the whole table, too dear to ask again for each of thousands of rows.
struct KindTarget {
    std::optional<std::int64_t> folder_id;
    fs::path folder;
};
using KindTargets = std::map<std::string, KindTarget, std::less<>>;

DbResult<bool> repair_asset(Connection const& connection, fs::path const& root, std::int64_t id, KindTargets& targets)
{
    auto loaded = asset_load(connection, id);
    if (!loaded)
        return false;
    auto const& asset = *loaded;
    fs::path current(asset.path);
    auto name = path_text(current.filename());
    if (asset.missing || !asset_path_within(root, current) || asset_kind_from_extension(name) != "other")
        return false;
    struct stat info { };
    FdCloser file(asset_open_regular_file(current, info));
    if (file.fd < 0)
        return false;
    auto extension = sniff_incoming_type(asset_read_at(file.fd, 0, 4096));
    if (!extension)
        return false;
    auto new_name = name + "." + std::string(*extension);
    std::string kind(asset_kind_from_extension(new_name));
    if (kind == "other")
        return false;
    auto known = targets.find(kind);
    if (known == targets.end()) {
        auto folder_id = TRY(asset_system_folder_id(connection, kind));
        known = targets.emplace(kind, KindTarget { folder_id, TRY(asset_target_folder(connection, root, folder_id)) })
                    .first;
    }
    auto const& [folder_id, target] = known->second;

    std::lock_guard guard(asset_store_lock());
    // Through an intent: a crash between the move and the row's change is finished or undone at the next start.
    TRY(asset_move_recorded(
        connection, root, asset, target, new_name, [&](fs::path const& destination) -> DbResult<void> {
            TRY(connection.execute(
                "UPDATE asset SET kind = ?2, folder_id = ?3, path = ?4, updated_at = ?5 WHERE id = ?1", id, kind,
                folder_id, path_text(destination), now_ms()));
            return {};
        }));
    return true;
}

DbResult<std::int64_t> repair_extensionless(Connection const& connection, fs::path const& root)
{
    auto ids
        = TRY(connection.query_all("SELECT id FROM asset WHERE kind = 'other' AND storage = 'copy' AND archived = 0",
            [](Statement& row) { return row.column_int64(0); }));
    std::int64_t count = 0;
    KindTargets targets;
    for (auto id : ids)
        if (TRY(repair_asset(connection, root, id, targets)))
            ++count;
    return count;
}

// Step 2: the library root, its kind folders and the repair of extension-less copies.
void migrate_library(DbHandle const& handle, MigrationLog const& log)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection) {
        log(fmt::format("[assets] 打开库失败：{}", connection.error().to_string()));
        return;
    }
    auto root = asset_library_root();
    if (auto prepared = prepare_kind_folders(*connection, root); !prepared) {
        log(fmt::format("[assets] 建素材目录失败（导入时会补建）：{}", prepared.error().to_string()));
        return;
    }
    log(fmt::format("[assets] 素材目录就绪 {}", path_text(root)));
    // Imports a crash cut short are settled before anything else looks at the kind folders.
    if (auto recovered = asset_recover_imports(*connection, root); !recovered)
        log(fmt::format("[assets] 未完成的导入收尾失败（下次启动再试）：{}", recovered.error().to_string()));
    else if (*recovered > 0)
        log(fmt::format("[assets] 收尾了 {} 个被中断的导入", *recovered));
    auto repaired = repair_extensionless(*connection, root);
    if (!repaired)
        log(fmt::format("[assets] 老素材扶正失败（下次启动再试）：{}", repaired.error().to_string()));
    else if (*repaired > 0)
        log(fmt::format("[assets] 扶正了 {} 条没有后缀的老素材", *repaired));
}

// Step 3: the document mirror beside the database, moved below the product folder.
void migrate_docs_mirror(DbHandle const& handle, MigrationLog const& log)
{
    auto new_folder = user_docs_root();
    auto old_folder = legacy_docs_mirror_dir(handle);
    if (!old_folder || !is_real_folder(*old_folder))
        return;
    // The product folder is made below the Documents folder without following a link.
    auto own = ConfinedPath::in_root(new_folder, "");
    auto created = own ? confined_create_folders(*own) : Confined<void>(std::unexpected(own.error()));
    auto moved = !created ? DbResult<std::int64_t>(std::unexpected(confined_to_error(created.error())))
                          : move_dir_tree(*old_folder, new_folder);
    if (!moved) {
        log(fmt::format("[docs] 旧镜像迁移失败（副本留在原处）：{}", moved.error().to_string()));
        return;
    }
    log(fmt::format("[docs] 旧镜像目录已迁移到 {}（复制 {} 个文件；旧目录残留：{}）", path_text(new_folder), *moved,
        residue_text(*old_folder)));
}

// Step 4: the per-channel folder names and the project zones.
void migrate_projects(DbHandle const& handle, MigrationLog const& log)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return;
    storage_migrate_dir_names(home_dir(), log);
    auto zones = migrate_project_zones(*connection);
    if (!zones)
        log(fmt::format("[projects] 分区迁移失败（下次启动再试）：{}", zones.error().to_string()));
    else if (*zones > 0)
        log(fmt::format("[projects] 分区迁移：{} 处", *zones));
}

// Step 5: the document copies brought in line with the rows a crash may have left them behind.
void reconcile_docs_mirror(DbHandle const& handle, MigrationLog const& log)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return;
    auto reconciled = reconcile_document_mirrors(*connection, user_docs_root());
    if (!reconciled)
        log(fmt::format("[docs] 启动时核对镜像失败（保存时会补写）：{}", reconciled.error().to_string()));
    else if (reconciled->written > 0 || reconciled->removed > 0 || reconciled->failed > 0)
        log(fmt::format("[docs] 启动时核对镜像：补写 {} 份，删掉过时的 {} 份，失败 {} 份", reconciled->written,
            reconciled->removed, reconciled->failed));
}

// Step 6: the temporaries a crash left below our folders in Documents: the library (its kind folders) and the
// product folder (document copies, workflow files, twelve levels deep like the workflow paths). Only those older
// than this process, so a write already running keeps its own.
void sweep_documents_temporaries(MigrationLog const& log)
{
    // The person keeps their own files in the product folder too (projects): there only the names our writers give
    // their temporaries go, never a file of theirs that merely looks like one.
    struct Tree {
        fs::path folder;
        int depth;
        bool (*ours)(std::string_view);
    };
    std::size_t removed = 0;
    for (auto const& tree : { Tree { asset_library_root(), 1, is_temporary_file_name },
             Tree { user_docs_root(), 13, is_documents_temporary_file_name } }) {
        auto own = ConfinedPath::in_root(tree.folder, tree.folder);
        if (!own)
            continue;
        if (auto swept = sweep_temporary_files(*own, tree.depth, process_started_at(), tree.ours); swept)
            removed += *swept;
    }
    if (removed > 0)
        log(fmt::format("[assets] 清掉了 {} 个中断留下的临时文件", removed));
}

} // namespace

void asset_store_migrate(DbHandle const& handle, MigrationLog const& log)
{
    auto write = or_stderr(log);
    migrate_brand_folder(handle, write);
    migrate_library(handle, write);
    migrate_docs_mirror(handle, write);
    migrate_projects(handle, write);
    reconcile_docs_mirror(handle, write);
    sweep_documents_temporaries(write);
}

DbResult<std::int64_t> move_dir_tree(fs::path const& source, fs::path const& target)
{
    // The target is ours: it and everything below it are reached from its parent without following a link.
    auto within_target = [&](fs::path const& path) -> DbResult<ConfinedPath> {
        auto confined = ConfinedPath::in_root(target, path);
        if (!confined)
            return std::unexpected(confined_to_error(confined.error()));
        return std::move(*confined);
    };
    // One rename keeps the tree whole: a failure part-way can never split it between two folders.
    if (!lstat_path(target)) {
        auto moved_whole = confined_move_in(source, TRY(within_target(target)));
        if (moved_whole)
            return count_regular_files(target);
        if (moved_whole.error().code != EXDEV)
            return std::unexpected(confined_to_error(moved_whole.error()));
    }
    std::int64_t moved = 0;
    std::vector<fs::path> stack { source };
    while (!stack.empty()) {
        auto folder = std::move(stack.back());
        stack.pop_back();
        auto names = list_names(folder);
        if (!names)
            return std::unexpected(io_error(names.error()));
        for (auto const& name : *names) {
            auto path = join_name(folder, name);
            auto info = lstat_path(path);
            if (!info)
                continue;
            if (S_ISDIR(info->st_mode)) {
                stack.push_back(path);
                continue;
            }
            if (!S_ISREG(info->st_mode))
                continue;
            auto destination = TRY(within_target(target / below(source, path)));
            if (auto copied = confined_copy_new_file(path, destination, { .create_parents = true }); !copied) {
                if (copied.error().kind == ConfinedErrorKind::Exists)
                    continue;
                return std::unexpected(confined_to_error(copied.error()));
            }
            ++moved;
            (void)::unlink(path.c_str());
        }
    }
    remove_empty_dirs(source);
    (void)::rmdir(source.c_str());
    return moved;
}

void remove_empty_dirs(fs::path const& folder)
{
    auto names = list_names(folder);
    if (!names)
        return;
    for (auto const& name : *names) {
        auto path = join_name(folder, name);
        if (!is_real_folder(path))
            continue;
        remove_empty_dirs(path);
        (void)::rmdir(path.c_str());
    }
}

DbResult<void> asset_rewrite_paths(Connection const& connection, fs::path const& old_folder, fs::path const& new_folder)
{
    auto rows = TRY(connection.query_all(
        "SELECT id, path FROM asset", [](Statement& row) -> DbResult<std::pair<std::int64_t, std::string>> {
            return std::pair { TRY(row.column_int64(0)), TRY(row.column_text(1)) };
        }));
    for (auto const& [id, path] : rows) {
        if (!path_within(old_folder, path))
            continue;
        auto rest = below(old_folder, path);
        auto moved = rest.empty() || rest == "." ? new_folder : new_folder / rest;
        TRY(connection.execute("UPDATE asset SET path = ?2 WHERE id = ?1", id, path_text(moved)));
    }
    return {};
}

void storage_migrate_dir_names(fs::path const& home, MigrationLog const& log)
{
    struct Rename {
        std::string_view old_name;
        std::string_view new_name;
    };
    // The channel of this build names its folders as the older builds did.
    static constexpr Rename renames[] = { { "截图", "截图" }, { "学习笔记", "学习笔记" } };
    auto write = or_stderr(log);
    auto documents = home / "Documents";
    int moved = 0;
    for (auto const& rename : renames) {
        if (rename.old_name == rename.new_name)
            continue;
        auto from = documents / std::string(rename.old_name);
        auto to = documents / std::string(rename.new_name);
        if (!is_real_folder(from) || lstat_path(to))
            continue;
        // Both are folders of ours right below the Documents folder: neither is followed through a link.
        auto source = ConfinedPath::in_root(from, "");
        auto target = ConfinedPath::in_root(to, "");
        auto renamed = source && target ? confined_rename(*source, *target)
                                        : Confined<void>(std::unexpected((source ? target : source).error()));
        if (!renamed)
            write(fmt::format(
                "[storage] 目录改名失败 {} → {}：{}", path_text(from), path_text(to), renamed.error().text));
        else
            ++moved;
    }
    if (moved > 0)
        write(fmt::format("[storage] 目录名已按渠道迁移（{} 处）", moved));
}

} // namespace Quill
