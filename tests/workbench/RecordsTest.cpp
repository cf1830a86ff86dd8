/*
 * Feeds literal SELECTs to the functions that turn an SQL row into a note, a plan or a memory, and
 * checks what they accept and refuse. The columns are read by position, so the order of the
 * literals is the contract. The database is in memory and no table is created. The plan reader
 * also takes the current time in milliseconds, from which the overdue and due-today flags follow.
 */
#include "workbench/Records.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>

using namespace Quill;
using Quill::Testing::ScopedTimeZone;

namespace {

Connection memory_db()
{
    Quill::Testing::StderrCapture quiet; // in-memory databases report that they cannot use WAL
    quiet.start();
    // The capture spans just the opening, so later messages on stderr still show.
    auto connection = std::move(*open_db_path(":memory:", OPEN_READ_WRITE, false));
    quiet.stop();
    return connection;
}

} // namespace

TEST(RowReaders, NotesAndStorageClasses)
{
    auto db = memory_db();
    auto read = [&](char const* select) {
        return db.query_row(select, [](Statement& row) { return note_row_from_sql(row); });
    };
    // Index 4 is the pinned flag and index 7 the revision. A flag of 2 reads as false and 1 as
    // true, so this isn't a test for nonzero.
    auto note = read("SELECT 7, 'note:a', 'T', 'B', 2, 10, 20, 3");
    ASSERT_TRUE(note);
    EXPECT_FALSE(note->pinned);
    EXPECT_EQ(note->rev, 3);
    EXPECT_TRUE(read("SELECT 7, 'note:a', 'T', 'B', 1, 10, 20, 3")->pinned);
    struct Case {
        char const* select;
        char const* error;
    };
    // Each row breaks one column, so the index in the message shows which read failed. The last
    // row has seven columns, which puts index 7 out of range.
    Case const cases[] = {
        { "SELECT 7, 'u', 'T', 'B', 1, 10, 20, 3.5", "Invalid column type Real at index: 7" },
        { "SELECT 7, 5, 'T', 'B', 1, 10, 20, 3", "Invalid column type Integer at index: 1" },
        { "SELECT 7, 'u', NULL, 'B', 1, 10, 20, 3", "Invalid column type Null at index: 2" },
        { "SELECT 7, 'u', 'T', x'00', 1, 10, 20, 3", "Invalid column type Blob at index: 3" },
        { "SELECT 7, 'u', 'T', 'B', 1, 10, 20", "Invalid column index: 7" },
    };
    for (auto const& c : cases) {
        auto failed = read(c.select);
        ASSERT_FALSE(failed) << c.select;
        EXPECT_EQ(failed.error().kind(), DbError::Kind::Sqlite);
        EXPECT_NE(failed.error().to_string().find(c.error), std::string::npos) << failed.error().to_string();
        EXPECT_EQ(failed.error().to_string().rfind("数据库错误：", 0), 0u);
    }
}

TEST(RowReaders, PlanFlags)
{
    ScopedTimeZone zone("Asia/Shanghai");
    auto db = memory_db();
    std::int64_t const now = 1709280000000; // 2024-03-01 16:00 in Shanghai
    // The due time is spliced in as SQL text, so "NULL" becomes a real NULL and digits an integer.
    auto plan = [&](std::string due, char const* status, char const* project = "NULL, NULL") {
        auto sql = fmt::format("SELECT 1, 'plan:u', 't', 'n', {}, 50, '{}', 1, 2, 3, {}", due, status, project);
        auto result = db.query_row(sql, [&](Statement& row) { return plan_row_from_sql(row, now); });
        EXPECT_TRUE(result) << sql;
        return *result;
    };
    struct Case {
        std::string due;
        char const* status;
        bool overdue;
        bool due_today;
    };
    // A plan due exactly now isn't overdue yet. The status is matched with its case: "Done"
    // doesn't count as finished. One hour back is 15:00 the same day, 24 hours back is February
    // 29.
    Case const cases[] = {
        { "NULL", "todo", false, false },
        { std::to_string(now - 3'600'000), "todo", true, true },
        { std::to_string(now - 3'600'000), "done", false, true },
        { std::to_string(now - 3'600'000), "Done", true, true },
        { std::to_string(now), "todo", false, true },
        { std::to_string(now + 3'600'000), "todo", false, true },
        { std::to_string(now - 86'400'000), "todo", true, false },
    };
    for (auto const& c : cases) {
        auto view = plan(c.due, c.status);
        EXPECT_EQ(view.overdue, c.overdue) << c.due << " " << c.status;
        EXPECT_EQ(view.due_today, c.due_today) << c.due << " " << c.status;
    }
    // A project id without a name is a valid row.
    auto orphan = plan("NULL", "todo", "9, NULL");
    EXPECT_EQ(orphan.project_id, 9);
    EXPECT_EQ(orphan.project_name, std::nullopt);
    auto bad = db.query_row("SELECT 1, 'u', 't', 'n', NULL, 0.5, 'todo', 1, 2, 3, NULL, NULL",
        [&](Statement& row) { return plan_row_from_sql(row, now); });
    EXPECT_FALSE(bad);
}

TEST(RowReaders, Memory)
{
    auto db = memory_db();
    auto memory
        = db.query_row("SELECT 1, 'body', 'user', 5, 6", [](Statement& row) { return memory_row_from_sql(row); });
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->source, "user");
    EXPECT_FALSE(db.query_row("SELECT 1, 'body', NULL, 5, 6", [](Statement& row) { return memory_row_from_sql(row); }));
}
