/*
 * Tests how device samples are stored, summed up by hour, read back and collected in the
 * background. The storage tests write rows directly and then run one store pass or the
 * recent-samples command on them. The thread tests put a sampler over a ProcFixture and replace
 * the clock or the sleep through SamplerOptions, so passes follow each other within milliseconds.
 * Since those passes run on another thread, the tests poll for their effects up to a deadline
 * before they check anything.
 */
#include "app/CommandModules.h"
#include "metrics/Commands.h"
#include "metrics/MetricsStore.h"
#include "metrics/ProcFixture.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/CommandFixture.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class Metrics : public CommandFixture {
protected:
    // The unary plus turns the captureless lambda into a plain function pointer.
    Metrics()
        : CommandFixture({ +[](CommandRegistry& registry) { register_metrics_commands(registry); } })
    {
    }

    // Columns that are not named here stay NULL, and an empty optional stores NULL as well. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    void insert_sample(std::int64_t ts, std::optional<double> load1 = 1.0, std::optional<std::int64_t> mem_used = 100)
    {
        ASSERT_TRUE(
            raw().execute("INSERT INTO metric_sample (ts, load1, mem_used) VALUES (?1, ?2, ?3)", ts, load1, mem_used));
    }
};

// Linux lists each thread of the process as a folder under /proc/self/task, with its name in comm.
// The kernel keeps at most 15 characters of a name, and "metric-sampler" has 14, so it can be
// compared whole. A thread that ends during the walk may yield an empty name.
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

} // namespace

