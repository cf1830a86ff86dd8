/*
 * Checks which rows and folders purge_demo_data removes from a migrated database, and which
 * similar ones it must leave alone. The fixture fills projects and workflows by SQL, runs the
 * purge with stderr captured, and the tests then compare the deleted-row count, the surviving
 * rows, the disk and the log. The last test reaches the purge through the migration instead, to
 * show how a failure there is handled.
 */
#include "SchemaFixture.h"

#include "storage/DemoPurge.h"

using namespace Quill;
using Quill::Testing::SchemaTest;
using Quill::Testing::StderrCapture;
using Quill::Testing::write_text;
namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::string>;

// Each test starts from a freshly migrated database and a Documents folder of its own. The
// connection is shared by the inserts, the purge and the checks, so the checks see the state the
// purge left behind.
class DemoPurge : public SchemaTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(migrate());
        connection = open_plain();
        documents = dir() / "Documents" / "velmorune";
        fs::create_directories(documents / "Projects");
    }

    // A project with one plan (and its event), one document and one workflow.
    void add_project(std::int64_t id, std::string const& name, std::string const& folder, bool trashed = false)
    {
        // ?2 fills both uid and slug, so different ids never clash on either. A trashed project
        // differs only in having deleted_at set.
        ASSERT_TRUE(connection.execute("INSERT INTO project (id, uid, name, slug, folder, created_at, updated_at, "
                                       "deleted_at) VALUES (?1, ?2, ?3, ?2, ?4, 1, 1, ?5)",
            id, fmt::format("prj:{}", id), name, folder, trashed ? std::optional<std::int64_t>(5) : std::nullopt));
        ASSERT_TRUE(connection.execute("INSERT INTO plan (uid, title, project_id, created_at, updated_at) "
                                       "VALUES (?1, 'p', ?2, 1, 1)",
            fmt::format("plan:{}", id), id));
        ASSERT_TRUE(connection.execute(
            "INSERT INTO plan_event (plan_uid, at, to_status) VALUES (?1, 1, 'open')", fmt::format("plan:{}", id)));
        ASSERT_TRUE(connection.execute("INSERT INTO document (uid, title, project_id, created_at, updated_at) "
                                       "VALUES (?1, 'd', ?2, 1, 1)",
            fmt::format("doc:{}", id), id));
        ASSERT_TRUE(connection.execute("INSERT INTO workflow (uid, name, project_id, created_at, updated_at) "
                                       "VALUES (?1, 'w', ?2, 1, 1)",
            fmt::format("flow:{}", id), id));
    }

    // Passing nullopt stores a NULL project_id, which makes the workflow an unfiled one.
    void add_flow(std::string const& uid, std::string const& name, std::optional<std::int64_t> project)
    {
        ASSERT_TRUE(connection.execute(
            "INSERT INTO workflow (uid, name, project_id, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)", uid, name,
            project));
    }

    // Runs the purge once and replaces purge_log with what that run printed. A failed purge yields
    // -1, which no expected count equals, so the caller's comparison fails as well.
    std::int64_t purge()
    {
        StderrCapture capture;
        capture.start();
        auto count = purge_demo_data(connection, documents);
        purge_log = capture.stop();
        EXPECT_TRUE(count) << count.error().to_string();
        return count ? *count : -1;
    }

    // The file sits one level down, so the folder can only disappear if the removal is recursive.
    fs::path make_folder(fs::path const& path)
    {
        fs::create_directories(path / "01-立项");
        write_text(path / "01-立项" / "说明.md", "x");
        return path;
    }

    Connection connection;
    fs::path documents;
    std::string purge_log;
};

} // namespace

TEST_F(DemoPurge, SampleProjectsGoWithTheirRowsAndFolder)
{
    auto folder = make_folder(documents / "Projects" / "示例 · 秋季新品发布");
    add_project(1, "示例 · 秋季新品发布", folder.string());
    // Being in the trash does not protect a sample project, and its empty folder leaves nothing to
    // remove on disk.
    add_project(2, "Sample · Weekly Reading", "", /*trashed=*/true);
    // The added suffix makes this the user's own project: a name that merely begins with a sample
    // name must not match.
    add_project(3, "示例 · 秋季新品发布（我的）", "");
    add_flow("flow:demo-in-mine", "Demo flow (no model needed)", 3);

    // 2 projects × (plan, document, workflow, project) + the demo workflow filed under the user's project.
    EXPECT_EQ(purge(), 9);
    EXPECT_EQ(texts(connection, "SELECT name FROM project"), (Rows { "示例 · 秋季新品发布（我的）" }));
    EXPECT_EQ(texts(connection, "SELECT uid FROM plan"), (Rows { "plan:3" }));
    // The events of purged plans are gone too, but they are not part of the count of 9.
    EXPECT_EQ(texts(connection, "SELECT plan_uid FROM plan_event"), (Rows { "plan:3" }));
    EXPECT_EQ(texts(connection, "SELECT uid FROM document"), (Rows { "doc:3" }));
    EXPECT_EQ(texts(connection, "SELECT uid FROM workflow"), (Rows { "flow:3" }));
    EXPECT_FALSE(fs::exists(folder));
    // Only the sample's own folder goes; the parent that holds the user's projects stays.
    EXPECT_TRUE(fs::exists(documents / "Projects"));
    EXPECT_NE(purge_log.find(fmt::format("[demo-purge] 已删除示例目录 {}\n", folder.string())), std::string::npos)
        << purge_log;
    EXPECT_NE(purge_log.find("[demo-purge] 清掉 9 行示例/演示数据\n"), std::string::npos) << purge_log;

    // Once the samples are gone a run finds nothing and says nothing.
    EXPECT_EQ(purge(), 0);
    EXPECT_EQ(purge_log, "");
}

