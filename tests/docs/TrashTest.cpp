#include "common/SyncDirty.h"
#include "common/UserPath.h"
#include "data_scope/DataScope.h"
#include "docs/Commands.h"
#include "docs/Mirror.h"
#include "search/Commands.h"
#include "search/Search.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// The write lock another connection holds while a purge wants to VACUUM; empty when no test asked for it.
std::optional<Connection> g_blocking_writer;
std::string g_database_path;

void register_docs_with_blockable_vacuum(CommandRegistry& registry)
{
    register_docs_commands(registry,
        { .purge = { .before_vacuum =
                         [] {
                             if (!g_blocking_writer)
                                 return;
                             g_blocking_writer = *open_db_path(g_database_path, OPEN_READ_WRITE, false);
                             EXPECT_TRUE(g_blocking_writer->execute_batch("BEGIN IMMEDIATE"));
                         },
              .vacuum_busy_timeout = std::chrono::milliseconds(20) } });
}

class Trash : public CommandFixture {
protected:
    Trash()
        : CommandFixture({ register_workbench_commands, register_docs_with_blockable_vacuum, register_search_commands })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
        g_database_path = handle->path();
    }
    void TearDown() override
    {
        set_active_account_id(std::nullopt);
        g_blocking_writer.reset();
    }

    fs::path root() const { return home.home() / "Documents" / "velmorune"; }
    fs::path legacy_root() const { return fs::path(handle->path()).parent_path() / "docs"; }

    std::int64_t save(std::string const& title, std::string const& body)
    {
        return call("doc_save", { { "title", title }, { "body", body }, { "folder", "" } })["id"].get<std::int64_t>();
    }
    fs::path relative(std::int64_t id) const
    {
        auto document = *raw().query_row(
            fmt::format("SELECT {} FROM document WHERE id = ?1", DOCUMENT_COLUMNS), document_from_row, id);
        return mirror_relative_path(document);
    }
    std::int64_t rev(std::int64_t id) const
    {
        return scalar(fmt::format("SELECT rev FROM document WHERE id = {}", id));
    }
    std::size_t hits(std::string const& query) { return call("search_all", { { "query", query } }).size(); }
    // The stderr lines that start with "[docs]" while `action` runs.
    template<typename Action>
    std::string docs_lines(Action action)
    {
        StderrCapture capture;
        capture.start();
        action();
        auto text = capture.stop();
        std::string lines;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            auto line = text.substr(start, end - start);
            if (line.starts_with("[docs]"))
                lines += line + "\n";
            start = end + 1;
        }
        return lines;
    }

    ScopedHome home;
};

} // namespace

