/*
 * Runs the note, plan, preference and recent-file commands by name with JSON arguments, then
 * checks the answer, the stored rows and the sync mark. A second, raw connection to the database
 * sets up states the commands can't produce and reads what they stored. The sync mark is shared
 * and is cleared by reading it, so tests drain it before the step whose effect they measure. Notes
 * and plans share one protocol: a save names the revision it was based on, and a stale revision is
 * refused.
 */
#include "common/SyncDirty.h"
#include "common/System.h"
#include "storage/Pref.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"
#include "workbench/PlanStore.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <time.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class Workbench : public CommandFixture {
protected:
    Workbench()
        : CommandFixture({ register_workbench_commands })
    {
    }

    // The special insert adds no row: it tells a full-text table to check its own index, and the
    // statement fails if the index is damaged. The command goes into a column named like the
    // table, hence the repeated placeholder.
    void expect_fts_intact()
    {
        auto connection = raw();
        for (auto table : { "note_fts", "plan_fts", "document_fts" }) {
            auto checked
                = connection.execute_batch(fmt::format("INSERT INTO {0}({0}) VALUES('integrity-check')", table));
            EXPECT_TRUE(checked) << table << ": " << (checked ? "" : checked.error().to_string());
        }
    }
};
} // namespace

TEST_F(Workbench, NoteRevisionProtocol)
{
    // Without an id the save creates a note, which starts at revision 1.
    auto created = call("note_save", { { "body", "第一版" } });
    EXPECT_EQ(created["rev"], 1);
    auto id = created["id"].get<std::int64_t>();
    EXPECT_TRUE(take_sync_dirty());
    auto note = call("note_quick");
    EXPECT_EQ(note["title"], "");
    // The prefix `note:` takes 5 of the 41 characters.
    EXPECT_EQ(note["uid"].get<std::string>().size(), 41u);
    EXPECT_EQ(note["uid"].get<std::string>().rfind("note:", 0), 0u);

    // Each save sends the revision it last saw and gets the next one back, so the answers can be
    // chained without reading the note again.
    EXPECT_EQ(call("note_save", { { "id", id }, { "rev", 1 }, { "title", "标题" }, { "body", "第二版" } })["rev"], 2);
    EXPECT_EQ(call("note_save", { { "id", id }, { "rev", 2 }, { "body", "第三版" } })["rev"], 3);
    EXPECT_EQ(call("note_quick")["title"], "标题"); // an absent title keeps the stored one
    // An empty title is a value and clears the stored one, unlike an absent title.
    EXPECT_EQ(call("note_save", { { "id", id }, { "rev", 3 }, { "title", "" }, { "body", "x" } })["rev"], 4);
    EXPECT_EQ(call("note_quick")["title"], "");
    // Drops the mark left by the saves above, so that the check after the refusals sees theirs
    // alone.
    take_sync_dirty();

    struct Case {
        Json arguments;
        std::string error;
    };
    // The note is at revision 4 here. A null id counts as absent, so it's refused with a revision
    // just as a missing id is. An unknown id gets its own message and isn't taken for a conflict.
    Case const cases[] = {
        { { { "id", id }, { "body", "x" } },
            fmt::format("保存已有便签必须带版本号（id={}）：不带就无法判断这张是否已被别处改过", id) },
        { { { "id", id }, { "rev", 2 }, { "body", "x" } },
            fmt::format("这条便签已被别处改过（你看到的是第 2 版，现在是第 4 "
                        "版）。刷新后再保存，否则会把对方的修改覆盖掉（id={}）",
                id) },
        { { { "rev", 4 }, { "body", "x" } }, "新建便签不该带版本号：这通常是把 id 和 rev 弄反了" },
        { { { "id", nullptr }, { "rev", 1 }, { "body", "x" } }, "新建便签不该带版本号：这通常是把 id 和 rev 弄反了" },
        { { { "id", 999 }, { "rev", 1 }, { "body", "x" } }, "要保存的便签已不存在（id=999）" },
        { { { "id", id } },
            "invalid args `body` for command `note_save`: command note_save missing required key body" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("note_save", c.arguments), c.error);
    EXPECT_FALSE(take_sync_dirty()); // refusals mark nothing
    // None of the refused saves left a new row.
    EXPECT_EQ(scalar("SELECT count(*) FROM note"), 1);
    EXPECT_EQ(call("note_save", { { "id", nullptr }, { "rev", nullptr }, { "body", "新的" } })["rev"], 1);

    // Pinning and deleting bump the revision; a deleted note cannot be saved or pinned.
    call("note_pin", { { "id", id }, { "pinned", true } });
    // The last save gave 4, so pinning makes it 5.
    EXPECT_EQ(scalar(fmt::format("SELECT rev FROM note WHERE id = {}", id)), 5);
    // The answer is the number of notes deleted. Repeating the delete gives 0 and must not raise
    // the revision again, which therefore stays at 6.
    EXPECT_EQ(call("note_delete", { { "id", id } }), 1);
    EXPECT_EQ(call("note_delete", { { "id", id } }), 0);
    EXPECT_EQ(scalar(fmt::format("SELECT rev FROM note WHERE id = {}", id)), 6);
    take_sync_dirty();
    // Revision 6 is the current one, so the refusal comes from the deletion and not from a
    // conflict. The row is still in the table, as the query above shows; deleting only marks it.
    EXPECT_EQ(refusal("note_save", { { "id", id }, { "rev", 6 }, { "body", "x" } }),
        fmt::format("要保存的便签已不存在（id={}）", id));
    EXPECT_EQ(refusal("note_pin", { { "id", id }, { "pinned", false } }), fmt::format("便签已不存在（id={}）", id));
    EXPECT_FALSE(take_sync_dirty());
    call("note_delete", { { "id", 12345 } });
    EXPECT_TRUE(take_sync_dirty()); // a delete that changed nothing still marks
}

TEST_F(Workbench, NoteListOrder)
{
    // Without notes the quick note is null, while the list is an empty array.
    EXPECT_EQ(call("note_quick"), Json(nullptr));
    EXPECT_EQ(call("note_list"), Json::array());
    auto a = call("note_save", { { "body", "a" } })["id"].get<std::int64_t>();
    auto b = call("note_save", { { "body", "b" } })["id"].get<std::int64_t>();
    auto c = call("note_save", { { "body", "c" } })["id"].get<std::int64_t>();
    // The saves may fall into different milliseconds. Equal times force the order to be decided by
    // the pin and then by the id.
    raw().execute_batch("UPDATE note SET updated_at = 1000");
    call("note_pin", { { "id", a }, { "pinned", true } });
    auto list = call("note_list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], a);
    EXPECT_EQ(list[0]["pinned"], true);
    EXPECT_EQ(list[1]["id"], c); // equal times: higher id first
    EXPECT_EQ(list[2]["id"], b);
    // The quick note is the one at the top of the list.
    EXPECT_EQ(call("note_quick")["id"], a);
    EXPECT_EQ(list[0].begin().key(), "id");
}

TEST_F(Workbench, ConcurrentSavesWithOneRevisionConflictNeverClaimTheNoteIsGone)
{
    auto id = call("note_save", { { "body", "base" } })["id"].get<std::int64_t>();
    for (int round = 0; round < 5; ++round) {
        // Read anew in each round, because the winner of the previous round raised it by one.
        auto rev = call("note_quick")["rev"].get<std::int64_t>();
        std::vector<std::future<Answer>> saves;
        for (int i = 0; i < 6; ++i)
            saves.push_back(bridge.start(
                "note_save", Json { { "id", id }, { "rev", rev }, { "body", fmt::format("v{}", i) } }.dump()));
        int succeeded = 0;
        for (auto& save : saves) {
            auto answer = save.get();
            if (answer.ok) {
                ++succeeded;
                continue;
            }
            // An update that matches no row can mean a stale revision or a missing note. The
            // losers must be told of the conflict, since the note is still there.
            EXPECT_EQ(answer.body.find("已不存在"), std::string::npos) << answer.body;
            EXPECT_NE(answer.body.find("已被别处改过"), std::string::npos) << answer.body;
        }
        // Six saves start from the same revision. The first to be applied makes it stale for the
        // other five, so exactly one may succeed.
        EXPECT_EQ(succeeded, 1);
    }
}

TEST_F(Workbench, PlanStatusProgressAndHistory)
{
    // A title of spaces is empty once trimmed.
    auto refused = refusal("plan_save", { { "title", "  " }, { "note", "" }, { "progress", 0 }, { "status", "open" } });
    EXPECT_EQ(refused, "计划标题不能为空");

    auto open = call(
        "plan_save", { { "title", "  写报告 " }, { "note", " 留空格 " }, { "progress", 30 }, { "status", "open" } });
    auto id = open["id"].get<std::int64_t>();
    EXPECT_EQ(open["rev"], 1);
    auto plan = call("plan_get", { { "id", id } });
    // The title is trimmed, but the note keeps its spaces.
    EXPECT_EQ(plan["title"], "写报告");
    EXPECT_EQ(plan["note"], " 留空格 ");
    EXPECT_EQ(plan["dueAt"], nullptr);
    EXPECT_EQ(plan["projectName"], nullptr);
    // Creating an open plan isn't a change of status, so the history stays empty.
    EXPECT_EQ(scalar("SELECT count(*) FROM plan_event"), 0);

    // The status is trimmed and lowercased, and a finished plan is stored at 100 whatever progress
    // was sent, here 30.
    auto done = call("plan_save", { { "title", "买菜" }, { "note", "" }, { "progress", 30 }, { "status", " DONE " } });
    auto done_id = done["id"].get<std::int64_t>();
    EXPECT_EQ(scalar(fmt::format("SELECT progress FROM plan WHERE id = {}", done_id)), 100);
    // One clock reading serves both columns; two readings could differ by a millisecond.
    EXPECT_EQ(scalar(fmt::format("SELECT completed_at = created_at FROM plan WHERE id = {}", done_id)), 1);
    // A plan created as finished does get an event, with NULL for the status it never had.
    EXPECT_EQ(
        scalar(
            "SELECT count(*) FROM plan_event WHERE from_status IS NULL AND to_status = 'done' AND to_progress = 100"),
        1);

    struct Case {
        double progress;
        std::int64_t stored;
        char const* status;
    };
    // The cases run in this order on one plan, and the event count below depends on it. Rounding
    // comes before the status is chosen: 99.5 becomes 100 and so done, 99.4 becomes 99 and stays
    // open, 2.5 becomes 3. Values such as 1e300 must be limited before they're converted, because
    // they don't fit an integer.
    Case const cases[] = {
        { 99.5, 100, "done" },
        { 99.4, 99, "open" },
        { -3, 0, "open" },
        { 250, 100, "done" },
        { 2.5, 3, "open" },
        { 1e300, 100, "done" },
        { -1e300, 0, "open" },
    };
    for (auto const& c : cases) {
        auto answered = call("plan_set_progress", { { "id", id }, { "progress", c.progress } });
        EXPECT_EQ(answered["progress"], c.stored) << c.progress;
        EXPECT_EQ(answered["status"], c.status) << c.progress;
        // The completion time follows the status: it's set when the plan becomes done and removed
        // when it's reopened.
        EXPECT_EQ(scalar(fmt::format("SELECT completed_at IS NOT NULL FROM plan WHERE id = {}", id)),
            std::string(c.status) == "done");
    }
    // JSON has no way to write NaN or infinity, so these two values are given to the function
    // directly.
    EXPECT_EQ(plan_progress_value(std::nan("")), 0);
    EXPECT_EQ(plan_progress_value(std::numeric_limits<double>::infinity()), 100);
    // Events: open→done at 99.5, done→open at 99.4, open→done at 250, done→open at 2.5, open→done, done→open.
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT count(*) FROM plan_event WHERE plan_uid = (SELECT uid FROM plan WHERE id = {})", id)),
        6);

    // A done plan saved done again keeps its completion time and writes no event.
    auto rev = call("plan_get", { { "id", done_id } })["rev"].get<std::int64_t>();
    // 777 is a value the clock can't produce, so if the save rewrote the completion time it would
    // show. The revision isn't touched, and the save below can still use the one just read.
    raw().execute_batch(fmt::format("UPDATE plan SET completed_at = 777 WHERE id = {}", done_id));
    call("plan_save",
        { { "id", done_id }, { "rev", rev }, { "title", "买菜和水果" }, { "note", "" }, { "progress", 100 },
            { "status", "done" } });
    EXPECT_EQ(scalar(fmt::format("SELECT completed_at FROM plan WHERE id = {}", done_id)), 777);
    // The one event dates from the plan's creation. The lookup by the new title also shows that
    // the save took effect.
    EXPECT_EQ(
        scalar("SELECT count(*) FROM plan_event WHERE plan_uid = (SELECT uid FROM plan WHERE title = '买菜和水果')"),
        1);

    // The save above used up this revision, so sending it again is a conflict between rev and rev
    // + 1.
    EXPECT_EQ(refusal("plan_save",
                  { { "id", done_id }, { "rev", rev }, { "title", "x" }, { "note", "" }, { "progress", 0 },
                      { "status", "open" } }),
        fmt::format("这条计划已被别处改过（你看到的是第 {} 版，现在是第 {} "
                    "版）。刷新后再保存，否则会把对方的修改覆盖掉（id={}）",
            rev, rev + 1, done_id));
    EXPECT_EQ(refusal("plan_save",
                  { { "rev", 1 }, { "title", "x" }, { "note", "" }, { "progress", 0 }, { "status", "open" } }),
        "新建计划不该带版本号：这通常是把 id 和 rev 弄反了");
    EXPECT_EQ(refusal("plan_save",
                  { { "id", done_id }, { "title", "x" }, { "note", "" }, { "progress", 0 }, { "status", "open" } }),
        fmt::format("保存已有计划必须带版本号（id={}）：不带就无法判断这条是否已被别处改过", done_id));
    EXPECT_NE(refusal("plan_save", { { "title", "x" }, { "note", "" }, { "progress", "5" }, { "status", "open" } })
                  .find("`progress`"),
        std::string::npos);

    call("plan_delete", { { "id", id } });
    // Deleting twice is not an error.
    call("plan_delete", { { "id", id } });
    EXPECT_EQ(refusal("plan_get", { { "id", id } }), fmt::format("计划已不存在（id={}）", id));
    EXPECT_EQ(
        refusal("plan_set_progress", { { "id", id }, { "progress", 5 } }), fmt::format("计划已不存在（id={}）", id));
    EXPECT_EQ(refusal("plan_set_project", { { "id", id }, { "projectId", 1 } }),
        fmt::format("要调整归属的计划已不存在（id={}）", id));
    // The count is still 6, so deletion writes no event. The inner query finds the uid because the
    // deleted plan's row remains.
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT count(*) FROM plan_event WHERE plan_uid = (SELECT uid FROM plan WHERE id = {})", id)),
        6);
}