TEST_F(DemoPurge, WithoutSampleProjectsOnlyUnfiledDemoWorkflowsGo)
{
    add_project(3, "Mine", "");
    add_flow("flow:a", "演示流程（不需要任何模型）", std::nullopt);
    // Filed under a project, this one survives because no sample project exists here. In the test
    // above, the same name under a user's project was removed alongside the samples.
    add_flow("flow:b", "Demo flow (no model needed)", 3);
    // The trailing space makes the name differ from the demo name, so the comparison has to be
    // exact.
    add_flow("flow:c", "Demo flow (no model needed) ", std::nullopt);
    EXPECT_EQ(purge(), 1);
    EXPECT_EQ(texts(connection, "SELECT uid FROM workflow ORDER BY uid"), (Rows { "flow:3", "flow:b", "flow:c" }));
    EXPECT_EQ(purge_log, "[demo-purge] 清掉 1 行示例/演示数据\n");
}

TEST_F(DemoPurge, FoldersAreRemovedOnlyWhenTheyAreRealSampleFoldersInsideTheProductFolder)
{
    // The last component is the same as that of the real documents folder, so a check on that name
    // alone would be fooled.
    auto outside_root = dir() / "elsewhere" / "velmorune";
    struct Case {
        char const* label;
        fs::path folder;
        fs::path watched; // must survive
    };
    auto renamed = make_folder(documents / "Projects" / "My camping");
    auto outside = make_folder(outside_root / "示例 · 周末露营清单");
    auto target = make_folder(dir() / "precious");
    // The link has a sample name and lies in the right place; only its being a link sets it apart
    // from a real sample folder.
    fs::create_symlink(target, documents / "Projects" / "Sample · Weekend Camping");
    // This folder is never created. The existence check below therefore exempts it, and the case
    // only shows that the purge copes with such a path.
    auto relative = fs::path("velmorune/示例 · 读书计划");
    // A real sample folder whose content links elsewhere: the link goes, what it points at stays.
    auto linked_target = make_folder(dir() / "kept-through-link");
    auto holder = make_folder(documents / "Projects" / "Sample · Autumn Drop");
    fs::create_directory_symlink(linked_target, holder / "link");

    Case const cases[] = {
        { "last component is not a sample name", renamed, renamed },
        { "outside the Documents folder", outside, outside },
        { "a symbolic link to a folder elsewhere", documents / "Projects" / "Sample · Weekend Camping", target },
        { "a relative path", relative, relative },
    };
    std::int64_t id = 1;
    // Each project needs a sample name to be picked at all. "My camping" is not one, so its
    // project borrows another sample name and only the folder's name is wrong.
    for (auto const& entry : cases)
        add_project(id++,
            entry.folder.filename().string() == "My camping" ? "示例 · 秋季新品发布" : entry.folder.filename().string(),
            entry.folder.string());
    add_project(id++, "Sample · Autumn Drop", holder.string());

    // Five projects with four counted rows each: a refused folder does not keep its project's rows
    // from being deleted.
    EXPECT_EQ(purge(), 20);
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM project"), 0);
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_TRUE(fs::exists(entry.watched / "01-立项" / "说明.md") || entry.watched == relative);
    }
    // The link itself is left in place too, not just the folder it points to.
    EXPECT_TRUE(fs::is_symlink(documents / "Projects" / "Sample · Weekend Camping"));
    EXPECT_FALSE(fs::exists(holder));
    EXPECT_TRUE(fs::exists(linked_target / "01-立项" / "说明.md"));
}

TEST_F(DemoPurge, MissingFolderIsSilentAndRunnerLogsAFailedPurge)
{
    // The path is valid for a sample but nothing exists there, so the log holds the row count and
    // no line about a folder.
    add_project(1, "示例 · 读书计划", (documents / "Projects" / "示例 · 读书计划").string());
    EXPECT_EQ(purge(), 4);
    EXPECT_EQ(purge_log, "[demo-purge] 清掉 4 行示例/演示数据\n");

    // A failing statement is only logged by the runner, which still succeeds.
    connection = Connection();
    {
        // The inner scope ends this connection before the migration runs. The trigger makes every
        // delete from project fail, and the sample row gives the purge something to delete.
        auto raw = open_plain();
        exec(raw,
            "CREATE TRIGGER block_project_delete BEFORE DELETE ON project BEGIN SELECT RAISE(ABORT, 'nope'); END;"
            "INSERT INTO project (uid, name, slug, created_at, updated_at) VALUES ('prj:x', 'Sample · Autumn Drop', "
            "'s', 1, 1);");
    }
    // Running the migration again also runs the purge, whose error must reach the log without
    // turning the result into a failure.
    auto caps = migrate();
    ASSERT_TRUE(caps) << caps.error().to_string();
    EXPECT_NE(log().find("[demo-purge] 清理示例数据失败（不影响启动）：数据库错误：nope"), std::string::npos) << log();
}
