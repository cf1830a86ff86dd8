/*
 * Exercises the workflow scheduler, from single key and claim functions up to the background
 * service that runs passes on its own. The fixture writes trigger rows straight into the test
 * database, a pass is run with a chosen time, and the test then reads back the runs, the fired key
 * or day on the workflow row, and the text on standard error. An occurrence is identified by a
 * local minute or day key, and storing that key claims it, so repeated or concurrent passes yield
 * one run. Keys are in local time, so the fixture fixes the time zone before any time is computed.
 * A pass looks at the whole workflow table, so rows added earlier in a test still take part.
 */
#include "workflow/Scheduler.h"
#include "common/Files.h"
#include "storage/Migrations.h"
#include "support/CommandFixture.h"
#include "workflow/Commands.h"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// A trigger row as the scheduler reads it.
struct Row {
    // The defaults describe a row that differs from a firing one only in its blank cron text, so a
    // test names just the fields it cares about. Designated initializers must follow the
    // declaration order, so moving a field here breaks the callers.
    std::string trigger_kind { "schedule" };
    std::string cron {};
    // Matters to launch triggers: once_per_day is limited by last_fired_day, every_launch by
    // last_fired_key.
    std::string launch_mode { "once_per_day" };
    std::int64_t created_at { 0 };
    // Minute key such as 2026-12-15T08:00; empty means that nothing has fired yet.
    std::string last_fired_key {};
    // Day key such as 2026-12-15, used by date_change and once_per_day launch triggers.
    std::string last_fired_day {};
    bool enabled { true };
    bool deleted { false };
    // The one step of the workflow; none makes a workflow without steps.
    std::optional<std::string> step_kind { "text.trim" };
};

// Holds one connection that the helpers share: add() writes through it, pass() schedules on it,
// and runs() and column() read the outcome. Tests that imitate a second process open another
// connection with raw().
class Scheduler : public CommandFixture {
protected:
    Scheduler()
        : CommandFixture({})
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        // The C library keeps the zone it last read, so a changed TZ counts for local time
        // conversions only after tzset().
        zone.set("TZ", std::string("Europe/Berlin"));
        tzset();
        connection = raw();
    }
    void TearDown() override { tzset(); }

    // Unix milliseconds of a wall-clock time in the test's zone (not within a repeated hour).
    static std::int64_t local_ms(int year, int month, int day, int hour, int minute, int second = 0)
    {
        tzset();
        std::tm local {};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        // A negative value lets mktime work out whether summer time applies. For example, 08:00 on
        // 2026-12-15 is CET and becomes 07:00 UTC, while a July time would be taken as CEST, two
        // hours ahead of UTC.
        local.tm_isdst = -1;
        return static_cast<std::int64_t>(std::mktime(&local)) * 1000;
    }

    // Inserts the workflow and at most one step, and returns the workflow's id. The creation time
    // also serves as updated_at, and a deleted row gets a non-null deleted_at. A failed insert is
    // recorded as a test failure but does not stop the test.
    std::int64_t add(Row const& row)
    {
        auto inserted = connection.execute(
            "INSERT INTO workflow (uid, name, cron, enabled, last_fired_key, created_at, updated_at, trigger_kind, "
            "launch_mode, last_fired_day, deleted_at) VALUES (?1, '定时', ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8, ?9)",
            fmt::format("flow:{}", ++m_serial), row.cron, row.enabled ? 1 : 0, row.last_fired_key, row.created_at,
            row.trigger_kind, row.launch_mode, row.last_fired_day,
            row.deleted ? std::optional<std::int64_t>(1) : std::nullopt);
        EXPECT_TRUE(inserted) << inserted.error().to_string();
        // Read before the step is inserted, because that insert would replace the connection's
        // last row id.
        auto const id = connection.last_insert_rowid();
        if (row.step_kind) {
            // A file.read step is given a path to a file that does not exist, which is how a test
            // gets a failing run; other kinds get an empty config.
            auto step = connection.execute("INSERT INTO workflow_step (workflow_id, position, kind, label, config) "
                                           "VALUES (?1, 0, ?2, '', ?3)",
                id, *row.step_kind, std::string(*row.step_kind == "file.read" ? R"({"path":"无此文件.txt"})" : "{}"));
            EXPECT_TRUE(step) << step.error().to_string();
        }
        return id;
    }

    // Settings for a run that takes no real time: the delays are zero, the pause does nothing and
    // the clock stands still at now. The clock captures now by value because it is called after
    // this function has returned.
    RunContext context(std::int64_t now) const
    {
        return { .workflows_folder = dir / "workflows",
            .policy = { .base_ms = 0, .cap_ms = 0, .jitter = false },
            .pause = [](std::uint64_t) {},
            .clock = [now] { return now; },
            .executor = {} };
    }

    // One pass; answers what it wrote on standard error.
    std::string pass(std::int64_t now, bool first_pass = false)
    {
        StderrCapture capture;
        capture.start();
        workflow_scheduler_pass(connection, now, first_pass, context(now));
        return capture.stop();
    }

    // The runs of a workflow as "trigger/status", oldest first.
    std::vector<std::string> runs(std::int64_t workflow_id)
    {
        std::vector<std::string> found;
        auto statement
            = *connection.prepare("SELECT trigger, status FROM workflow_run WHERE workflow_id = ?1 ORDER BY id");
        (void)statement.bind(1, workflow_id);
        // The results are dereferenced without a check, so this helper relies on the query
        // succeeding and on both columns holding text.
        while (*statement.step())
            found.push_back(*statement.column_text(0) + "/" + *statement.column_text(1));
        return found;
    }

    std::string column(std::int64_t workflow_id, char const* name)
    {
        // A column name cannot be a bound parameter, so it is formatted into the SQL; pass only
        // literal column names. The row must exist and the column must not be null.
        return *connection.query_row(
            fmt::format("SELECT {} FROM workflow WHERE id = ?1", name),
            [](Statement& row) { return row.column_text(0); }, workflow_id);
    }

    ScopedEnv zone;
    // Opened in SetUp(), once the base fixture is ready.
    Connection connection;