TEST_F(Workbench, PlanOrderProjectsAndFlags)
{
    ScopedTimeZone zone("Asia/Shanghai");
    auto now = now_ms();
    auto save = [&](char const* title, std::optional<std::int64_t> due, char const* status = "open") {
        Json arguments { { "title", title }, { "note", "" }, { "progress", 0 }, { "status", status } };
        if (due)
            arguments["dueAt"] = *due;
        return call("plan_save", arguments)["id"].get<std::int64_t>();
    };
    auto undated = save("undated", std::nullopt);
    // The LL suffix is needed: 30 × 86,400,000 is 2,592,000,000, more than a 32-bit int can hold.
    auto later = save("later", now + 30LL * 86'400'000);
    auto past = save("past", now - 1);
    // Due at the same moment as the plan above, so that the status alone explains why it sorts
    // last and isn't overdue.
    auto done = save("done", now - 1, "done");
    auto list = call("plan_list");
    ASSERT_EQ(list.size(), 4u);
    // Open plans with a due time come first, the earliest at the top, then open plans without one,
    // then the finished plan.
    EXPECT_EQ(list[0]["id"], past);
    EXPECT_EQ(list[1]["id"], later);
    EXPECT_EQ(list[2]["id"], undated);
    EXPECT_EQ(list[3]["id"], done);
    EXPECT_EQ(list[0]["overdue"], true);
    EXPECT_EQ(list[3]["overdue"], false);
    EXPECT_EQ(list[1]["dueToday"], false);

    // Projects: the step runs after the save and does not change the revision.
    ASSERT_TRUE(raw().execute_batch("INSERT INTO project (id, uid, name, slug, created_at, updated_at) VALUES (7, "
                                    "'project:7', '搬家', 'ban-jia', 1, 1)"));
    auto rev = call("plan_get", { { "id", later } })["rev"].get<std::int64_t>();
    auto saved = call("plan_save",
        { { "id", later }, { "rev", rev }, { "title", "later" }, { "note", "" }, { "progress", 0 },
            { "status", "open" }, { "projectId", 7 } });
    // The content is saved first and raises the revision by one; if assigning the project raised
    // it too, the client would hold a stale number.
    EXPECT_EQ(saved["rev"], rev + 1);
    auto in_project = call("plan_list", { { "projectId", 7 } });
    ASSERT_EQ(in_project.size(), 1u);
    EXPECT_EQ(in_project[0]["projectName"], "搬家");
    EXPECT_EQ(in_project[0]["rev"], rev + 1);
    // A null project in a save leaves the assignment alone. Removing a plan from its project takes
    // plan_set_project with null, as done further down.
    call("plan_save",
        { { "id", later }, { "rev", rev + 1 }, { "title", "later" }, { "note", "" }, { "progress", 0 },
            { "status", "open" }, { "projectId", nullptr } });
    EXPECT_EQ(call("plan_get", { { "id", later } })["projectId"], 7);
    raw().execute_batch("UPDATE project SET deleted_at = 5 WHERE id = 7");
    // The plan keeps the id of a deleted project and is still found by it, but the name is no
    // longer shown.
    EXPECT_EQ(call("plan_list", { { "projectId", 7 } })[0]["projectName"], nullptr);
    call("plan_set_project", { { "id", later }, { "projectId", nullptr } });
    EXPECT_EQ(call("plan_get", { { "id", later } })["projectId"], nullptr);
    EXPECT_EQ(call("plan_list", { { "projectId", 99 } }), Json::array());
}

