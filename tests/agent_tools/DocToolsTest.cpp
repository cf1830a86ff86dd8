/*
 * Runs the document, project and search tools and compares their answers to the model, often as
 * whole texts. Rows are prepared directly in the database through raw() or by a command, then a
 * tool is called with run(). The writing tests follow a document through three places that must
 * agree: its row with the revision, the copy on disk named in the answer, and the recent_file
 * entry for that copy. The reading tests pin the limits on listed items and shown characters,
 * mostly by counting line breaks.
 */
#include "ToolsFixture.h"

#include "agent/tools/DocTools.h"
#include "agent/tools/Labels.h"
#include "docs/Mirror.h"
#include "docs/Store.h"

#include <fmt/format.h>

namespace Quill::Testing {
namespace {

namespace fs = std::filesystem;

class DocTools : public ToolsFixture {
protected:
    // Fixes the zone, so time labels do not depend on the machine.
    ScopedTimeZone zone { "UTC" };

    // A failed insert is recorded as a test failure and gives id 0.
    std::int64_t insert_doc(std::string title, std::string body, std::string folder = {})
    {
        auto connection = raw();
        auto saved = insert_document(connection, title, body, folder);
        EXPECT_TRUE(saved) << saved.error().to_string();
        return saved ? saved->id : 0;
    }
    // uid and slug derive from the name, so projects in one test need different names. The
    // assertion leaves this helper, not the calling test.
    void insert_project(std::string name, std::string status, std::string summary = {}, std::string folder = {})
    {
        auto done = raw().execute("INSERT INTO project (uid, name, slug, summary, status, folder, created_at, "
                                  "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1)",
            "prj:" + name, name, name, summary, status, folder);
        ASSERT_TRUE(done) << done.error().to_string();
    }
    // The copy line of an answer: the path after "磁盘副本：".
    static std::string copy_path(std::string const& text)
    {
        // Gives an empty string when the answer has no copy line. When the path ends the text, the
        // second find() returns npos and substr() takes the rest.
        auto mark = text.find("\n磁盘副本：");
        if (mark == std::string::npos)
            return {};
        auto start = mark + std::string_view("\n磁盘副本：").size();
        return text.substr(start, text.find('\n', start) - start);
    }
};

TEST_F(DocTools, CreateThenAppendKeepsTheCopyAndTheRecentFile)
{
    auto body = repeated("字", 1200);
    // The blanks around the body are missing from both the count of 1200 and the copy.
    auto created = run("create_doc", { { "title", "周报" }, { "body", "  " + body + "\n" } });
    ASSERT_TRUE(created.ok) << created.text;
    auto id = scalar("SELECT max(id) FROM document");
    auto copy = copy_path(created.text);
    EXPECT_EQ(created.text,
        fmt::format("已新建文档 #{0}《周报》（共 1200 字符，第 1 版）。\n磁盘副本：{1}\n要接着写下一节，用 "
                    "append_doc，id = {0}。",
            id, copy));
    // A document created without a folder is filed under "未分区" on disk.
    EXPECT_TRUE(copy.starts_with((home.home() / "Documents" / "velmorune" / "未分区").string())) << copy;
    EXPECT_EQ(read_text(copy), body);
    EXPECT_EQ(scalar("SELECT rev FROM document WHERE id = " + std::to_string(id)), 1);

    auto one_line = insert_doc("笔记", "第一行");
    // The id is passed as a string here and as a number further down; both are accepted.
    auto appended = run("append_doc", { { "id", std::to_string(one_line) }, { "body", "## 第二节\n内容" } });
    ASSERT_TRUE(appended.ok) << appended.text;
    auto appended_copy = copy_path(appended.text);
    // The section is joined with a blank line: 3 characters, 2 line breaks and the 9 of the new
    // section make 14.
    EXPECT_EQ(appended.text,
        fmt::format(
            "已把这一节接到文档 #{}《笔记》末尾，现在共 14 字符（第 2 版）。\n磁盘副本：{}", one_line, appended_copy));
    EXPECT_EQ(read_text(appended_copy), "第一行\n\n## 第二节\n内容");
    auto connection = raw();
    auto stored = load_document(connection, one_line);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, "第一行\n\n## 第二节\n内容");
    EXPECT_EQ(stored->rev, 2);
    // One row for the created and one for the appended document; insert_doc() itself leaves none.
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_file WHERE source = 'agent'"), 2);
    // The path is stored in canonical form, so the same file cannot appear under two spellings.
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT count(*) FROM recent_file WHERE path = '{}'", fs::canonical(appended_copy).string())),
        1);