private:
    // Gives each added workflow its own uid: flow:1, flow:2 and so on.
    int m_serial { 0 };
};

// Builds the expected value for runs(): times(2, "cron/succeeded") stands for exactly two runs,
// both with that trigger and status.
std::vector<std::string> times(std::size_t count, std::string const& run)
{
    return std::vector<std::string>(count, run);
}

} // namespace

// The fields are padded with zeros to a fixed width, so comparing keys as text also orders them by
// time. Seconds are dropped: 08:05:59 still belongs to 08:05. In std::tm the year counts from 1900
// and the month from 0, so 126 and 11 mean December 2026.
TEST(SchedulerKeys, MinuteAndDayKeys)
{
    std::tm local {};
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = 5;
    local.tm_hour = 8;
    local.tm_min = 5;
    local.tm_sec = 59;
    EXPECT_EQ(flow_minute_key(local), "2026-12-05T08:05");
    EXPECT_EQ(flow_day_key(local), "2026-12-05");
}

// Both passes, at 08:00:10 and 08:00:40, map to the key 2026-12-15T08:00, so the second finds it
// taken. The row has never fired and is two weeks old, yet the slot of the day before is not
// caught up next to the run that is on time.
TEST_F(Scheduler, OnTimeThenNothingWithinTheSameMinute)
{
    auto const id = add({ .cron = "0 8 * * *", .created_at = local_ms(2026, 12, 1, 0, 0) });
    EXPECT_EQ(pass(local_ms(2026, 12, 15, 8, 0, 10)), "");
    EXPECT_EQ(runs(id), times(1, "cron/succeeded"));
    EXPECT_EQ(column(id, "last_fired_key"), "2026-12-15T08:00");
    EXPECT_EQ(pass(local_ms(2026, 12, 15, 8, 0, 40)), "");
    EXPECT_EQ(runs(id).size(), 1u);
}