TEST_F(Workbench, DueTodayFollowsTheLocalTimeZone)
{
    // 2024-03-01 23:30 in Shanghai is 15:30 UTC; in New York it is 10:30 on the same day.
    std::int64_t const due = 1709307000000;
    auto id = call("plan_save",
        { { "title", "t" }, { "note", "" }, { "progress", 0 }, { "status", "open" }, { "dueAt", due } })["id"]
                  .get<std::int64_t>();
    auto connection = raw();
    // Reads the row with a chosen current time in place of the clock. The columns must stand in
    // the order the row reader expects; NULL takes the place of the project name.
    auto read_at = [&](std::int64_t now) {
        return *connection.query_row(
            "SELECT p.id, p.uid, p.title, p.note, p.due_at, p.progress, p.status, p.created_at, p.updated_at, p.rev, "
            "p.project_id, NULL FROM plan p WHERE id = ?1",
            [now](Statement& row) { return plan_row_from_sql(row, now); }, id);
    };
    std::int64_t const next_morning_shanghai
        = due + 2 * 3'600'000; // 01:30 on March 2 in Shanghai, 12:30 on March 1 in New York
    {
        // Each zone has its own block, so the first one has ended before the second is set.
        ScopedTimeZone zone("Asia/Shanghai");
        EXPECT_FALSE(read_at(next_morning_shanghai).due_today);
        // Overdue compares two instants and doesn't depend on the zone; due-today compares
        // calendar days and does.
        EXPECT_TRUE(read_at(next_morning_shanghai).overdue);
    }
    {
        ScopedTimeZone zone("America/New_York");
        EXPECT_TRUE(read_at(next_morning_shanghai).due_today);
    }
}

