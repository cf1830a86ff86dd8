/*
 * Binds command names to store functions and keeps the list of recently used files. A command
 * handler receives its arguments and an AppDb, then passes db.run an options value and a lambda
 * that works on the Connection. The options carry the prefix for failures and say whether the call
 * marks data for sync. Errors travel back through DbResult, with TRY leaving the lambda at the
 * first one. The Feature built at the end gives the application its entry points for commands,
 * states and exit.
 */
#include "workbench/Commands.h"

#include "commands_decl/AppDb.h"
#include "storage/Pref.h"
#include "workbench/NoteStore.h"
#include "workbench/PlanStore.h"
#include "workbench/clip/ClipHistory.h"
#include "workbench/files/FileCommands.h"
#include "workbench/thumb/Thumbnail.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace Quill {

// Three keys must match exactly, while the cards entry is a bare prefix: "dash.cards",
// "dash.cards.a" and "dash.cardsize" all pass, but "dash.quadrant.a" does not. pref_set uses the
// answer to decide whether a write marks sync.
bool is_synced_pref_key(std::string_view key)
{
    return key == "dash.quadrant" || key == "calendar.skin" || key == "shell.sections" || key.starts_with("dash.cards");
}

// Both slash kinds count as separators, and trailing ones are dropped first, so "/a/b/" gives "b"
// and "C:\x\y.txt" gives "y.txt".
std::string recent_file_name(std::string_view path)
{
    auto rest = path;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\'))
        rest.remove_suffix(1);
    // A path made only of separators has no last component, so "/" comes back unchanged, as does
    // an empty path.
    if (rest.empty())
        return std::string(path);
    auto cut = rest.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
}

DbResult<void> record_recent_file(
    Connection const& connection, std::string_view path, std::string_view source, std::int64_t now)
{
    // The conflict clause needs a unique constraint on path; "excluded" is the row this insert
    // tried to add.
    TRY(connection.execute("INSERT INTO recent_file (path, ts, source) VALUES (?1, ?2, ?3)\n"
                           "         ON CONFLICT(path) DO UPDATE SET ts = excluded.ts, source = excluded.source",
        path, now, source));
    // Trimming follows the insert, so the new row counts towards the limit: the 201st path pushes
    // out the row with the smallest ts. That can be the new row itself if `now` is older than the
    // rest.
    TRY(connection.execute("DELETE FROM recent_file\n"
                           "          WHERE path NOT IN (\n"
                           "                SELECT path FROM recent_file ORDER BY ts DESC LIMIT ?1\n"
                           "          )",
        RECENT_FILES_KEPT));
    return {};
}

// One row of recent_file plus `name`, which is derived from the path on reading and has no column
// of its own.
struct RecentFile {
    std::string path;
    std::string name;
    std::int64_t ts { 0 };
    std::string source;
};

static void to_json(Json& json, RecentFile const& file)
{
    json = Json { { "path", file.path }, { "name", file.name }, { "ts", file.ts }, { "source", file.source } };
}

// The inner lambdas capture handler parameters by reference, so db.run must finish calling them
// before the handler returns. The same holds for the plan and preference commands.
static void register_note_commands(CommandRegistry& registry)
{
    registry.add_async("note_list", {}, [](AppDb db) {
        return db.run(
            { .failure_prefix = "读取便签失败：" }, [](Connection& connection) { return load_notes(connection); });
    });
    registry.add_async("note_quick", {}, [](AppDb db) {
        return db.run(
            { .failure_prefix = "读取便签失败：" }, [](Connection& connection) { return first_note(connection); });
    });
    // Without id and rev this creates a note, with both it updates one; save_note rejects either
    // one alone.
    registry.add_async("note_save", { "id", "rev", "title", "body" },
        [](std::optional<std::int64_t> id, std::optional<std::int64_t> rev, std::optional<std::string> title,
            std::string body, AppDb db) {
            return db.run({ .failure_prefix = "保存便签失败：", .marks_sync_dirty = true },
                [&](Connection& connection) { return save_note(connection, id, rev, title, body); });
        });
    registry.add_async("note_pin", { "id", "pinned" }, [](std::int64_t id, bool pinned, AppDb db) {
        return db.run({ .failure_prefix = "更新便签失败：", .marks_sync_dirty = true },
            [&](Connection& connection) { return set_note_pinned(connection, id, pinned); });
    });
    registry.add_async("note_delete", { "id" }, [](std::int64_t id, AppDb db) {
        return db.run({ .failure_prefix = "删除便签失败：", .marks_sync_dirty = true },
            [&](Connection& connection) { return delete_note(connection, id); });
    });
}