TEST_F(Scheduler, CatchUpRunsOnlyTheLatestMissedMinuteInsideTheWindow)
{
    auto const now = local_ms(2026, 12, 15, 9, 30);
    struct Case {
        char const* name;
        std::string cron;
        std::int64_t created_at;
        std::string last_fired_key;
        std::optional<std::string> stored; // the key of the catch-up run, none for no run
    };
    Case const cases[] = {
        { "closed 07:00-09:30", "0 8 * * *", local_ms(2026, 12, 1, 0, 0), "2026-12-14T08:00", "2026-12-15T08:00" },
        { "several missed, latest only", "*/20 * * * *", local_ms(2026, 12, 1, 0, 0), "2026-12-15T07:00",
            "2026-12-15T09:20" },
        { "last match older than 48 h", "0 8 12 12 *", local_ms(2026, 12, 1, 0, 0), "", std::nullopt },
        { "last match 47.5 h ago", "0 10 13 12 *", local_ms(2026, 12, 1, 0, 0), "", "2026-12-13T10:00" },
        { "created after the missed minute", "0 8 * * *", local_ms(2026, 12, 15, 8, 0, 30), "", std::nullopt },
        { "already fired that minute", "0 8 * * *", local_ms(2026, 12, 1, 0, 0), "2026-12-15T08:00", std::nullopt },
        { "creation time out of range", "0 8 * * *", std::numeric_limits<std::int64_t>::max(), "", "2026-12-15T08:00" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const id = add({ .cron = c.cron, .created_at = c.created_at, .last_fired_key = c.last_fired_key });
        EXPECT_EQ(pass(now), "");
        if (c.stored) {
            EXPECT_EQ(runs(id), times(1, "catchup/succeeded"));
            EXPECT_EQ(column(id, "last_fired_key"), *c.stored);
        } else {
            EXPECT_TRUE(runs(id).empty());
            EXPECT_EQ(column(id, "last_fired_key"), c.last_fired_key);
        }
        // The next pass finds nothing more to catch up.
        EXPECT_EQ(pass(now + 30'000), "");
        EXPECT_EQ(runs(id).size(), c.stored ? 1u : 0u);
        // Takes the row out of the passes of the following cases, which share the database.
        ASSERT_TRUE(connection.execute("UPDATE workflow SET enabled = 0 WHERE id = ?1", id));
    }
}

// The creation time holds back catch-up runs only. The same row, created at 08:00:30, gets no run
// when the minute is already past, but a pass at 08:00:50 is still within the minute and fires it.
TEST_F(Scheduler, CreatedInsideTheMinuteStillRunsOnTime)
{
    auto const id = add({ .cron = "0 8 * * *", .created_at = local_ms(2026, 12, 15, 8, 0, 30) });
    EXPECT_EQ(pass(local_ms(2026, 12, 15, 8, 0, 50)), "");
    EXPECT_EQ(runs(id), times(1, "cron/succeeded"));
}

// The stored day is compared with today's. It starts empty, so the first pass fires even on the
// day the workflow was created, and a late pass at 07:12 makes up for a midnight that no pass saw.
TEST_F(Scheduler, DateChangeRunsOnceForEachNewDate)
{
    auto const id = add({ .trigger_kind = "date_change", .created_at = local_ms(2026, 12, 15, 10, 0) });
    EXPECT_EQ(pass(local_ms(2026, 12, 15, 10, 0, 30)), "");
    EXPECT_EQ(runs(id), times(1, "date_change/succeeded"));
    EXPECT_EQ(column(id, "last_fired_day"), "2026-12-15");
    pass(local_ms(2026, 12, 15, 23, 59, 50));
    EXPECT_EQ(runs(id).size(), 1u);
    // The computer slept over midnight: the first pass that sees the new date runs it.
    pass(local_ms(2026, 12, 16, 7, 12));
    pass(local_ms(2026, 12, 16, 7, 12, 30));
    EXPECT_EQ(runs(id), times(2, "date_change/succeeded"));
    EXPECT_EQ(column(id, "last_fired_day"), "2026-12-16");
}

// The two modes claim different keys. The daily row claims the day, so the start at 14:00 adds
// nothing. The every_launch row claims the minute, so 09:00:05 and 09:00:45 share one run and
// 14:00 gets its own.
TEST_F(Scheduler, LaunchOncePerDayAndEveryLaunch)
{
    auto const daily = add({ .trigger_kind = "launch", .created_at = local_ms(2026, 12, 1, 0, 0) });
    auto const every
        = add({ .trigger_kind = "launch", .launch_mode = "every_launch", .created_at = local_ms(2026, 12, 1, 0, 0) });
    // Only a first pass considers launch triggers.
    pass(local_ms(2026, 12, 15, 9, 0), false);
    EXPECT_TRUE(runs(daily).empty());
    EXPECT_TRUE(runs(every).empty());

    pass(local_ms(2026, 12, 15, 9, 0, 5), true);
    EXPECT_EQ(column(daily, "last_fired_day"), "2026-12-15");
    EXPECT_EQ(column(every, "last_fired_key"), "2026-12-15T09:00");
    pass(local_ms(2026, 12, 15, 9, 0, 45), true); // a second start within the same minute
    EXPECT_EQ(runs(daily), times(1, "launch/succeeded"));
    EXPECT_EQ(runs(every), times(1, "launch/succeeded"));

    pass(local_ms(2026, 12, 15, 14, 0), true); // a later start the same day
    EXPECT_EQ(runs(daily).size(), 1u);
    EXPECT_EQ(runs(every).size(), 2u);
    pass(local_ms(2026, 12, 16, 8, 0), true); // the first start of the next day
    EXPECT_EQ(runs(daily).size(), 2u);
    EXPECT_EQ(runs(every).size(), 3u);
}

TEST_F(Scheduler, RowsThatNeverFire)
{
    auto const created = local_ms(2026, 12, 1, 0, 0);
    // Each row has one reason not to fire. Where the cron text is "* * * * *" it would match in
    // every pass, so only the flag or the trigger kind can hold it back. Kinds are matched
    // exactly: a capital letter or a leading space makes them unknown.
    std::int64_t const ids[] = {
        add({ .cron = "0 25 * * *", .created_at = created }), // does not parse: silent
        add({ .cron = "   ", .created_at = created }),
        add({ .cron = "* * * * *", .created_at = created, .enabled = false }),
        add({ .cron = "* * * * *", .created_at = created, .deleted = true }),
        add({ .trigger_kind = "launch", .created_at = created, .enabled = false }),
        add({ .trigger_kind = "date_change", .created_at = created, .deleted = true }),
        // A manual workflow that kept its cron text, and kinds the scheduler does not know.
        add({ .trigger_kind = "manual", .cron = "* * * * *", .created_at = created }),
        add({ .trigger_kind = "Schedule", .cron = "* * * * *", .created_at = created }),
        add({ .trigger_kind = " schedule", .cron = "* * * * *", .created_at = created }),
        add({ .trigger_kind = "hourly", .cron = "* * * * *", .created_at = created }),
    };
    // The pass for minute 0 is a first pass, so that the disabled launch row is put to the test as
    // well.
    for (int minute = 0; minute < 3; ++minute)
        EXPECT_EQ(pass(local_ms(2026, 12, 15, 8, minute, 10), minute == 0), "");
    for (auto id : ids) {
        EXPECT_TRUE(runs(id).empty()) << id;
        EXPECT_EQ(column(id, "last_fired_key"), "") << id;
        EXPECT_EQ(column(id, "last_fired_day"), "") << id;
    }
}

// The claim is stored whether or not the run succeeds, so a failure is reported once and not
// repeated every pass. One failing workflow does not keep the later ones in the same pass from
// running.
TEST_F(Scheduler, FailedRunsAreReportedAndKeepTheirClaim)
{
    auto const created = local_ms(2026, 12, 1, 0, 0);
    auto const failing = add({ .cron = "0 8 * * *", .created_at = created, .step_kind = "file.read" });
    auto const empty = add({ .trigger_kind = "date_change", .created_at = created, .step_kind = std::nullopt });
    auto const fine = add({ .trigger_kind = "date_change", .created_at = created });
    auto const now = local_ms(2026, 12, 15, 8, 0, 10);
    auto const lines = pass(now);
    auto const run = *connection.query_row(
        "SELECT id FROM workflow_run WHERE workflow_id = ?1", [](Statement& row) { return row.column_int64(0); },
        failing);
    // The expected message is taken from the stored step, so the test does not depend on the exact
    // wording of the file error.
    auto const error = *connection.query_row(
        "SELECT error FROM workflow_run_step WHERE run_id = ?1", [](Statement& row) { return row.column_text(0); },
        run);
    // Lines appear in the order the workflows were added. The workflow without steps is reported
    // with run -1 and step 0, as it has no real run or step to name.
    EXPECT_EQ(lines,
        fmt::format(
            "[workflow] 定时触发失败（工作流 {}，run {}，第 1 步）：{}\n"
            "[workflow] 定时触发失败（工作流 {}，run -1，第 0 步）：这条工作流没有步骤，跑起来什么也不会发生。\n",
            failing, run, error, empty));
    EXPECT_EQ(runs(failing), times(1, "cron/failed"));
    EXPECT_EQ(runs(fine), times(1, "date_change/succeeded"));
    // Neither is tried again for the same minute or day.
    EXPECT_EQ(pass(now + 20'000), "");
    EXPECT_EQ(runs(failing).size(), 1u);
    EXPECT_EQ(column(empty, "last_fired_day"), "2026-12-15");
}

// The healthy row is added first, so a pass that read and ran rows one by one would have started
// it before reaching the bad one. Neither a run nor a claimed day shows that the whole list is
// read before anything is claimed.
TEST_F(Scheduler, AnUnreadableRowEndsThePassBeforeAnyRun)
{
    auto const fine = add({ .trigger_kind = "date_change", .created_at = local_ms(2026, 12, 1, 0, 0) });
    auto const broken = add({ .cron = "0 8 * * *", .created_at = 0 });
    // SQLite accepts text where a number is expected, which makes the row impossible to read as an
    // integer time.
    ASSERT_TRUE(connection.execute("UPDATE workflow SET created_at = 'gestern' WHERE id = ?1", broken));
    auto const lines = pass(local_ms(2026, 12, 15, 8, 0, 10));
    EXPECT_TRUE(lines.starts_with("[workflow] 调度一轮失败：")) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    EXPECT_TRUE(runs(fine).empty());
    EXPECT_EQ(column(fine, "last_fired_day"), "");
}

TEST_F(Scheduler, DaylightSavingDaysRunAtMostOnce)
{
    // 30 2 * * * in Berlin: on 2026-03-29 02:00 CET jumps to 03:00 CEST (01:00 UTC); on 2026-10-25 03:00 CEST
    // falls back to 02:00 CET (01:00 UTC), so 02:30 happens twice.
    struct Case {
        char const* name;
        std::int64_t first_utc_seconds; // local midnight before the change
        std::size_t expected_runs;
    };
    Case const cases[] = {
        { "spring forward", 1'774'738'800, 0 }, // 2026-03-28 23:00 UTC = 2026-03-29 00:00 CET
        { "fall back", 1'792'879'200, 1 }, // 2026-10-24 22:00 UTC = 2026-10-25 00:00 CEST
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const start = c.first_utc_seconds * 1000;
        // Creating the row at the start of the day keeps the 02:30 slot of the day before out of
        // the catch-up window; otherwise the first pass would run it and spoil the count.
        auto const id = add({ .cron = "30 2 * * *", .created_at = start });
        // Every 30 s from midnight to 06:00 local.
        for (std::int64_t at = start; at < start + 6 * 3'600'000; at += 30'000)
            EXPECT_EQ(pass(at), "");
        // In spring no local 02:30 exists, so nothing matches. In autumn it comes 2.5 and again
        // 3.5 hours after the start, but both have the key 2026-10-25T02:30, so the second is
        // already claimed.
        EXPECT_EQ(runs(id).size(), c.expected_runs);
        ASSERT_TRUE(connection.execute("UPDATE workflow SET enabled = 0 WHERE id = ?1", id));
    }
}

// Two threads with a connection each play the two processes. Their times, 08:00:10 and 08:00:25,
// give the same key, so whichever claims it first runs the workflow and the other must do nothing.
TEST_F(Scheduler, TwoProcessesInOneMinuteStartOneRun)
{
    auto const id = add({ .cron = "0 8 * * *", .created_at = local_ms(2026, 12, 1, 0, 0) });
    auto const now = local_ms(2026, 12, 15, 8, 0, 10);
    auto other = raw();
    std::thread first([&] { workflow_scheduler_pass(connection, now, false, context(now)); });
    std::thread second([&] { workflow_scheduler_pass(other, now + 15'000, false, context(now + 15'000)); });
    first.join();
    second.join();
    // Read only after both joins, because the first thread uses the same connection.
    EXPECT_EQ(runs(id), times(1, "cron/succeeded"));
}

// A pass lists what is due first and claims each occurrence later, after the runs before it. A process that sat in
// a slow run meanwhile must not claim an occurrence older than one another process already fired: that would run
// the slot twice and set the key back, so the newer slot ran twice as well.
TEST_F(Scheduler, AClaimNeverGoesBackToAnOlderSlot)
{
    auto const id = add({ .cron = "0,1 8 * * *", .created_at = local_ms(2026, 12, 1, 0, 0) });
    auto const at_eight = local_ms(2026, 12, 15, 8, 0, 10);
    auto const slow = raw();
    // Lists without claiming, which freezes the slow process between the two steps that a pass
    // normally does in one go.
    auto const listed = due_workflow_triggers(slow, at_eight, false);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().key, "2026-12-15T08:00");

    // Another process fires both slots while the slow one is busy.
    EXPECT_EQ(pass(at_eight), "");
    EXPECT_EQ(pass(local_ms(2026, 12, 15, 8, 1, 10)), "");
    EXPECT_EQ(runs(id), times(2, "cron/succeeded"));

    // The stored key is 08:01 by now, so the older 08:00 is refused. The call itself succeeds; the
    // false inside the result means that the slot was not won.
    auto const claimed = claim_fired_key(slow, id, listed->front().key);
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(*claimed);
    EXPECT_EQ(column(id, "last_fired_key"), "2026-12-15T08:01");
    // Had the key been set back to 08:00, this pass would see 08:01 as not yet fired and start a
    // third run.
    EXPECT_EQ(pass(local_ms(2026, 12, 15, 8, 1, 40)), "");
    EXPECT_EQ(runs(id), times(2, "cron/succeeded"));
    // A newer slot is still claimed once.
    EXPECT_TRUE(claim_fired_key(slow, id, "2026-12-15T08:02").value_or(false));
    // The fallback is the opposite of the expected value, so a database error fails the check
    // instead of passing for a refusal.
    EXPECT_FALSE(claim_fired_key(slow, id, "2026-12-15T08:02").value_or(true));
}

// A round opens the database and then runs a pass. If the first one cannot open it, the chance for
// launch triggers is gone: they are skipped, not put off to the next round.
TEST_F(Scheduler, FirstPassWithoutADatabaseSkipsLaunchTriggersForThisProcess)
{
    auto const id = add({ .trigger_kind = "launch", .created_at = local_ms(2026, 12, 1, 0, 0) });
    auto const now = local_ms(2026, 12, 15, 9, 0);
    // A folder where the database file should be: it cannot be opened.
    auto const blocked = dir / "blocked.db";
    fs::create_directories(blocked);
    DbHandle missing(blocked.string());
    StderrCapture capture;
    capture.start();
    workflow_scheduler_round(missing, now, true, context(now));
    auto const lines = capture.stop();
    EXPECT_TRUE(lines.starts_with("[workflow] 打不开数据库，跳过这一轮：")) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    // The next pass of the same thread is no longer the first.
    capture.start();
    workflow_scheduler_round(*handle, now + 30'000, false, context(now + 30'000));
    EXPECT_EQ(capture.stop(), "");
    // The row is enabled and has not fired today, so only the first-pass flag being false keeps it
    // from running.
    EXPECT_TRUE(runs(id).empty());
}

TEST_F(Scheduler, TheApplicationServiceRunsALaunchWorkflowInItsFirstPass)
{
    auto const folder = dir / "workflows";
    auto const now = local_ms(2026, 12, 15, 9, 0);
    auto feature = workflow_feature({ .clock = [now] { return now; },
        .pause = {},
        .folder = [folder]() -> std::optional<fs::path> { return folder; } });
    // Must hold before element 0 is used, so it ends the test on failure.
    ASSERT_EQ(feature.background_services.size(), 1u);
    auto const& service = feature.background_services[0];
    EXPECT_EQ(service.name, "workflow-scheduler");
    EXPECT_TRUE(service.normal_mode_only);
    ASSERT_TRUE(feature.on_exit);

    // Added without a step, because add() writes only fixed configs and this test needs its own
    // path and content.
    auto const id = add({ .trigger_kind = "launch", .created_at = local_ms(2026, 12, 1, 0, 0), .step_kind = {} });
    ASSERT_TRUE(connection.execute("INSERT INTO workflow_step (workflow_id, position, kind, label, config) VALUES "
                                   "(?1, 0, 'file.write', '', ?2)",
        id, std::string(R"({"content":"启动了 {{date}}","path":"日志/启动.txt"})")));

    // The workflow and its step have to be stored before the service starts, since only its first
    // pass considers launch triggers.
    service.start(app, handle);
    // The service works in the background, so the test polls until a run exists and has left the
    // running state; waiting for the row alone could stop too early.
    ASSERT_TRUE(Testing::eventually([&] { return !runs(id).empty() && runs(id).back() != "launch/running"; }));
    feature.on_exit(app);
    feature.on_exit(app); // the exit hook comes twice on a normal quit
    EXPECT_EQ(runs(id), times(1, "launch/succeeded"));
    // The date placeholder is filled from the feature's fixed clock, and the relative path is
    // resolved against the workflows folder.
    EXPECT_EQ(read_text(folder / "日志" / "启动.txt"), "启动了 2026-12-15");
}