    // Appending again renews the one row of that path.
    EXPECT_TRUE(
        run("append_doc", { { "id", one_line }, { "body", "再一节" } }).text.find("（第 3 版）") != std::string::npos);
    // Three tool writes so far, but to two paths.
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_file"), 2);
}

TEST_F(DocTools, RecentFilesKeepTheNewest200)
{
    // The user rows get the times 1 to 201, all far older than the entry the tool is about to add.
    auto connection = raw();
    for (int index = 0; index < 201; ++index)
        connection.execute("INSERT INTO recent_file (path, ts, source) VALUES (?1, ?2, 'user')",
            fmt::format("/old/{}", index), std::int64_t(index + 1));
    auto created = run("create_doc", { { "title", "新" }, { "body", "x" } });
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_file"), 200);
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_file WHERE source = 'agent'"), 1);
    // 202 rows are cut to 200, so the times 1 and 2 go and 199 user rows stay beside the new one.
    EXPECT_EQ(scalar("SELECT min(ts) FROM recent_file WHERE source = 'user'"), 3);
}

TEST_F(DocTools, WritesThatFailOrCannotBeCopied)
{
    auto missing = run("append_doc", { { "id", 424242 }, { "body", "x" } });
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "找不到 id 为 424242 的文档：文档不存在（id=424242）。要新建一篇请用 create_doc。");
    // A fraction is not truncated and "7a" is not read as 7. The arguments go in as raw JSON text.
    for (auto const& [arguments, text] : std::vector<std::pair<char const*, char const*>> {
             { R"({"id":1.5,"body":"x"})", "参数 id 必须是整数，收到的是：1.5" },
             { R"({"id":"7a","body":"x"})", "参数 id 必须是整数，收到的是：7a" },
             { R"({"id":1})", "缺少参数 body" },
         })
        EXPECT_EQ(run_text("append_doc", arguments).text, text);
    EXPECT_EQ(run("create_doc", { { "title", "t" } }).text, "缺少参数 body");
    EXPECT_EQ(run("create_doc", { { "body", "t" } }).text, "缺少参数 title");

    // The product folder in Documents cannot be made: the row stands, no copy line, the "[agent]" line.
    write_text(home.home() / "Documents" / "velmorune", "a file in the way");
    // Capturing spans just the tool call and stops before the checks, so their own output is not
    // swallowed.
    StderrCapture capture;
    capture.start();
    auto created = run("create_doc", { { "title", "无副本" }, { "body", "正文" }, { "folder", "工作" } });
    auto logged = capture.stop();
    EXPECT_TRUE(created.ok);
    auto id = scalar("SELECT max(id) FROM document");
    EXPECT_EQ(created.text,
        fmt::format(
            "已新建文档 #{0}《无副本》（共 2 字符，第 1 版）。\n要接着写下一节，用 append_doc，id = {0}。", id));
    EXPECT_NE(logged.find("[agent] 文档镜像同步失败（库已保存，稍后补写）："), std::string::npos) << logged;
    // Without a copy there is no path to remember, so nothing is recorded.
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_file"), 0);
    // The file is still in the way, so appending also succeeds without a copy line.
    auto appended = run("append_doc", { { "id", id }, { "body", "下一节" } });
    EXPECT_TRUE(appended.ok);
    EXPECT_EQ(appended.text.find("磁盘副本"), std::string::npos);
}

