#include "projects/Commands.h"

#include "commands_decl/AppDb.h"
#include "common/SyncDirty.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "common/Uuid.h"
#include "docs/Mirror.h"
#include "docs/Open.h"
#include "docs/Store.h"
#include "platform/Opener.h"
#include "projects/Export.h"
#include "projects/Store.h"
#include "projects/ZoneMigration.h"
#include "workbench/files/Listing.h"

#include <cstdio>
#include <fmt/format.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr char const* DESCRIPTION_TITLE = "项目说明";
constexpr char const* DESCRIPTION_ZONE = "01-立项";

struct ProjectCreated {
    Project project;
    std::optional<std::int64_t> doc_id;
    std::vector<std::string> created_zones;
    std::optional<std::string> notice;
};

void to_json(Json& json, ProjectCreated const& created)
{
    json = Json::object();
    json["project"] = created.project;
    json["docId"] = created.doc_id;
    json["createdZones"] = created.created_zones;
    json["notice"] = created.notice;
}

std::string description_body(Project const& project)
{
    auto summary
        = trim_white_space(project.summary).empty() ? std::string("一句话说明这个项目要达成什么。") : project.summary;
    return fmt::format(
        "# {}\n\n{}\n\n"
        "## 目标\n\n- 这件事做成是什么样子：\n\n"
        "## 范围\n\n- 做：\n- 不做：\n\n"
        "## 验收标准\n\n1. \n2. \n\n"
        "## 预算与预期收益\n\n| 项 | 金额 | 说明 |\n| --- | --- | --- |\n| 预算 |  |  |\n| 预期收益 |  |  |\n\n"
        "## 决策记录\n\n| 日期 | 决定 | 原因 |\n| --- | --- | --- |\n|  |  |  |\n",
        project.name, summary);
}

DbError empty_name()
{
    return DbError::message("项目名不能为空");
}

DbResult<std::string> free_slug(Connection const& connection, std::string const& slug)
{
    if (!TRY(slug_taken(connection, slug)))
        return slug;
    for (int number = 2; number <= 999; ++number) {
        auto candidate = fmt::format("{}-{}", slug, number);
        if (!TRY(slug_taken(connection, candidate)))
            return candidate;
    }
    return std::unexpected(DbError::message(fmt::format("已经有太多叫「{}」的项目，换一个名字吧", slug)));
}

fs::path project_folder_for(std::string const& slug)
{
    return user_docs_root() / "Projects" / slug;
}

DbResult<ProjectCreated> create_project(Connection const& connection, std::string_view name, std::string_view summary)
{
    auto trimmed_name = trim_white_space(name);
    if (trimmed_name.empty())
        return std::unexpected(empty_name());
    auto slug = TRY(free_slug(connection, project_slug(trimmed_name)));
    auto folder = project_folder_for(slug);
    ProjectCreated created;
    created.created_zones = TRY(ensure_zone_dirs(folder));

    auto now = now_ms();
    TRY(connection.execute("INSERT INTO project (uid, name, slug, summary, status, folder, created_at, updated_at, "
                           "rev) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6, ?6, 1)",
        "prj:" + uuid_v4(), trimmed_name, slug, trim_white_space(summary), path_text(folder), now));
    created.project = TRY(get_project(connection, connection.last_insert_rowid()));
    mark_sync_dirty();

    auto body = description_body(created.project);
    auto document = insert_document(connection, DESCRIPTION_TITLE, body, DESCRIPTION_ZONE);
    if (!document) {
        created.notice = fmt::format("项目已建好，但项目说明没能创建：{}", error_to_string(document.error()));
        return created;
    }
    created.doc_id = document->id;
    TRY(set_document_project(connection, document->id, created.project.id));
    if (auto written = write_unique_markdown(folder / DESCRIPTION_ZONE, DESCRIPTION_TITLE, body); !written)
        created.notice = fmt::format("项目已建好，但说明没能写成文件：{}", error_to_string(written.error()));
    return created;
}

DbResult<Project> save_project(Connection const& connection, std::int64_t id, std::int64_t rev, std::string_view name,
    std::string_view summary, std::string_view status)
{
    auto trimmed_name = trim_white_space(name);
    if (trimmed_name.empty())
        return std::unexpected(empty_name());
    auto changed = TRY(connection.execute("UPDATE project SET name = ?2, summary = ?3, status = ?4, updated_at = ?5, "
                                          "rev = rev + 1 WHERE id = ?1 AND rev = ?6 AND deleted_at IS NULL",
        id, trimmed_name, trim_white_space(summary), normalize_project_status(status), now_ms(), rev));
    if (changed == 0) {
        auto stored = TRY(connection.query_optional(
            "SELECT rev FROM project WHERE id = ?1 AND deleted_at IS NULL",
            [](Statement& row) { return row.column_int64(0); }, id));
        if (!stored)
            return std::unexpected(DbError::message(fmt::format("要保存的项目已不存在（id={}）", id)));
        return std::unexpected(DbError::message(fmt::format(
            "这个项目已被别处改过（你看到的是第 {} 版，现在是第 {} 版）。刷新后再保存（id={}）", rev, *stored, id)));
    }
    mark_sync_dirty();
    return get_project(connection, id);
}

// A synced project arrives without a folder (folders do not travel); it gets the one creation would have made. The
// folder is a local value: no revision, no sync flag.
DbResult<std::vector<std::string>> ensure_project_folders(Connection const& connection, std::int64_t id)
{
    auto project = TRY(get_project(connection, id));
    if (!trim_white_space(project.folder).empty())
        return ensure_zone_dirs(project.folder);
    auto folder = project_folder_for(project_slug(project.slug));
    auto created = TRY(ensure_zone_dirs(folder));
    TRY(connection.execute("UPDATE project SET folder = ?2 WHERE id = ?1 AND folder = ''", id, path_text(folder)));
    return created;
}