TEST_F(Trash, DeleteAndPurgeRemoveTheCopiesUnderBothRoots)
{
    auto id = save("季度总结", "正文内容");
    auto copy = root() / relative(id);
    auto legacy = legacy_root() / relative(id);
    ASSERT_TRUE(fs::exists(copy));
    write_text(legacy, "older copy");
    take_sync_dirty();

    EXPECT_EQ(docs_lines([&] { EXPECT_EQ(call("doc_delete", { { "id", id } }), 1); }), "");
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(hits("季度总结"), 0u);

    // Copies left behind (a crash between steps, an older build): purge removes both and their recent entries.
    write_text(copy, "正文内容");
    write_text(legacy, "older copy");
    for (auto const& path : { copy, legacy })
        ASSERT_TRUE(raw().execute("INSERT INTO recent_file (path, ts) VALUES (?1, 1)", path_text(path)));
    std::string lines = docs_lines([&] { EXPECT_EQ(call("doc_purge", { { "id", id } }), 2); });
    EXPECT_EQ(lines, "[docs] 已彻底删除《季度总结》：清掉 2 个磁盘副本\n");
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_file"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM document"), 0);
    EXPECT_EQ(refusal("doc_purge", { { "id", id } }), fmt::format("要彻底删除的文档已经不在了（id={}）", id));
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(Trash, CopiesThatStayAreLoggedNeverFatal)
{
    // A row that never had a copy: nothing to clean, nothing to say.
    auto connection = raw();
    ASSERT_TRUE(connection.execute("INSERT INTO document (uid, title, body, created_at, updated_at) "
                                   "VALUES ('doc:nocopy', '无副本', 'x', 1, 1)"));
    auto bare = connection.last_insert_rowid();
    EXPECT_EQ(docs_lines([&] { EXPECT_EQ(call("doc_delete", { { "id", bare } }), 1); }), "");

    // A directory where the copy should be cannot be removed as a file (root ignores folder permissions).
    auto id = save("挡路", "正文");
    auto copy = root() / relative(id);
    fs::remove(copy);
    write_text(copy / "inside.txt", "x");
    auto lines = docs_lines([&] { EXPECT_EQ(call("doc_delete", { { "id", id } }), 1); });
    EXPECT_EQ(lines.rfind("[docs] 镜像清理失败（文件留在原处）：文件错误：", 0), 0u) << lines;
    EXPECT_TRUE(fs::exists(copy / "inside.txt"));

    ASSERT_TRUE(raw().execute("INSERT INTO recent_file (path, ts) VALUES (?1, 1)", path_text(copy)));
    lines = docs_lines([&] { EXPECT_EQ(call("doc_purge", { { "id", id } }), 0); });
    EXPECT_EQ(lines.rfind(fmt::format("[docs] 彻底删除时清副本失败（{}）：", path_text(copy)), 0), 0u) << lines;
    EXPECT_NE(lines.find("[docs] 已彻底删除《挡路》：清掉 0 个磁盘副本\n"), std::string::npos) << lines;
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_file"), 0);
}

TEST_F(Trash, ListNewestDeletionFirstWithDeletedProjectsNamed)
{
    auto connection = raw();
    ASSERT_TRUE(connection.execute("INSERT INTO project (uid, name, slug, created_at, updated_at, deleted_at) "
                                   "VALUES ('project:gone', '旧项目', 'old', 1, 1, 5)"));
    auto project = connection.last_insert_rowid();
    for (int index = 0; index < 205; ++index)
        ASSERT_TRUE(connection.execute("INSERT INTO document (uid, title, body, created_at, updated_at, deleted_at, "
                                       "project_id) VALUES (?1, ?2, 'x', 1, ?3, ?3, ?4)",
            fmt::format("doc:{}", index), fmt::format("第{}篇", index), 1000 + index,
            index % 2 ? std::optional<std::int64_t>(project) : std::nullopt));
    ASSERT_TRUE(connection.execute(
        "INSERT INTO document (uid, title, body, created_at, updated_at) VALUES ('doc:live', '在用', 'x', 1, 9999)"));

    auto all = call("doc_trash");
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all[0]["title"], "第204篇");
    EXPECT_EQ(all[199]["title"], "第5篇");
    EXPECT_TRUE(all[0]["projectName"].is_null());
    EXPECT_EQ(all[1]["projectName"], "旧项目");

    auto of_project = call("doc_trash", { { "projectId", project } });
    ASSERT_EQ(of_project.size(), 102u);
    EXPECT_EQ(of_project[0]["title"], "第203篇");
    for (auto const& entry : of_project)
        EXPECT_EQ(entry["projectId"], project);

    auto trashed = all[0]["id"].get<std::int64_t>();
    EXPECT_EQ(call("doc_trash_get", { { "id", trashed } })["title"], "第204篇");
    auto live = scalar("SELECT id FROM document WHERE uid = 'doc:live'");
    EXPECT_EQ(refusal("doc_trash_get", { { "id", live } }), fmt::format("回收站里没有这篇文档（id={}）", live));
    EXPECT_EQ(refusal("doc_trash_get", { { "id", 99999 } }), "回收站里没有这篇文档（id=99999）");
}