static void register_plan_commands(CommandRegistry& registry)
{
    // The test is on presence and not on value, so a projectId of 0 still selects by project.
    registry.add_async("plan_list", { "projectId" }, [](std::optional<std::int64_t> project_id, AppDb db) {
        return db.run({ .failure_prefix = "读取计划失败：" }, [&](Connection& connection) {
            return project_id ? load_project_plans(connection, *project_id) : load_plans(connection);
        });
    });
    registry.add_async("plan_get", { "id" }, [](std::int64_t id, AppDb db) {
        return db.run({ .failure_prefix = "读取计划失败：" },
            [&](Connection& connection) { return plan_query_one(connection, id); });
    });
    // A missing projectId skips the project step and leaves the plan's project as it is.
    // plan_set_project differs: it passes even an absent projectId on.
    registry.add_async("plan_save", { "id", "rev", "title", "note", "dueAt", "progress", "status", "projectId" },
        [](std::optional<std::int64_t> id, std::optional<std::int64_t> rev, std::string title, std::string note,
            std::optional<std::int64_t> due_at, double progress, std::string status,
            std::optional<std::int64_t> project_id, AppDb db) {
            return db.run({ .failure_prefix = "保存计划失败：", .marks_sync_dirty = true },
                [&](Connection& connection) -> DbResult<SaveResult> {
                    // A new plan has no id until this returns, which is why the project step uses
                    // result.id and not the id argument.
                    auto result = TRY(save_plan(connection, id, rev, title, note, due_at, progress, status));
                    // The project step runs after the content was committed; when it fails the content stays saved,
                    // but the command fails and nothing is marked for sync.
                    if (project_id)
                        TRY(set_plan_project(connection, result.id, project_id));
                    return result;
                });
        });
    registry.add_async("plan_set_progress", { "id", "progress" }, [](std::int64_t id, double progress, AppDb db) {
        return db.run({ .failure_prefix = "更新进度失败：", .marks_sync_dirty = true },
            [&](Connection& connection) -> DbResult<PlanView> {
                TRY(set_plan_progress(connection, id, progress));
                // Reading the plan back makes the answer come from the stored row and not from the
                // argument.
                return plan_query_one(connection, id);
            });
    });
    registry.add_async("plan_set_project", { "id", "projectId" },
        [](std::int64_t id, std::optional<std::int64_t> project_id, AppDb db) {
            return db.run({ .failure_prefix = "调整计划归属失败：", .marks_sync_dirty = true },
                [&](Connection& connection) -> DbResult<void> {
                    // A success value is dropped here; only an error reaches the caller.
                    TRY(set_plan_project(connection, id, project_id));
                    return {};
                });
        });
    registry.add_async("plan_delete", { "id" }, [](std::int64_t id, AppDb db) {
        return db.run({ .failure_prefix = "删除计划失败：", .marks_sync_dirty = true },
            [&](Connection& connection) { return delete_plan(connection, id); });
    });
}

static void register_pref_commands(CommandRegistry& registry)
{
    registry.add_async("pref_get", { "key" }, [](std::string key, AppDb db) {
        return db.run({ .failure_prefix = "读取偏好失败：" },
            [&](Connection& connection) { return pref_get_value(connection, key); });
    });
    registry.add_async("pref_set", { "key", "value" }, [](std::string key, std::string value, AppDb db) {
        // The flag is worked out per call from the key: "calendar.skin" marks sync,
        // "calendar.other" does not.
        return db.run({ .failure_prefix = "保存偏好失败：", .marks_sync_dirty = is_synced_pref_key(key) },
            [&](Connection& connection) { return pref_set_value(connection, key, value); });
    });
}

static void register_recent_commands(CommandRegistry& registry)
{
    registry.add_async("recent_files", { "limit" }, [](std::optional<std::uint64_t> limit, AppDb db) {
        // Clamping happens while the value is still unsigned, so a huge limit becomes 100 and
        // cannot turn negative in the cast. No limit gives 20, and 0 gives 1.
        std::int64_t count = limit ? static_cast<std::int64_t>(std::clamp<std::uint64_t>(*limit, 1, 100)) : 20;
        DbCallOptions options {
            .access = DbAccess::ReadOnly, .guarded = false, .failure_prefix = "读取最近文件失败："
        };
        return db.run(options, [count](Connection& connection) -> DbResult<std::vector<RecentFile>> {
            // LIMIT counts rows before the file check below, so 20 rows with 3 vanished files
            // yield 17 entries. The column numbers in the loop follow this SELECT order.
            auto statement
                = TRY(connection.prepare("SELECT path, ts, source FROM recent_file ORDER BY ts DESC LIMIT ?1"));
            TRY(statement.bind(1, count));
            std::vector<RecentFile> files;
            while (TRY(statement.step())) {
                RecentFile file;
                file.path = TRY(statement.column_text(0));
                file.ts = TRY(statement.column_int64(1));
                file.source = TRY(statement.column_text(2));
                struct stat info { };
                // stat follows symbolic links, so a link to a regular file stays while directories
                // and missing paths are skipped. The row itself is kept, so a file that reappears
                // can be listed again.
                if (::stat(file.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                    continue;
                file.name = recent_file_name(file.path);
                files.push_back(std::move(file));
            }
            return files;
        });
    });
}

void register_workbench_commands(CommandRegistry& registry)
{
    register_note_commands(registry);
    register_plan_commands(registry);
    register_pref_commands(registry);
    register_recent_commands(registry);
    register_file_commands(registry);
    register_thumb_commands(registry);
    register_clip_commands(registry);
}

static void register_workbench_states(App& app)
{
    register_file_states(app);
    register_clip_states(app);
}

// The members hold functions for the application to call later; nothing is registered here.
// Designated initializers must keep the order in which Feature declares its members.
Feature workbench_feature()
{
    return { .name = "workbench",
        .register_commands = register_workbench_commands,
        .register_states = register_workbench_states,
        .on_exit = keep_clipboard_after_exit };
}

} // namespace Quill