DbResult<void> open_project_folder(Connection const& connection, Platform::Opener& opener, std::int64_t id)
{
    auto project = TRY(get_project(connection, id));
    std::error_code error;
    if (trim_white_space(project.folder).empty() || !fs::is_directory(project.folder, error))
        return std::unexpected(DbError::message("项目文件夹不存在：点「检查文件夹」重建标准层级"));
    return reveal_in_finder(opener, project.folder, false);
}

DbResult<Project> set_project_status(Connection const& connection, std::int64_t id, std::string_view status)
{
    auto changed = TRY(connection.execute("UPDATE project SET status = ?2, updated_at = ?3, rev = rev + 1 "
                                          "WHERE id = ?1 AND deleted_at IS NULL",
        id, normalize_project_status(status), now_ms()));
    if (changed == 0)
        return std::unexpected(DbError::message(fmt::format("项目已不存在（id={}）", id)));
    mark_sync_dirty();
    return get_project(connection, id);
}

Json zones_answer()
{
    Json zones = Json::array();
    for (auto const& zone : ZONES)
        zones.push_back(zone.id);
    Json answer = Json::object();
    answer["zones"] = std::move(zones);
    answer["defaultZone"] = DEFAULT_ZONE;
    return answer;
}

void migrate_after_scope_switch(Connection const& connection, std::string const& account_id)
{
    auto count = migrate_project_zones(connection);
    if (!count)
        std::fprintf(stderr, "[projects] 账号 %s 分区迁移失败：%s\n", account_id.c_str(),
            error_to_string(count.error()).c_str());
    else if (*count > 0)
        std::fprintf(
            stderr, "[projects] 账号 %s 分区迁移：%lld 处\n", account_id.c_str(), static_cast<long long>(*count));
}

} // namespace

void register_projects_commands(CommandRegistry& registry)
{
    registry.add_async("project_list", { "includeClosed" },
        [](std::optional<bool> include_closed, AppDb db) -> ErrorOr<std::vector<Project>> {
            return db.run({ .failure_prefix = "读取项目失败：" },
                [&](Connection& connection) { return list_projects(connection, include_closed.value_or(false)); });
        });
    registry.add_async("project_get", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<Project> {
        return db.run({ .failure_prefix = "读取项目失败：" },
            [&](Connection& connection) { return get_project(connection, id); });
    });
    registry.add_async("project_create", { "name", "summary" },
        [](std::string name, std::optional<std::string> summary, AppDb db) -> ErrorOr<ProjectCreated> {
            return db.run({ .failure_prefix = "新建项目失败：", .marks_sync_dirty = true },
                [&](Connection& connection) { return create_project(connection, name, summary.value_or("")); });
        });
    registry.add_async("project_save", { "id", "rev", "name", "summary", "status" },
        [](std::int64_t id, std::int64_t rev, std::string name, std::string summary, std::string status,
            AppDb db) -> ErrorOr<Project> {
            return db.run({ .failure_prefix = "保存项目失败：", .marks_sync_dirty = true },
                [&](Connection& connection) { return save_project(connection, id, rev, name, summary, status); });
        });
    registry.add_async(
        "project_ensure_folders", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<std::vector<std::string>> {
            return db.run({ .failure_prefix = "检查项目文件夹失败：" },
                [&](Connection& connection) { return ensure_project_folders(connection, id); });
        });
    registry.add_async("project_open_folder", { "id", "opener" },
        [](std::int64_t id, State<Platform::Opener> opener, AppDb db) -> ErrorOr<void> {
            return db.run({ .failure_prefix = "打开项目文件夹失败：" },
                [&](Connection& connection) { return open_project_folder(connection, *opener, id); });
        });
    registry.add_sync("project_zones", {}, []() -> Result<Json> { return zones_answer(); });
    registry.add_async("project_set_status", { "id", "status" },
        [](std::int64_t id, std::string status, AppDb db) -> ErrorOr<Project> {
            return db.run({ .failure_prefix = "更新项目状态失败：", .marks_sync_dirty = true },
                [&](Connection& connection) { return set_project_status(connection, id, status); });
        });
    // Delete and restore set the sync flag whenever their statement ran, a no-op included.
    registry.add_async("project_delete", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<std::int64_t> {
        return db.run({ .failure_prefix = "删除项目失败：", .marks_sync_dirty = true },
            [&](Connection& connection) -> DbResult<std::int64_t> {
                return connection.execute("UPDATE project SET deleted_at = ?2, updated_at = ?2, rev = rev + 1 "
                                          "WHERE id = ?1 AND deleted_at IS NULL",
                    id, now_ms());
            });
    });
    registry.add_async("project_restore", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<std::int64_t> {
        return db.run({ .failure_prefix = "恢复项目失败：", .marks_sync_dirty = true },
            [&](Connection& connection) -> DbResult<std::int64_t> {
                return connection.execute("UPDATE project SET deleted_at = NULL, updated_at = ?2, rev = rev + 1 "
                                          "WHERE id = ?1 AND deleted_at IS NOT NULL",
                    id, now_ms());
            });
    });
    register_export_command(registry);
}

Feature projects_feature()
{
    return { .name = "projects",
        .register_commands = register_projects_commands,
        .after_scope_switch = migrate_after_scope_switch };
}

} // namespace Quill
