#include "common/SyncDirty.h"
#include "common/System.h"
#include "common/UserPath.h"
#include "data_scope/DataScope.h"
#include "docs/Commands.h"
#include "platform/Opener.h"
#include "projects/Commands.h"
#include "projects/Store.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

void register_docs(CommandRegistry& registry)
{
    register_docs_commands(registry);
}

std::string description(std::string const& name, std::string const& summary)
{
    return "# " + name + "\n\n" + summary
        + "\n\n## 目标\n\n- 这件事做成是什么样子：\n\n## 范围\n\n- 做：\n- 不做：\n\n## 验收标准\n\n1. \n2. \n\n"
          "## 预算与预期收益\n\n| 项 | 金额 | 说明 |\n| --- | --- | --- |\n| 预算 |  |  |\n| 预期收益 |  |  |\n\n"
          "## 决策记录\n\n| 日期 | 决定 | 原因 |\n| --- | --- | --- |\n|  |  |  |\n";
}

std::vector<std::string> keys_of(Json const& object)
{
    std::vector<std::string> keys;
    for (auto const& item : object.items())
        keys.push_back(item.key());
    return keys;
}

std::vector<std::string> const ALL_ZONES { "01-立项", "02-规划", "03-执行", "04-交付", "05-验收", "06-结算复盘",
    "99-归档" };

class Projects : public CommandFixture {
protected:
    Projects()
        : CommandFixture({ register_workbench_commands, register_docs, register_projects_commands })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
        app.manage<Platform::Opener>(opener);
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    fs::path projects_root() const { return home.home() / "Documents" / "velmorune" / "Projects"; }
    Json create(std::string const& name, Json summary = nullptr)
    {
        return call("project_create", { { "name", name }, { "summary", summary } });
    }
    std::int64_t document_in(
        std::int64_t project, std::string const& title, std::string const& body, std::string const& folder)
    {
        auto id = call("doc_save", { { "title", title }, { "body", body }, { "folder", folder } })["id"];
        call("doc_set_project", { { "id", id }, { "projectId", project } });
        return id.get<std::int64_t>();
    }

    ScopedHome home;
    std::shared_ptr<Platform::RecordingOpener> opener = std::make_shared<Platform::RecordingOpener>();
};

} // namespace

TEST_F(Projects, CreatingTheSameNameTwiceGivesTwoFoldersAndDescriptions)
{
    auto first = create("Launch plan");
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(keys_of(first), (std::vector<std::string> { "project", "docId", "createdZones", "notice" }));
    EXPECT_EQ(keys_of(first["project"]),
        (std::vector<std::string> { "id", "uid", "name", "slug", "summary", "status", "folder", "createdAt",
            "updatedAt", "rev", "openPlans", "donePlans", "docs", "overduePlans", "nextDueAt" }));
    EXPECT_EQ(first["project"]["slug"], "Launch plan");
    EXPECT_EQ(first["project"]["status"], "active");
    EXPECT_EQ(first["project"]["rev"], 1);
    EXPECT_EQ(first["project"]["docs"], 0);
    EXPECT_TRUE(first["project"]["nextDueAt"].is_null());
    EXPECT_TRUE(first["notice"].is_null());
    EXPECT_EQ(first["createdZones"], ALL_ZONES);
    EXPECT_EQ(first["project"]["uid"].get<std::string>().rfind("prj:", 0), 0u);
    EXPECT_EQ(first["project"]["folder"], path_text(projects_root() / "Launch plan"));
    EXPECT_EQ(read_text(projects_root() / "Launch plan" / "01-立项" / "项目说明.md"),
        description("Launch plan", "一句话说明这个项目要达成什么。"));
    auto id = first["project"]["id"].get<std::int64_t>();
    EXPECT_EQ(call("project_get", { { "id", id } })["docs"], 1);
    auto doc = call("doc_get", { { "id", first["docId"] } });
    EXPECT_EQ(doc["title"], "项目说明");
    EXPECT_EQ(doc["folder"], "01-立项");
    EXPECT_EQ(doc["projectId"], id);

    auto second = create("  Launch plan ", "  上线新版本  ");
    EXPECT_EQ(second["project"]["slug"], "Launch plan-2");
    EXPECT_EQ(second["project"]["name"], "Launch plan");
    EXPECT_EQ(second["project"]["summary"], "上线新版本");
    EXPECT_EQ(read_text(projects_root() / "Launch plan-2" / "01-立项" / "项目说明.md"),
        description("Launch plan", "上线新版本"));
    for (auto const& zone : ALL_ZONES)
        EXPECT_TRUE(fs::is_directory(projects_root() / "Launch plan-2" / zone)) << zone;

    // The first one deleted: its slug and folder are free again, only missing zones are made, and an older
    // description file with other content stays.
    EXPECT_EQ(call("project_delete", { { "id", id } }), 1);
    fs::remove(projects_root() / "Launch plan" / "99-归档");
    write_text(projects_root() / "Launch plan" / "01-立项" / "项目说明.md", "我改过的说明");
    auto again = create("Launch plan");
    EXPECT_EQ(again["project"]["slug"], "Launch plan");
    EXPECT_EQ(again["createdZones"], (std::vector<std::string> { "99-归档" }));
    EXPECT_EQ(read_text(projects_root() / "Launch plan" / "01-立项" / "项目说明.md"), "我改过的说明");
    EXPECT_EQ(read_text(projects_root() / "Launch plan" / "01-立项" / "项目说明-2.md"),
        description("Launch plan", "一句话说明这个项目要达成什么。"));
}