TEST_F(Metrics, PassStoresCutsAndRecomputesOnlyCompleteHours)
{
    // This is 1234 seconds into hour 500000. Going back seven days, or 168 hours, puts the cut-off
    // 1234 seconds into hour 499832, so old_hour is 499830 and the cut falls inside an hour rather
    // than on its edge.
    std::int64_t const now = 1'800'001'234;
    auto cut_off = now - METRIC_SAMPLE_KEEP_SECONDS;
    auto old_hour = cut_off / 3600 - 2;
    // An old hour with its row from the time it was complete, and samples the cut will remove.
    insert_sample(old_hour * 3600 + 10, 7.0);
    ASSERT_TRUE(raw().execute("INSERT INTO metric_hour (hour, n, load1_avg) VALUES (?1, 30, 5.5)", old_hour));
    // The hour holding the cut-off began before it: some of its samples are gone already, so it is left alone.
    auto straddling = cut_off / 3600;
    ASSERT_GT(cut_off, straddling * 3600);
    // This pair fixes the boundary: the cut removes ts < cut_off, not ts <= cut_off.
    insert_sample(cut_off, 2.0); // exactly seven days old: stays
    insert_sample(cut_off - 1, 4.0); // one second older: cut
    // Recomputing this hour from its leftover samples would replace n = 60 with a count of one or
    // two, and the earlier average would be lost.
    ASSERT_TRUE(raw().execute("INSERT INTO metric_hour (hour, n, load1_avg) VALUES (?1, 60, 3.0)", straddling));
    // A recent hour with a stale row is recomputed from its samples.
    auto recent = now / 3600 - 1;
    insert_sample(recent * 3600 + 5, 1.0, 100);
    insert_sample(recent * 3600 + 65, 3.0, 301);
    // 99 matches no real count, so finding 2 afterwards proves that the row was replaced from the
    // two samples above.
    ASSERT_TRUE(raw().execute("INSERT INTO metric_hour (hour, n) VALUES (?1, 99)", recent));

    // Disk, thermal, uptime and network figures are left unset on purpose: the checks below expect
    // them as NULL, both in the sample and in its hour.
    DeviceStatus status;
    status.load1 = 0.25;
    status.mem_used = 50;
    status.battery_pct = 40;
    status.battery_state = "charging";
    status.os = "linux";
    ASSERT_TRUE(store_metric_sample(raw(), now, status));

    EXPECT_EQ(scalar("SELECT count(*) FROM metric_sample WHERE ts < " + std::to_string(cut_off)), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM metric_sample WHERE ts = " + std::to_string(cut_off)), 1);
    // The sample of this hour is gone by now, but its summary must outlive it with the old count.
    EXPECT_EQ(scalar("SELECT n FROM metric_hour WHERE hour = " + std::to_string(old_hour)), 30);
    EXPECT_EQ(scalar("SELECT n FROM metric_hour WHERE hour = " + std::to_string(straddling)), 60);
    EXPECT_EQ(scalar("SELECT n FROM metric_hour WHERE hour = " + std::to_string(recent)), 2);
    // The mean of 100 and 301 is 200.5, and 200 is expected: the half is dropped.
    EXPECT_EQ(scalar("SELECT mem_used_avg FROM metric_hour WHERE hour = " + std::to_string(recent)), 200);
    EXPECT_EQ(scalar("SELECT mem_used_max FROM metric_hour WHERE hour = " + std::to_string(recent)), 301);
    // The value is scaled by 100 and cast because scalar() is compared with whole numbers here:
    // 3.0 becomes 300.
    EXPECT_EQ(
        scalar("SELECT CAST(load1_max * 100 AS INTEGER) FROM metric_hour WHERE hour = " + std::to_string(recent)), 300);
    // The new sample's hour: its figures, NULL kept apart from 0.
    auto hour = now / 3600;
    EXPECT_EQ(scalar("SELECT n FROM metric_hour WHERE hour = " + std::to_string(hour)), 1);
    EXPECT_EQ(scalar("SELECT battery_min FROM metric_hour WHERE hour = " + std::to_string(hour)), 40);
    EXPECT_EQ(scalar("SELECT disk_used_min IS NULL AND thermal_max IS NULL FROM metric_hour WHERE hour = "
                  + std::to_string(hour)),
        1);
    EXPECT_EQ(scalar("SELECT count(*) FROM metric_sample WHERE ts = " + std::to_string(now)
                  + " AND battery_state = 'charging' AND uptime IS NULL AND net_rx IS NULL"),
        1);
    // An hour without samples has no row.
    EXPECT_EQ(scalar("SELECT count(*) FROM metric_hour WHERE hour = " + std::to_string(hour - 2)), 0);
}

TEST_F(Metrics, RecentSamplesLimitAndOrder)
{
    EXPECT_EQ(call("metrics_recent"), Json::array());
    {
        // The connection is kept in a variable because a transaction belongs to one connection:
        // BEGIN, the inserts and COMMIT must share it. As 7 and 1500 have no common factor, (i *
        // 7) % 1500 takes each value from 0 to 1499 once, so the times are distinct and the newest
        // is 1'000'000 + 60 * 1499. 1500 rows also exceed the cap of 1440, which makes the cap
        // visible.
        auto connection = raw();
        ASSERT_TRUE(connection.execute_batch("BEGIN"));
        // Inserted out of order: the answer is ordered by time, not by row id.
        for (int i = 0; i < 1500; ++i)
            ASSERT_TRUE(
                connection.execute("INSERT INTO metric_sample (ts) VALUES (?1)", 1'000'000 + 60 * ((i * 7) % 1500)));
        ASSERT_TRUE(connection.execute_batch("COMMIT"));
    }
    struct Case {
        Json arguments;
        std::size_t count;
    };
    // A missing or null limit means 60, and a whole number is brought into the range 1 to 1440: 0
    // becomes 1 and 100000 becomes 1440.
    Case const cases[] = {
        { Json::object(), 60 },
        { { { "limit", nullptr } }, 60 },
        { { { "limit", 0 } }, 1 },
        { { { "limit", 5 } }, 5 },
        { { { "limit", 1440 } }, 1440 },
        { { { "limit", 100000 } }, 1440 },
    };
    for (auto const& c : cases) {
        auto answer = call("metrics_recent", c.arguments);
        // Must hold before back() is used, which needs a non-empty array.
        ASSERT_EQ(answer.size(), c.count) << c.arguments.dump();
        // Oldest first, ending with the newest sample.
        EXPECT_EQ(answer.back()["ts"], 1'000'000 + 60 * 1499);
        for (std::size_t i = 1; i < answer.size(); ++i)
            EXPECT_LT(answer[i - 1]["ts"].get<std::int64_t>(), answer[i]["ts"].get<std::int64_t>());
    }
    // Unlike 0 or a number that is too large, a negative or fractional limit is refused rather
    // than adjusted, and the message has to name the argument.
    EXPECT_NE(refusal("metrics_recent", { { "limit", -1 } }).find("limit"), std::string::npos);
    EXPECT_NE(refusal("metrics_recent", { { "limit", 1.5 } }).find("limit"), std::string::npos);
}

TEST_F(Metrics, SampleKeysAndNullsOfOlderRows)
{
    // A row as written before the six later columns existed.
    ASSERT_TRUE(
        raw().execute("INSERT INTO metric_sample (ts, uptime, load1, cores, mem_used, mem_total, disk_used, "
                      "disk_total, battery_pct, battery_state) VALUES (5, 100, 2, 8, 1, 2, 3, 4, 50, 'charged')"));
    auto answer = call("metrics_recent");
    ASSERT_EQ(answer.size(), 1u);
    // Comparing the dumped text fixes the order and spelling of the keys as well as the values.
    // The load goes in as the integer 2 and must come out as 2.0, and missing figures appear as
    // null instead of being left out.
    EXPECT_EQ(answer[0].dump(),
        R"({"ts":5,"uptime":100,"load1":2.0,"cores":8,"memUsed":1,"memTotal":2,"diskUsed":3,"diskTotal":4,)"
        R"("batteryPct":50,"batteryState":"charged","swapTotal":null,"swapUsed":null,"memPressure":null,)"
        R"("thermal":null,"netRx":null,"netTx":null})");
}

TEST(MetricsCommands, WithoutDatabaseStatusStillAnswers)
{
    App app;
    app.manage(std::make_shared<MailState>());
    CommandRegistry registry;
    register_metrics_commands(registry);
    TestBridge bridge(app, registry);
    auto recent = bridge.call("metrics_recent");
    ASSERT_FALSE(recent);
    EXPECT_EQ(recent.error(), "数据库尚未初始化");
    // This reads the machine the test runs on, so only the number of keys and the system name can
    // be checked.
    auto status = bridge.call("device_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->size(), 19u);
    EXPECT_EQ((*status)["os"], "linux");
}

TEST_F(Metrics, SamplerThreadStoresEveryPass)
{
    ProcFixture fixture;
    auto clock = std::make_shared<std::atomic<std::int64_t>>(2'000'000'000);
    SamplerOptions options;
    // fetch_add returns the value before the addition, so the readings are 2'000'000'000, then 60
    // more, and so on. The lambda holds its own share of the counter, which therefore lives as
    // long as any copy of the options.
    options.clock_seconds = [clock] { return clock->fetch_add(60); };
    options.sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    auto sampler = std::make_shared<DeviceSampler>(DeviceMetricsOptions { .root = fixture.root() });
    auto feature = metrics_feature(MetricsServices { .sampler = sampler }, options);
    ASSERT_EQ(feature.background_services.size(), 1u);
    auto const& service = feature.background_services[0];
    EXPECT_EQ(service.name, "metric-sampler");
    // After the credential line, in the site-probe mode too.
    EXPECT_FALSE(service.before_credential_line);
    EXPECT_FALSE(service.normal_mode_only);
    service.start(app, handle);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends as soon as three rows exist. The deadline only keeps a broken sampler from hanging the
    // test; the check after the loop decides the result.
    while (scalar("SELECT count(*) FROM metric_sample") < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(scalar("SELECT count(*) FROM metric_sample"), 3);
    EXPECT_EQ(scalar("SELECT min(ts) FROM metric_sample"), 2'000'000'000);
    // Each clock reading is a multiple of 60 after the first, so a remainder would mean that a
    // stored time did not come from the injected clock.
    EXPECT_EQ(scalar("SELECT count(*) FROM metric_sample WHERE (ts - 2000000000) % 60 != 0"), 0);
    // The second pass onwards has a CPU share to compare against, but the fixture's ticks never move; the other
    // figures are the fixture's.
    EXPECT_EQ(scalar("SELECT count(*) = sum(mem_total = 16000000 * 1024 AND cores = 2) FROM metric_sample"), 1);
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "metric-sampler"), names.end());
}

TEST(MetricsSampler, UnwritableDatabaseLogsEveryPassAndGoesOn)
{
    TempDir dir;
    auto path = dir / "quillstrand.db";
    // The tables must exist before the read-only handle is opened, since a migration could not
    // write through it.
    ASSERT_TRUE(migrate_db(DbHandle(path.string())));
    // A read-only database, whoever runs the test (file permissions do not stop root).
    auto handle = std::make_shared<DbHandle>("file:" + path.string() + "?mode=ro");
    ProcFixture fixture;
    auto passes = std::make_shared<std::atomic<int>>(0);
    SamplerOptions options;
    // Counts the sleeps. Three of them with three log lines requires that a failing pass logs
    // before it sleeps and that the loop survives the failure.
    options.sleep = [passes] {
        ++*passes;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    StderrCapture capture;
    // Capturing starts before the sampler does, so the message of the first pass is not missed.
    capture.start();
    start_metrics_sampler(
        handle, std::make_shared<DeviceSampler>(DeviceMetricsOptions { .root = fixture.root() }), options);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (*passes < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto log = capture.stop();
    ASSERT_GE(*passes, 3);
    std::size_t lines = 0;
    // Each search starts one byte after the previous match, so every occurrence counts once. The
    // loop condition ends the search at npos before at is incremented again.
    for (std::size_t at = 0; (at = log.find("[metrics] 采样失败：", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_GE(lines, 3u) << log;
    // Shows that the passes failed on the write itself and not, for example, on reading the
    // fixture.
    EXPECT_NE(log.find("readonly"), std::string::npos) << log;
}

// The sampler starts right after the credential line, before every other service of setup's second group, and in
// the site-probe mode as well.
TEST(MetricsSampler, FirstServiceAfterTheCredentialLine)
{
    // Collects names in the order in which the features and their services are listed, so the
    // positions checked below depend on that order.
    std::vector<std::string> after_credential_line;
    for (auto const& feature : application_features()) {
        for (auto const& service : feature.background_services) {
            if (!service.before_credential_line)
                after_credential_line.push_back(service.name);
        }
    }
    // Guards front() and count - 2, which would wrap around if fewer than two names were found.
    ASSERT_GE(after_credential_line.size(), 3u);
    EXPECT_EQ(after_credential_line.front(), "metric-sampler");
    // The cloud sync loops start last, after the workflow scheduler.
    auto count = after_credential_line.size();
    EXPECT_EQ(after_credential_line[count - 2], "sync-pull");
    EXPECT_EQ(after_credential_line[count - 1], "sync-push");
}