TEST_F(Workbench, PlanSaveWhoseProjectStepFailsKeepsTheContentAndDoesNotMarkSync)
{
    // The trigger fires on updates of the project column, not on inserts. The plan is therefore
    // stored before the second step runs into the error.
    ASSERT_TRUE(raw().execute_batch("CREATE TRIGGER refuse_project BEFORE UPDATE OF project_id ON plan BEGIN SELECT "
                                    "RAISE(ABORT, 'project step refused'); END;"));
    auto answer = bridge.call(
        "plan_save", { { "title", "t" }, { "note", "" }, { "progress", 0 }, { "status", "open" }, { "projectId", 3 } });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "数据库错误：project step refused");
    // The content stays, without a project: the failed step doesn't undo the save before it.
    EXPECT_EQ(scalar("SELECT count(*) FROM plan WHERE title = 't' AND project_id IS NULL"), 1);
    // The command fails after storing the plan, and no mark is set on that path.
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(Workbench, Preferences)
{
    struct Case {
        char const* key;
        bool synced;
    };
    // The comparison is exact and respects case. `dash.cards` also covers keys that continue with
    // a dot, such as `dash.cards.left`, but not the shorter `dash.card`.
    Case const cases[] = {
        { "dash.quadrant", true },
        { "calendar.skin", true },
        { "shell.sections", true },
        { "dash.cards", true },
        { "dash.cards.left", true },
        { "dash.card", false },
        { "Dash.quadrant", false },
        { "weather.city", false },
        { " dash.quadrant", false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_synced_pref_key(c.key), c.synced) << c.key;
        // Clears the mark of the previous case, which would otherwise count for this one.
        take_sync_dirty();
        call("pref_set", { { "key", c.key }, { "value", "v" } });
        EXPECT_EQ(take_sync_dirty(), c.synced) << c.key;
    }
    // A key that was never set reads as null, which is different from the empty string stored
    // below.
    EXPECT_EQ(call("pref_get", { { "key", "never" } }), nullptr);
    call("pref_set", { { "key", " weather.city " }, { "value", "" } });
    // Storing trims the key and reading doesn't: the trimmed form finds the value, and the form
    // with spaces finds nothing.
    EXPECT_EQ(call("pref_get", { { "key", "weather.city" } }), "");
    EXPECT_EQ(call("pref_get", { { "key", " weather.city " } }), nullptr);
    // The ideographic space U+3000 counts as blank, so nothing is left of this key.
    EXPECT_EQ(refusal("pref_set", { { "key", " \u3000" }, { "value", "x" } }), "偏好键不能为空");
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_NE(refusal("pref_set", { { "key", "k" }, { "value", 5 } }).find("`value`"), std::string::npos);

    // Keys and values are bounded; the bound itself is still stored, the key measured as stored (trimmed).
    std::string const longest_key(PREF_KEY_LIMIT, 'k');
    std::string const longest_value(PREF_VALUE_LIMIT, 'v');
    // With its two spaces this key is over the limit, but it's accepted because it's trimmed
    // before it's measured.
    call("pref_set", { { "key", " " + longest_key + " " }, { "value", longest_value } });
    EXPECT_EQ(call("pref_get", { { "key", longest_key } }), longest_value);
    EXPECT_EQ(refusal("pref_set", { { "key", longest_key + "k" }, { "value", "x" } }), "偏好键过长（最多 1024 字节）");
    EXPECT_EQ(
        refusal("pref_set", { { "key", "big" }, { "value", longest_value + "v" } }), "偏好值过长（最多 4194304 字节）");
    // A key of 10 MiB gets the same answer as one that is a single byte too long.
    EXPECT_EQ(refusal("pref_set", { { "key", std::string(10 * 1024 * 1024, 'k') }, { "value", "x" } }),
        "偏好键过长（最多 1024 字节）");
    // The value that was too long left nothing behind, not even a shortened form.
    EXPECT_EQ(call("pref_get", { { "key", "big" } }), nullptr);
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(Workbench, RecentFiles)
{
    fs::create_directories(dir / "files/folder");
    auto connection = raw();
    // The times run from 1000 to 1119, so doc-119 is the newest of the real files.
    for (int i = 0; i < 120; ++i) {
        auto path = dir / fmt::format("files/doc-{}.md", i);
        write_text(path, "x");
        connection.execute("INSERT INTO recent_file (path, ts, source) VALUES (?1, ?2, 'agent')", path.string(),
            std::int64_t(1000 + i));
    }
    // This folder and the missing file below get the latest times, so they head the order and use
    // up places in any nonzero limit of two or more.
    connection.execute(
        "INSERT INTO recent_file (path, ts, source) VALUES (?1, 5000, 'agent')", (dir / "files/folder").string());
    connection.execute(
        "INSERT INTO recent_file (path, ts, source) VALUES (?1, 4000, '')", (dir / "files/gone.md").string());
    // The limit counts rows before the unusable ones are skipped. With 3, the folder and the
    // missing file take two places and one document remains. Null means 20, which leaves 18, and
    // 1000 is cut to 100, which leaves 98.
    auto limits = std::vector<std::pair<Json, std::size_t>> { { nullptr, 18 }, { 0, 0 }, { 3, 1 }, { 1000, 98 } };
    for (auto const& [limit, expected] : limits) {
        auto list = call("recent_files", { { "limit", limit } });
        EXPECT_EQ(list.size(), expected) << limit.dump();
    }
    auto list = call("recent_files", Json::object());
    EXPECT_EQ(list[0]["name"], "doc-119.md");
    EXPECT_EQ(list[0]["path"], (dir / "files/doc-119.md").string());
    EXPECT_EQ(list[0]["source"], "agent");
    EXPECT_EQ(list[0].begin().key(), "path");
    // 120 documents plus the folder and the missing file.
    EXPECT_EQ(scalar("SELECT count(*) FROM recent_file"), 122); // skipped rows stay
    EXPECT_NE(refusal("recent_files", { { "limit", -1 } }).find("`limit`"), std::string::npos);
    EXPECT_EQ(recent_file_name("/a/b/c.txt"), "c.txt");
    // Trailing slashes are ignored, a path of nothing but slashes is returned whole, and a
    // backslash also separates names.
    EXPECT_EQ(recent_file_name("/a/b/"), "b");
    EXPECT_EQ(recent_file_name("///"), "///");
    EXPECT_EQ(recent_file_name("c\\d.md"), "d.md");
}

TEST_F(Workbench, FullTextIndexesSurviveEveryWriteSequence)
{
    // Takes one note through create, edit, delete, edit while deleted, restore and final removal.
    // The later steps are plain SQL, so the index has to follow without any command code running.
    auto id = call("note_save", { { "body", "季度报告草稿" } })["id"].get<std::int64_t>();
    call("note_save", { { "id", id }, { "rev", 1 }, { "body", "季度报告定稿" } });
    call("note_delete", { { "id", id } });
    // Edit while trashed, as the cloud sync merge does, then restore and purge.
    auto connection = raw();
    ASSERT_TRUE(connection.execute("UPDATE note SET body = '回收站里改过' WHERE id = ?1", id));
    expect_fts_intact();
    // Text of a deleted note must not be found, even if it was written after the deletion.
    EXPECT_EQ(*connection.query_row("SELECT count(*) FROM note_fts WHERE note_fts MATCH '回收站'",
                  [](Statement& row) { return row.column_int64(0); }),
        0);
    ASSERT_TRUE(connection.execute("UPDATE note SET deleted_at = NULL WHERE id = ?1", id));
    // Restoring must index the text as it is now, not as it was when the note was deleted.
    EXPECT_EQ(*connection.query_row("SELECT count(*) FROM note_fts WHERE note_fts MATCH '回收站'",
                  [](Statement& row) { return row.column_int64(0); }),
        1);
    ASSERT_TRUE(connection.execute("DELETE FROM note WHERE id = ?1", id));

    // The same path for a plan, with a change of progress added, which updates the row without
    // touching its text.
    auto plan = call(
        "plan_save", { { "title", "搬家计划" }, { "note", "打包" }, { "progress", 0 }, { "status", "open" } })["id"]
                    .get<std::int64_t>();
    call("plan_set_progress", { { "id", plan }, { "progress", 50 } });
    call("plan_delete", { { "id", plan } });
    ASSERT_TRUE(connection.execute("UPDATE plan SET title = '改了' WHERE id = ?1", plan));
    ASSERT_TRUE(connection.execute("UPDATE plan SET deleted_at = NULL WHERE id = ?1", plan));
    ASSERT_TRUE(connection.execute("DELETE FROM plan WHERE id = ?1", plan));
    // Checked again after the rows are gone: removing a row from an index with text other than
    // what was indexed would leave it damaged.
    expect_fts_intact();
}