TEST_F(DocTools, ListAndRead)
{
    EXPECT_EQ(run("doc_list").text, "这个范围内还没有文档。");
    // Every third index goes to "工作", which makes 15 documents there and 30 without a folder.
    for (int index = 0; index < 45; ++index)
        insert_doc(fmt::format("文档{}", index), "abc", index % 3 ? "" : "工作");
    auto listed = run("doc_list");
    EXPECT_TRUE(listed.ok);
    EXPECT_TRUE(listed.text.starts_with("文档 45 篇：\n- #")) << listed.text;
    EXPECT_TRUE(listed.text.ends_with("\n…… 还有 15 篇未列出\n\n看正文用 doc_read（需要用户确认）。"));
    // One break after the heading, one after each of the 30 items, and two around the blank line
    // before the hint.
    EXPECT_EQ(std::count(listed.text.begin(), listed.text.end(), '\n'), 1 + 30 + 2);
    EXPECT_NE(listed.text.find("｜未分区｜3 字｜"), std::string::npos);
    // A limit of 0 is raised to 1, so one item is listed together with the line for the rest.
    auto one = run("doc_list", { { "limit", 0 } });
    EXPECT_EQ(std::count(one.text.begin(), one.text.end(), '\n'), 1 + 1 + 2);
    // All 45 fit, so the line for the rest is missing and one break fewer is counted.
    auto sixty = run("doc_list", { { "limit", 100 } });
    EXPECT_EQ(std::count(sixty.text.begin(), sixty.text.end(), '\n'), 1 + 45 + 1);
    auto work = run("doc_list", { { "folder", "工作" } });
    EXPECT_TRUE(work.text.starts_with("文档 15 篇：")) << work.text;
    EXPECT_EQ(work.text.find("未分区"), std::string::npos);

    // The blank edges are not part of the 9000 counted characters, and the text shown starts at
    // the first real one.
    auto long_id = insert_doc("长文", "\n  " + repeated("长", 9000) + "  \n");
    auto read = run("doc_read", { { "id", std::to_string(long_id) } });
    EXPECT_TRUE(read.ok);
    auto connection = raw();
    // Loaded for updated_at, which the expected heading needs.
    auto stored = load_document(connection, long_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(read.text,
        fmt::format("#{}《长文》\n分区：未分区｜第 1 版｜最近修改：{}\n\n（共 9000 字符，以下为前 8000 字符）\n\n{}",
            long_id, time_label(stored->updated_at), repeated("长", 8000)));
    auto short_id = insert_doc("短", "正文", "工作");
    auto short_read = run("doc_read", { { "id", short_id } });
    EXPECT_TRUE(short_read.text.starts_with(fmt::format("#{}《短》\n分区：工作｜第 1 版｜最近修改：", short_id)))
        << short_read.text;
    EXPECT_TRUE(short_read.text.ends_with("\n\n正文"));
    auto gone = run("doc_read", { { "id", 999 } });
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.text, "文档不存在（id=999）");
}

TEST_F(DocTools, ProjectsAndSearch)
{
    // The two empty answers differ: the default one points to include_closed, since closed
    // projects may exist.
    EXPECT_EQ(
        run("project_list").text, "没有在推进的项目（可能都已完成或归档；要看全部就把 include_closed 设为 true）。");
    EXPECT_EQ(run("project_list", { { "include_closed", true } }).text, "还没有任何项目。");
    insert_project("旧项目", "done", "做完了", "/p/old");
    EXPECT_EQ(
        run("project_list").text, "没有在推进的项目（可能都已完成或归档；要看全部就把 include_closed 设为 true）。");
    auto all = run("project_list", { { "include_closed", true } });
    // The summary and the folder each get an indented line of their own.
    EXPECT_EQ(all.text,
        fmt::format("项目 1 个：\n- #{} 旧项目｜done｜未完成计划 0｜已完成 0｜文档 0\n  做完了\n  文件夹：/p/old",
            scalar("SELECT max(id) FROM project")));
    // The count stays 1, because the finished project is still hidden.
    insert_project("新项目", "active");
    EXPECT_TRUE(run("project_list").text.starts_with("项目 1 个：\n- #")) << run("project_list").text;

    for (int index = 0; index < 40; ++index)
        call("note_save", { { "body", fmt::format("会议纪要 {}", index) } });
    // 40 notes match and 50 are asked for, but the answer stops at 30 hits.
    auto hits = run("search", { { "query", "会议纪要" }, { "limit", 50 } });
    EXPECT_TRUE(hits.ok);
    EXPECT_TRUE(hits.text.starts_with("「会议纪要」命中 30 条：\n- 便签 #")) << hits.text.substr(0, 200);
    EXPECT_TRUE(hits.text.ends_with("\n\n文档要看正文用 doc_read（需要用户确认）。"));
    EXPECT_EQ(std::count(hits.text.begin(), hits.text.end(), '\n'), 1 + 30 + 1);
    // Finding nothing is a successful answer that names the tools for mail and feeds.
    auto none = run("search", { { "query", "不存在的词语" } });
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.text,
        "「不存在的词语」在计划、便签、文档里都没有命中。（邮件与订阅不在这个检索范围里，那两类用 mail_overview / "
        "feed_overview。）");
    // A query of blanks counts as empty.
    EXPECT_EQ(run("search", { { "query", " " } }).text, "参数 query 不能为空");
}

} // namespace
} // namespace Quill::Testing