TEST_F(Trash, RestoreBringsRowCopyAndSearchBack)
{
    auto id = save("恢复测试", "要找回的正文");
    auto before = rev(id);
    auto copy = root() / relative(id);
    take_sync_dirty();
    EXPECT_EQ(call("doc_restore", { { "id", id } }), 0); // live: nothing to restore
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_EQ(call("doc_delete", { { "id", id } }), 1);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(call("doc_delete", { { "id", id } }), 0);
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(refusal("doc_get", { { "id", id } }), fmt::format("文档不存在（id={}）", id));
    EXPECT_EQ(hits("要找回"), 0u);

    EXPECT_EQ(call("doc_restore", { { "id", id } }), 1);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(rev(id), before + 2);
    EXPECT_EQ(read_text(copy), "要找回的正文");
    EXPECT_EQ(hits("要找回"), 1u);
    EXPECT_EQ(call("doc_restore", { { "id", id } }), 0);
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_EQ(call("doc_trash"), Json::array());
}

TEST_F(Trash, PurgeRefusesALiveDocument)
{
    auto id = save("还在用", "正文");
    auto copy = root() / relative(id);
    take_sync_dirty();
    EXPECT_EQ(refusal("doc_purge", { { "id", id } }),
        fmt::format("要彻底删除的文档还不在回收站里：先删除它，再彻底删除（id={}）", id));
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(rev(id), 1);
    EXPECT_EQ(hits("还在用"), 1u);
    EXPECT_EQ(refusal("doc_purge", { { "id", 4242 } }), "要彻底删除的文档已经不在了（id=4242）");
}