TEST_F(Projects, NamesAndSlugs)
{
    for (auto const* blank : { "", "   ", "\t\u3000\n" })
        EXPECT_EQ(refusal("project_create", { { "name", blank } }), "项目名不能为空");
    EXPECT_EQ(create("///")["project"]["slug"], "项目");
    EXPECT_EQ(scalar("SELECT count(*) FROM project"), 1);

    struct Case {
        std::string name;
        std::string slug;
    };
    std::string sixty;
    for (int index = 0; index < 60; ++index)
        sixty += "项";
    Case const cases[] = {
        { "///", "项目" },
        { ".hidden project", "hidden project" },
        { "report.", "report." },
        { "-draft-", "draft" },
        { "...", "项目" },
        { ". a", " a" },
        { "a\tb", "a-b" },
        { "a\u3000b", "a b" },
        { "项目 A/B", "项目 A-B" },
        { "a  b", "a b" },
        { "a - b", "a -b" },
        { "a/ b", "a-b" },
        { "a:b*c?d\"e<f>g|h\\i", "a-b-c-d-e-f-g-h-i" },
        { sixty, sixty.substr(0, 40 * 3) },
        { std::string(39, 'x') + " yz", std::string(39, 'x') + " y" },
        { "🚀 launch", "🚀 launch" },
        { std::string("a\0b", 3), "a-b" },
        { "..\u0085..", "-.." },
        { "../../etc", "-..-etc" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(project_slug(c.name), c.slug) << c.name;

    struct Zone {
        char const* folder;
        char const* zone;
    };
    Zone const zones[] = { { "04-素材", "03-执行" }, { "  02 · Planning ", "02-规划" }, { "05-验收", "05-验收" },
        { "05 · Acceptance", "05-验收" }, { " 01-概览", "01-立项" }, { "misc", "03-执行" }, { "", "03-执行" },
        { "草稿", "03-执行" }, { "../..", "03-执行" }, { "02 · planning", "03-执行" } };
    for (auto const& z : zones)
        EXPECT_EQ(normalize_zone(z.folder), z.zone) << z.folder;
}

TEST_F(Projects, CountsOfPlansAndDocuments)
{
    auto id = create("计数")["project"]["id"].get<std::int64_t>();
    auto connection = raw();
    auto now = now_ms();
    struct Plan {
        char const* status;
        std::optional<std::int64_t> due_at;
        std::optional<std::int64_t> deleted_at;
        std::optional<std::int64_t> project;
    };
    Plan const plans[] = {
        { "open", now - 3600'000, std::nullopt, id }, // open, overdue
        { "open", now + 7200'000, std::nullopt, id }, // open, due later
        { "open", std::nullopt, std::nullopt, id }, // open, no due time
        { "done", now - 9000'000, std::nullopt, id }, // done: not overdue
        { "open", now - 99'000'000, now, id }, // deleted
        { "open", now - 99'000'000, std::nullopt, std::nullopt }, // no project
        { "open", now - 99'000'000, std::nullopt, id + 1 }, // another project
    };
    int index = 0;
    for (auto const& plan : plans)
        ASSERT_TRUE(connection.execute("INSERT INTO plan (uid, title, note, status, due_at, created_at, updated_at, "
                                       "deleted_at, project_id) VALUES (?1, 't', '', ?2, ?3, 1, 1, ?4, ?5)",
            fmt::format("plan:{}", index++), plan.status, plan.due_at, plan.deleted_at, plan.project));
    ASSERT_TRUE(connection.execute("INSERT INTO document (uid, title, created_at, updated_at, project_id, deleted_at) "
                                   "VALUES ('doc:a', 'a', 1, 1, ?1, NULL), ('doc:b', 'b', 1, 1, ?1, 5)",
        id));
    auto project = call("project_get", { { "id", id } });
    EXPECT_EQ(project["openPlans"], 3);
    EXPECT_EQ(project["donePlans"], 1);
    EXPECT_EQ(project["docs"], 2); // the description and doc:a
    EXPECT_EQ(project["overduePlans"], 1);
    EXPECT_EQ(project["nextDueAt"], now - 3600'000);
    auto listed = call("project_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], project);
}

TEST_F(Projects, ListSaveStatusDeleteAndRestore)
{
    auto ids = std::map<std::string, std::int64_t> {};
    for (auto const* name : { "甲", "乙", "丙", "丁", "戊" })
        ids[name] = create(name)["project"]["id"].get<std::int64_t>();
    auto set = [&](char const* name, char const* status, std::int64_t updated_at) {
        ASSERT_TRUE(raw().execute(
            "UPDATE project SET status = ?2, updated_at = ?3 WHERE id = ?1", ids[name], status, updated_at));
    };
    set("甲", "paused", 50);
    set("乙", "active", 10);
    set("丙", "done", 90);
    set("丁", "archived", 99);
    set("戊", "active", 20);
    auto names = [&](Json arguments) {
        std::vector<std::string> order;
        for (auto const& project : call("project_list", arguments))
            order.push_back(project["name"]);
        return order;
    };
    EXPECT_EQ(names(Json::object()), (std::vector<std::string> { "戊", "乙", "甲" }));
    EXPECT_EQ(names({ { "includeClosed", false } }), (std::vector<std::string> { "戊", "乙", "甲" }));
    EXPECT_EQ(names({ { "includeClosed", true } }), (std::vector<std::string> { "戊", "乙", "甲", "丙", "丁" }));

    // A rename keeps slug and folder; a stale revision changes nothing.
    auto before = call("project_get", { { "id", ids["乙"] } });
    take_sync_dirty();
    auto saved = call("project_save",
        { { "id", ids["乙"] }, { "rev", before["rev"] }, { "name", " 新名字 " }, { "summary", " 说明 " },
            { "status", "closed" } });
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(saved["name"], "新名字");
    EXPECT_EQ(saved["summary"], "说明");
    EXPECT_EQ(saved["status"], "active");
    EXPECT_EQ(saved["slug"], before["slug"]);
    EXPECT_EQ(saved["folder"], before["folder"]);
    EXPECT_EQ(saved["rev"], before["rev"].get<std::int64_t>() + 1);
    EXPECT_EQ(refusal("project_save",
                  { { "id", ids["乙"] }, { "rev", before["rev"] }, { "name", "再改" }, { "summary", "" },
                      { "status", "done" } }),
        fmt::format("这个项目已被别处改过（你看到的是第 {} 版，现在是第 {} 版）。刷新后再保存（id={}）",
            before["rev"].get<std::int64_t>(), saved["rev"].get<std::int64_t>(), ids["乙"]));
    EXPECT_EQ(
        refusal("project_save", { { "id", 999 }, { "rev", 1 }, { "name", "x" }, { "summary", "" }, { "status", "" } }),
        "要保存的项目已不存在（id=999）");
    EXPECT_EQ(
        refusal("project_save",
            { { "id", ids["乙"] }, { "rev", saved["rev"] }, { "name", " " }, { "summary", "" }, { "status", "" } }),
        "项目名不能为空");
    EXPECT_FALSE(take_sync_dirty());

    struct Status {
        char const* requested;
        char const* stored;
    };
    Status const statuses[] = { { " paused ", "paused" }, { "Done", "active" }, { "done", "done" }, { "done", "done" },
        { "", "active" }, { "archived", "archived" }, { "closed", "active" } };
    auto rev = saved["rev"].get<std::int64_t>();
    for (auto const& s : statuses) {
        auto project = call("project_set_status", { { "id", ids["乙"] }, { "status", s.requested } });
        EXPECT_EQ(project["status"], s.stored) << s.requested;
        EXPECT_EQ(project["rev"], ++rev);
    }

    // Delete sets the flag even when nothing changed; restore over a live slug is refused by the index.
    take_sync_dirty();
    EXPECT_EQ(call("project_delete", { { "id", ids["甲"] } }), 1);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(call("project_delete", { { "id", ids["甲"] } }), 0);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(refusal("project_set_status", { { "id", ids["甲"] }, { "status", "done" } }),
        fmt::format("项目已不存在（id={}）", ids["甲"]));
    EXPECT_EQ(refusal("project_get", { { "id", ids["甲"] } }), fmt::format("项目已不存在（id={}）", ids["甲"]));
    auto usurper = create("甲")["project"]["id"].get<std::int64_t>();
    EXPECT_EQ(
        refusal("project_restore", { { "id", ids["甲"] } }), "数据库错误：UNIQUE constraint failed: project.slug");
    EXPECT_EQ(scalar(fmt::format("SELECT deleted_at IS NOT NULL FROM project WHERE id = {}", ids["甲"])), 1);
    EXPECT_EQ(call("project_delete", { { "id", usurper } }), 1);
    EXPECT_EQ(call("project_restore", { { "id", ids["甲"] } }), 1);
    EXPECT_EQ(call("project_restore", { { "id", ids["甲"] } }), 0);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(call("project_get", { { "id", ids["甲"] } })["status"], "paused");
}

TEST_F(Projects, ZonesFoldersAndOpening)
{
    EXPECT_EQ(call("project_zones").dump(),
        R"({"zones":["01-立项","02-规划","03-执行","04-交付","05-验收","06-结算复盘","99-归档"],"defaultZone":"03-执行"})");
    set_active_account_id(std::nullopt);
    EXPECT_EQ(call("project_zones")["defaultZone"], "03-执行");
    auto created = create("访客项目");
    set_active_account_id("acct1");

    auto id = created["project"]["id"].get<std::int64_t>();
    auto folder = projects_root() / "访客项目";
    EXPECT_EQ(call("project_open_folder", { { "id", id } }), nullptr);
    fs::remove_all(folder);
    EXPECT_EQ(refusal("project_open_folder", { { "id", id } }), "项目文件夹不存在：点「检查文件夹」重建标准层级");
    EXPECT_EQ(call("project_ensure_folders", { { "id", id } }), ALL_ZONES);
    EXPECT_EQ(call("project_ensure_folders", { { "id", id } }), Json::array());
    EXPECT_EQ(call("project_open_folder", { { "id", id } }), nullptr);
    EXPECT_EQ(opener->calls(),
        (std::vector<Platform::RecordingOpener::Call> { { "open", folder.native() }, { "open", folder.native() } }));
    EXPECT_EQ(refusal("project_open_folder", { { "id", 999 } }), "项目已不存在（id=999）");
}

TEST_F(Projects, ASyncedProjectGetsItsFolderAndTakesExports)
{
    // As the sync merge inserts it: no folder, since folders do not travel.
    ASSERT_TRUE(raw().execute("INSERT INTO project (uid, name, slug, folder, created_at, updated_at, rev) "
                              "VALUES ('prj:synced', '同步来的', '同步来的', '', 1, 2, 3)"));
    auto id = scalar("SELECT id FROM project WHERE uid = 'prj:synced'");
    auto doc = document_in(id, "导出我", "正文", "");
    EXPECT_EQ(refusal("doc_export", { { "id", doc } }), "项目的文件夹还没建好：去项目概览点「检查文件夹」");
    take_sync_dirty();
    EXPECT_EQ(call("project_ensure_folders", { { "id", id } }), ALL_ZONES);
    EXPECT_FALSE(take_sync_dirty());
    auto project = call("project_get", { { "id", id } });
    EXPECT_EQ(project["folder"], path_text(projects_root() / "同步来的"));
    EXPECT_EQ(project["rev"], 3);
    EXPECT_EQ(project["updatedAt"], 2);
    auto path = call("doc_export", { { "id", doc } }).get<std::string>();
    EXPECT_EQ(path, path_text(projects_root() / "同步来的" / "03-执行" / "导出我.md"));
    EXPECT_EQ(read_text(path), "正文");
}

TEST_F(Projects, ExportPlacesAndNamesFiles)
{
    auto project = create("导出项目")["project"];
    auto id = project["id"].get<std::int64_t>();
    fs::path folder = project["folder"].get<std::string>();
    auto doc = document_in(id, "周报", "第一版", "");
    auto exported = [&](std::int64_t document) { return fs::path(call("doc_export", { { "id", document } })); };

    EXPECT_EQ(exported(doc), folder / "03-执行" / "周报.md");
    EXPECT_EQ(exported(doc), folder / "03-执行" / "周报.md");
    auto edit = [&](std::string const& body) {
        auto rev = scalar(fmt::format("SELECT rev FROM document WHERE id = {}", doc));
        call("doc_save", { { "id", doc }, { "rev", rev }, { "title", "周报" }, { "body", body }, { "folder", "" } });
    };
    edit("第二版");
    EXPECT_EQ(exported(doc), folder / "03-执行" / "周报-2.md");
    edit("第三版");
    EXPECT_EQ(exported(doc), folder / "03-执行" / "周报-3.md");
    EXPECT_EQ(read_text(folder / "03-执行" / "周报.md"), "第一版");

    struct Case {
        std::string title;
        std::string body;
        std::string folder;
        fs::path expected;
    };
    Case const cases[] = {
        { "", "## - 从正文来的标题\n其余", "", folder / "03-执行" / "从正文来的标题.md" },
        { "", "", "", folder / "03-执行" / "无标题文档.md" },
        { "a/b:c?", "x", "04-素材", folder / "03-执行" / "a-b-c-.md" },
        { "验收单", "x", "05 · Acceptance", folder / "05-验收" / "验收单.md" },
        { "草稿里", "x", "草稿", folder / "03-执行" / "草稿里.md" },
        { "逃逸", "x", "../../..", folder / "03-执行" / "逃逸.md" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(exported(document_in(id, c.title, c.body, c.folder)), c.expected) << c.title;
    EXPECT_EQ(read_text(folder / "03-执行" / "无标题文档.md"), "");

    // A directory where the base name would go; then all 99 names taken by other content.
    auto blocked = document_in(id, "占位", "新的", "");
    fs::create_directories(folder / "03-执行" / "占位.md");
    EXPECT_EQ(exported(blocked), folder / "03-执行" / "占位-2.md");
    auto full = document_in(id, "满了", "新的正文", "");
    write_text(folder / "03-执行" / "满了.md", "别的");
    for (int n = 2; n <= 99; ++n)
        write_text(folder / "03-执行" / fmt::format("满了-{}.md", n), "别的");
    EXPECT_EQ(refusal("doc_export", { { "id", full } }), "「满了」已经有 99 个同名文件，先整理一下这个文件夹");
    EXPECT_FALSE(fs::exists(folder / "03-执行" / "满了-100.md"));

    // Refusals: no project, a deleted project, a trashed document, the guest scope.
    auto loose = call("doc_save", { { "title", "散的" }, { "body", "x" }, { "folder", "" } })["id"];
    EXPECT_EQ(refusal("doc_export", { { "id", loose } }), "这篇文档不属于任何项目：先把它移进一个项目，再导出");
    call("doc_delete", { { "id", doc } });
    EXPECT_EQ(refusal("doc_export", { { "id", doc } }), fmt::format("文档不存在（id={}）", doc));
    auto other = create("会删掉")["project"]["id"].get<std::int64_t>();
    auto orphan = document_in(other, "孤儿", "x", "");
    call("project_delete", { { "id", other } });
    EXPECT_EQ(refusal("doc_export", { { "id", orphan } }), fmt::format("项目已不存在（id={}）", other));
    set_active_account_id(std::nullopt);
    EXPECT_EQ(refusal("doc_export", { { "id", full } }), "未登录：请先用账号密码解锁，才能访问素材与文档。");
}

TEST_F(Projects, ConcurrentExportsNeverOverwriteEachOther)
{
    auto project = create("并发")["project"];
    fs::path folder = project["folder"].get<std::string>();
    for (int round = 0; round < 20; ++round) {
        auto zone = folder / fmt::format("round-{}", round);
        std::vector<std::future<DbResult<fs::path>>> writers;
        for (int writer = 0; writer < 4; ++writer)
            writers.push_back(std::async(std::launch::async,
                [zone, writer] { return write_unique_markdown(zone, "同名", fmt::format("正文 {}", writer)); }));
        std::set<fs::path> paths;
        for (int writer = 0; writer < 4; ++writer) {
            auto path = writers[writer].get();
            ASSERT_TRUE(path);
            EXPECT_EQ(read_text(*path), fmt::format("正文 {}", writer));
            paths.insert(*path);
        }
        EXPECT_EQ(paths.size(), 4u);
    }
}

TEST_F(Projects, CountsUseTheProjectIndexes)
{
    auto connection = raw();
    auto plan = *connection.prepare(
        fmt::format("EXPLAIN QUERY PLAN SELECT {} FROM project p WHERE p.deleted_at IS NULL", PROJECT_COLUMNS));
    ASSERT_TRUE(plan.bind(2, std::int64_t(0)));
    std::string details;
    while (*plan.step())
        details += *plan.column_text(3) + "\n";
    EXPECT_NE(details.find("idx_plan_project"), std::string::npos) << details;
    EXPECT_NE(details.find("idx_document_project"), std::string::npos) << details;
}