TEST_F(Trash, PurgeGivesTheSpaceBackAndLogsOnlyAFailedVacuum)
{
    std::string large;
    for (int index = 0; large.size() < 8'000'000; ++index)
        large += fmt::format("第{}行 一些用来占地方的文字 filler text\n", index);
    auto id = save("大文档", large);
    ASSERT_TRUE(call("doc_delete", { { "id", id } }) == 1);
    // Sizes once the log is folded into the file, so they are the file's own.
    auto settled_size = [&] {
        EXPECT_TRUE(raw().execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
        return fs::file_size(handle->path());
    };
    auto size_before = settled_size();
    auto lines = docs_lines([&] { call("doc_purge", { { "id", id } }); });
    EXPECT_EQ(lines, "[docs] 已彻底删除《大文档》：清掉 0 个磁盘副本\n");
    // The body's bytes go back to the file system (the index's merged-away entries are FTS5's own business).
    EXPECT_LT(settled_size(), size_before - large.size());

    // Another writer holds the database while the purge wants to VACUUM: the row is gone all the same.
    auto second = save("第二篇", "正文");
    call("doc_delete", { { "id", second } });
    g_blocking_writer.emplace();
    lines = docs_lines([&] { EXPECT_EQ(call("doc_purge", { { "id", second } }), 0); });
    EXPECT_EQ(lines,
        "[docs] VACUUM 失败（行已删除，空间稍后由 SQLite 复用）：database is locked\n"
        "[docs] 已彻底删除《第二篇》：清掉 0 个磁盘副本\n");
    g_blocking_writer.reset();
    EXPECT_EQ(scalar("SELECT count(*) FROM document"), 0);
}

TEST_F(Trash, GuestScopeIsRefused)
{
    set_active_account_id(std::nullopt);
    for (auto const* command : { "doc_delete", "doc_trash_get", "doc_restore", "doc_purge" })
        EXPECT_EQ(refusal(command, { { "id", 1 } }), "未登录：请先用账号密码解锁，才能访问素材与文档。") << command;
    EXPECT_EQ(refusal("doc_trash"), "未登录：请先用账号密码解锁，才能访问素材与文档。");
}

// Every sequence of writes, through the commands or, as the sync merge does, straight SQL, leaves all three
// indexes holding exactly the live rows.
TEST_F(Trash, IndexesStayConsistentAcrossWriteSequences)
{
    // A neighbour of each kind stays live throughout, so the checks also see rows that must survive.
    save("邻居文档", "邻居 唯一词");
    call("note_save", { { "body", "邻居便签 唯一词" } });
    call("plan_save", { { "title", "邻居计划" }, { "note", "唯一词" }, { "progress", 0 }, { "status", "todo" } });
    auto document = save("原标题", "原正文 唯一词");
    auto note = call("note_save", { { "body", "原便签 唯一词" } })["id"].get<std::int64_t>();
    auto plan = call(
        "plan_save", { { "title", "原计划" }, { "note", "唯一词" }, { "progress", 0 }, { "status", "todo" } })["id"]
                    .get<std::int64_t>();

    auto sql = [&](std::string const& statement, std::int64_t id) {
        auto changed = raw().execute(statement, id);
        EXPECT_TRUE(changed) << statement;
    };
    auto rev_of = [&](char const* table, std::int64_t id) {
        return scalar(fmt::format("SELECT rev FROM {} WHERE id = {}", table, id));
    };
    auto delete_all = [&] {
        call("doc_delete", { { "id", document } });
        call("note_delete", { { "id", note } });
        call("plan_delete", { { "id", plan } });
    };
    std::vector<std::pair<char const*, std::function<void()>>> const steps = {
        { "edit",
            [&] {
                call("doc_save",
                    { { "id", document }, { "rev", rev_of("document", document) }, { "title", "改后标题" },
                        { "body", "改后正文 唯一词" }, { "folder", "" } });
                call("note_save", { { "id", note }, { "rev", rev_of("note", note) }, { "body", "改后便签 唯一词" } });
                call("plan_save",
                    { { "id", plan }, { "rev", rev_of("plan", plan) }, { "title", "改后计划" }, { "note", "唯一词" },
                        { "progress", 0 }, { "status", "todo" } });
            } },
        { "delete", delete_all },
        { "edit while trashed",
            [&] {
                sql("UPDATE document SET title = '回收站里改', body = '回收站 唯一词' WHERE id = ?1", document);
                sql("UPDATE note SET body = '回收站 唯一词' WHERE id = ?1", note);
                sql("UPDATE plan SET title = '回收站里改', note = '唯一词' WHERE id = ?1", plan);
            } },
        { "restore",
            [&] {
                call("doc_restore", { { "id", document } });
                sql("UPDATE note SET deleted_at = NULL WHERE id = ?1", note);
                sql("UPDATE plan SET deleted_at = NULL WHERE id = ?1", plan);
            } },
        { "one update of text and deleted_at",
            [&] {
                sql("UPDATE document SET title = '一起改', body = '一起 唯一词', deleted_at = 7 WHERE id = ?1",
                    document);
                sql("UPDATE note SET body = '一起 唯一词', deleted_at = 7 WHERE id = ?1", note);
                sql("UPDATE plan SET title = '一起改', note = '唯一词', deleted_at = 7 WHERE id = ?1", plan);
            } },
        { "undelete with new text",
            [&] {
                sql("UPDATE document SET body = '回来 唯一词', deleted_at = NULL WHERE id = ?1", document);
                sql("UPDATE note SET body = '回来 唯一词', deleted_at = NULL WHERE id = ?1", note);
                sql("UPDATE plan SET note = '回来 唯一词', deleted_at = NULL WHERE id = ?1", plan);
            } },
        { "delete again", delete_all },
        { "purge",
            [&] {
                call("doc_purge", { { "id", document } });
                sql("DELETE FROM note WHERE id = ?1", note);
                sql("DELETE FROM plan WHERE id = ?1", plan);
            } },
    };

    for (auto const& [what, run] : steps) {
        run();
        auto connection = raw();
        for (char const* table : { "plan_fts", "note_fts", "document_fts" }) {
            auto checked
                = connection.execute_batch(fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", table));
            EXPECT_TRUE(checked) << what << ", " << table << ": " << (checked ? "" : checked.error().to_string());
        }
        auto live = scalar("SELECT (SELECT count(*) FROM document WHERE deleted_at IS NULL) + "
                           "(SELECT count(*) FROM note WHERE deleted_at IS NULL) + "
                           "(SELECT count(*) FROM plan WHERE deleted_at IS NULL)");
        EXPECT_EQ(hits("唯一词"), static_cast<std::size_t>(live)) << what;
    }
}

// A crash between a save and its copy leaves the copy of the earlier title (or of a document since trashed): the
// start-up reconciliation writes what is missing or stale and removes the copies named for a document that no
// longer match it, never a file of another name.
TEST_F(Trash, StartUpBringsTheCopiesInLineWithTheRows)
{
    auto renamed = save("old title", "old body");
    auto retitled = save("first title", "kept body");
    auto trashed = save("gone", "gone body");
    auto unchanged = save("same", "same body");
    auto uid_of = [&](std::int64_t id) {
        return raw()
            .query_row(
                "SELECT uid FROM document WHERE id = ?1", [](Statement& row) { return row.column_text(0); }, id)
            .value_or("");
    };
    auto copy_of = [&](std::int64_t id) {
        auto document = load_document(raw(), id);
        return document ? root() / mirror_relative_path(*document) : fs::path();
    };
    auto old_copy = copy_of(renamed);
    auto first_copy = copy_of(retitled);
    auto trashed_copy = copy_of(trashed);
    auto same_copy = copy_of(unchanged);
    ASSERT_TRUE(fs::exists(old_copy));
    ASSERT_TRUE(fs::exists(trashed_copy));
    // The rows changed, the copies did not follow (the process died in between).
    auto connection = raw();
    ASSERT_TRUE(
        connection.execute("UPDATE document SET title = 'new title', body = 'new body' WHERE id = ?1", renamed));
    ASSERT_TRUE(connection.execute("UPDATE document SET title = 'second title' WHERE id = ?1", retitled));
    ASSERT_TRUE(connection.execute("UPDATE document SET deleted_at = 5 WHERE id = ?1", trashed));
    auto folder = old_copy.parent_path();
    write_text(folder / "mine.md", "the person's own");
    write_text(folder / fmt::format("notes-{}.txt", uid_of(renamed).substr(4, 8)), "not a copy");
    // A copy the person kept in a folder of theirs and edited: named like an earlier copy, but theirs.
    auto kept_by_the_person = root() / "Archive" / first_copy.filename();
    write_text(kept_by_the_person, "kept body, with the person's own edits");

    auto reconciled = reconcile_document_mirrors(connection, root());
    ASSERT_TRUE(reconciled) << reconciled.error().to_string();
    EXPECT_EQ(reconciled->written, 2u);
    EXPECT_EQ(reconciled->removed, 2u);
    EXPECT_EQ(reconciled->failed, 0u);
    EXPECT_EQ(read_text(copy_of(renamed)), "new body");
    EXPECT_EQ(read_text(copy_of(retitled)), "kept body");
    // An earlier copy goes while the document holds what it holds; one that holds what exists nowhere else (the
    // old body, the person's edits) stays.
    EXPECT_FALSE(fs::exists(first_copy));
    EXPECT_EQ(read_text(old_copy), "old body");
    EXPECT_EQ(read_text(kept_by_the_person), "kept body, with the person's own edits");
    EXPECT_FALSE(fs::exists(trashed_copy));
    EXPECT_EQ(read_text(same_copy), "same body");
    EXPECT_TRUE(fs::exists(folder / "mine.md"));
    EXPECT_TRUE(fs::exists(folder / fmt::format("notes-{}.txt", uid_of(renamed).substr(4, 8))));

    auto again = reconcile_document_mirrors(connection, root());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->written + again->removed + again->failed, 0u);
}
