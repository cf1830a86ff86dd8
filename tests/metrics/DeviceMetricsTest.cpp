/*
 * Checks the figures DeviceSampler reads from a proc and sys tree, and the JSON made from them.
 * Most tests build a small tree with ProcFixture, change some of its files and compare the sample
 * with figures worked out by hand. The rule under test is that a figure that cannot be read
 * becomes empty while unrelated figures keep their values. A sampler remembers its last CPU
 * reading and its core count, so the tests of those two keep one sampler across calls, while
 * sample_of uses a new one each time.
 */
#include "metrics/DeviceMetrics.h"
#include "metrics/ProcFixture.h"

#include <functional>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// The sampler lives for one call only, so a status from here never has a CPU share.
DeviceStatus sample_of(ProcFixture const& fixture)
{
    DeviceSampler sampler({ .root = fixture.root() });
    return sampler.sample();
}

} // namespace

TEST(DeviceMetrics, FixtureTreeGivesEveryFigure)
{
    ProcFixture fixture;
    auto status = sample_of(fixture);
    EXPECT_EQ(status.load1, 0.52);
    EXPECT_EQ(status.cpu, std::nullopt); // the first measurement has nothing to compare with
    EXPECT_EQ(status.threads, 4u);
    EXPECT_EQ(status.cores, 2u);
    // The kernel's meminfo counts in units of 1024 bytes, while the status holds bytes.
    EXPECT_EQ(status.mem_total, 16000000ull * 1024);
    EXPECT_EQ(status.mem_used, 10000000ull * 1024);
    EXPECT_EQ(status.swap_total, 2000000ull * 1024);
    EXPECT_EQ(status.swap_used, 500000ull * 1024);
    EXPECT_EQ(status.uptime_secs, 12345u);
    EXPECT_EQ(status.mem_pressure, 0);
    EXPECT_EQ(status.thermal, 0);
    EXPECT_EQ(status.net_rx, 1000000u);
    EXPECT_EQ(status.net_tx, 200000u);
    EXPECT_EQ(status.battery_pct, 87);
    EXPECT_EQ(status.battery_state, "discharging");
    // The disk figures do not come from a fixture file, as they are present even for an empty
    // root, so only their relation can be checked.
    ASSERT_TRUE(status.disk_total && status.disk_used);
    EXPECT_LE(*status.disk_used, *status.disk_total);
    EXPECT_EQ(status.os, "linux");
    auto json = device_status_json(status);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    // Comparing vectors makes the order of the keys part of the check, not just their presence.
    EXPECT_EQ(keys,
        (std::vector<std::string> { "load1", "cpu", "cores", "threads", "memTotal", "memUsed", "diskTotal", "diskUsed",
            "swapTotal", "swapUsed", "memPressure", "thermal", "netRx", "netTx", "batteryPct", "batteryState",
            "uptimeSecs", "os", "arch" }));
    // Position 1 is right after the opening brace: load1 comes first, and 0.52 is written without
    // extra digits.
    EXPECT_EQ(json.dump().find("\"load1\":0.52"), 1u);
}

// Each case spoils or changes one part of the tree; only the figures it touches change.
TEST(DeviceMetrics, EachFigureFailsAlone)
{
    // One row of the table: arrange edits a new fixture before the sample is taken, and check
    // looks at the figures that edit should affect.
    struct Case {
        char const* name;
        std::function<void(ProcFixture&)> arrange;
        std::function<void(DeviceStatus const&)> check;
    };
    // Charge and state stand or fall together: losing the status file also empties a readable
    // capacity.
    auto battery_null = [](DeviceStatus const& s) {
        EXPECT_EQ(s.battery_pct, std::nullopt);
        EXPECT_EQ(s.battery_state, std::nullopt);
    };
    // The two swap figures are also given as a pair or not at all.
    auto swap_null = [](DeviceStatus const& s) {
        EXPECT_EQ(s.swap_total, std::nullopt);
        EXPECT_EQ(s.swap_used, std::nullopt);
    };
    // Received and sent bytes share one fate too: a bad column in either direction empties both.
    auto net_null = [](DeviceStatus const& s) {
        EXPECT_EQ(s.net_rx, std::nullopt);
        EXPECT_EQ(s.net_tx, std::nullopt);
    };
    // Returns an arrange step that varies only avg10. It captures the bare pointer, so the text
    // must outlive the returned function; the string literals in the table do.
    auto pressure = [](char const* avg10) {
        return [avg10](ProcFixture& f) {
            f.put("proc/pressure/memory", std::string("some avg10=") + avg10 + " avg60=1.00 avg300=0.50 total=9\n");
        };
    };
    // Changes only the temperature of zone 0, so the trip points of the fixture decide the level:
    // 90000 gives 1 and 105000 gives 3.
    auto zone_temp = [](char const* temp) {
        return [temp](ProcFixture& f) { f.put("sys/class/thermal/thermal_zone0/temp", temp); };
    };
    // The two header lines that precede the interface rows in /proc/net/dev. Rows below capture
    // this string by reference, so it has to be declared before the table and live as long as it.
    std::string const dev_head = "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n";
    // Limits are tested from both sides: a pressure of 9.99 gives level 0, 10.00 and 39.99 give 1,
    // and 40.00 gives 2. The online list 0-3,6,8-9 counts 4 + 1 + 2 = 7 threads, while the
    // reversed range 3-1 makes the whole figure empty.
    Case const cases[] = {
        { "no battery", [](ProcFixture& f) { f.remove("sys/class/power_supply/BAT0"); }, battery_null },
        { "capacity without status", [](ProcFixture& f) { f.remove("sys/class/power_supply/BAT0/status"); },
            battery_null },
        { "capacity 101", [](ProcFixture& f) { f.put("sys/class/power_supply/BAT0/capacity", "101\n"); },
            battery_null },
        { "capacity garbage", [](ProcFixture& f) { f.put("sys/class/power_supply/BAT0/capacity", "full\n"); },
            battery_null },
        { "full battery", [](ProcFixture& f) { f.put("sys/class/power_supply/BAT0/status", "Full\n"); },
            [](DeviceStatus const& s) { EXPECT_EQ(s.battery_state, "charged"); } },
        { "not charging", [](ProcFixture& f) { f.put("sys/class/power_supply/BAT0/status", "Not charging\n"); },
            [](DeviceStatus const& s) { EXPECT_EQ(s.battery_state, "AC attached"); } },
        { "unknown status", [](ProcFixture& f) { f.put("sys/class/power_supply/BAT0/status", "Unknown\n"); },
            [](DeviceStatus const& s) { EXPECT_EQ(s.battery_state, "unknown"); } },
        { "swap 0",
            [](ProcFixture& f) {
                // A machine without swap reports no swap figures instead of zeros; memory is
                // unaffected, with 100 - 40 = 60 kB used.
                f.put("proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 40 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
            },
            [&](DeviceStatus const& s) {
                swap_null(s);
                EXPECT_EQ(s.mem_used, 60u * 1024);
            } },
        { "swap free above total",
            [](ProcFixture& f) {
                // Used swap would be 10 - 11, below zero in an unsigned figure, so the pair is
                // dropped, including the readable total.
                f.put("proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 40 kB\nSwapTotal: 10 kB\nSwapFree: 11 kB\n");
            },
            swap_null },
        { "available above total",
            [](ProcFixture& f) { f.put("proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 400 kB\n"); },
            [&](DeviceStatus const& s) {
                // Unlike swap, memory keeps its total when the used part makes no sense. The file
                // has no swap lines either, so those figures are empty as well.
                EXPECT_EQ(s.mem_total, 100u * 1024);
                EXPECT_EQ(s.mem_used, std::nullopt);
                swap_null(s);
            } },
        { "missing keys and garbage", [](ProcFixture& f) { f.put("proc/meminfo", "MemTotal: lots kB\nnonsense\n"); },
            [](DeviceStatus const& s) {
                // Without a total there is nothing to subtract from, so the used figure goes with
                // it.
                EXPECT_EQ(s.mem_total, std::nullopt);
                EXPECT_EQ(s.mem_used, std::nullopt);
            } },
        { "huge memory",
            [](ProcFixture& f) { f.put("proc/meminfo", "MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\n"); },
            [](DeviceStatus const& s) { EXPECT_EQ(s.mem_total, std::nullopt); } },
        { "psi below 10", pressure("9.99"), [](DeviceStatus const& s) { EXPECT_EQ(s.mem_pressure, 0); } },
        { "psi 10", pressure("10.00"), [](DeviceStatus const& s) { EXPECT_EQ(s.mem_pressure, 1); } },
        { "psi 39", pressure("39.99"), [](DeviceStatus const& s) { EXPECT_EQ(s.mem_pressure, 1); } },
        { "psi 40", pressure("40.00"), [](DeviceStatus const& s) { EXPECT_EQ(s.mem_pressure, 2); } },
        { "psi garbage", pressure("high"), [](DeviceStatus const& s) { EXPECT_EQ(s.mem_pressure, std::nullopt); } },
        { "no psi", [](ProcFixture& f) { f.remove("proc/pressure"); },
            [](DeviceStatus const& s) { EXPECT_EQ(s.mem_pressure, std::nullopt); } },
        { "passive reached", zone_temp("90000\n"), [](DeviceStatus const& s) { EXPECT_EQ(s.thermal, 1); } },
        { "critical reached", zone_temp("105000\n"), [](DeviceStatus const& s) { EXPECT_EQ(s.thermal, 3); } },
        { "hot zone is the worst",
            [](ProcFixture& f) {
                // Zone 1 stands at 80000, past its hot trip of 79000, which is level 2 and
                // outranks zone 0. The unreadable zone 2 is passed over and does not spoil the
                // result.
                f.put("sys/class/thermal/thermal_zone1/temp", "80000\n");
                f.put("sys/class/thermal/thermal_zone1/trip_point_0_type", "hot\n");
                f.put("sys/class/thermal/thermal_zone1/trip_point_0_temp", "79000\n");
                f.put("sys/class/thermal/thermal_zone2/temp", "broken\n");
            },
            [](DeviceStatus const& s) { EXPECT_EQ(s.thermal, 2); } },
        { "active trip only counts as nominal",
            [](ProcFixture& f) {
                // This overwrites trip point 0 and leaves the temperature of the zone as the
                // fixture set it.
                f.put("sys/class/thermal/thermal_zone0/trip_point_0_type", "active\n");
                f.put("sys/class/thermal/thermal_zone0/trip_point_0_temp", "40000\n");
            },
            [](DeviceStatus const& s) { EXPECT_EQ(s.thermal, 0); } },
        { "no readable zone", zone_temp("n/a\n"), [](DeviceStatus const& s) { EXPECT_EQ(s.thermal, std::nullopt); } },
        { "non-numeric net column",
            [&](ProcFixture& f) {
                // The eth0 row is readable, yet one bad column in wlan0 empties the figures: a
                // partial sum is not reported.
                f.put("proc/net/dev",
                    dev_head + " eth0: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n wlan0: 1x 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n");
            },
            net_null },
        { "virtual interfaces skipped",
            [&](ProcFixture& f) {
                // The x columns of docker0 would empty the figures if they were parsed, so the row
                // must be skipped by name first. The 1000s of the other virtual interfaces would
                // show up in the sums.
                f.put("proc/net/dev",
                    dev_head
                        + " eth0: 10 1 0 0 0 0 0 0 20 2 0 0 0 0 0 0\n"
                          " docker0: x 1 0 0 0 0 0 0 x 1 0 0 0 0 0 0\n"
                          " veth12: 1000 1 0 0 0 0 0 0 1000 1 0 0 0 0 0 0\n"
                          " br-5f: 1000 1 0 0 0 0 0 0 1000 1 0 0 0 0 0 0\n"
                          " wg0: 1000 1 0 0 0 0 0 0 1000 1 0 0 0 0 0 0\n"
                          " wlan0: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n");
            },
            [](DeviceStatus const& s) {
                // Bytes received are the first column and bytes sent the ninth: 10 + 5 = 15 and 20
                // + 7 = 27.
                EXPECT_EQ(s.net_rx, 15u);
                EXPECT_EQ(s.net_tx, 27u);
            } },
        { "only loopback",
            [&](ProcFixture& f) { f.put("proc/net/dev", dev_head + " lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"); },
            net_null },
        { "short net row", [&](ProcFixture& f) { f.put("proc/net/dev", dev_head + " eth0: 1 1 0\n"); }, net_null },
        { "negative uptime", [](ProcFixture& f) { f.put("proc/uptime", "-5.00 1.00\n"); },
            [](DeviceStatus const& s) { EXPECT_EQ(s.uptime_secs, std::nullopt); } },
        { "huge uptime", [](ProcFixture& f) { f.put("proc/uptime", "1e300 1.00\n"); },
            [](DeviceStatus const& s) { EXPECT_EQ(s.uptime_secs, std::nullopt); } },
        { "garbage load", [](ProcFixture& f) { f.put("proc/loadavg", "nan 1 1\n"); },
            [](DeviceStatus const& s) {
                // Many number parsers accept "nan", so a successful parse alone is not enough for
                // a load. The uptime check shows that its neighbour survives.
                EXPECT_EQ(s.load1, std::nullopt);
                EXPECT_EQ(s.uptime_secs, 12345u);
            } },
        { "online list with a gap", [](ProcFixture& f) { f.put("sys/devices/system/cpu/online", "0-3,6,8-9\n"); },
            [](DeviceStatus const& s) { EXPECT_EQ(s.threads, 7u); } },
        { "online list garbage", [](ProcFixture& f) { f.put("sys/devices/system/cpu/online", "3-1\n"); },
            [](DeviceStatus const& s) { EXPECT_EQ(s.threads, std::nullopt); } },
        { "no topology",
            [](ProcFixture& f) {
                // The core count needs these folders, while the thread count comes from the online
                // list and stays at 4.
                f.remove("sys/devices/system/cpu/cpu0");
                f.remove("sys/devices/system/cpu/cpu1");
                f.remove("sys/devices/system/cpu/cpu2");
                f.remove("sys/devices/system/cpu/cpu3");
            },
            [](DeviceStatus const& s) {
                EXPECT_EQ(s.cores, std::nullopt);
                EXPECT_EQ(s.threads, 4u);
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each row keeps one row's damage out of the next.
        ProcFixture fixture;
        c.arrange(fixture);
        auto status = sample_of(fixture);
        c.check(status);
        // The load is the control figure: it must survive every edit except the one that spoils
        // it. The name is a plain pointer, so it is wrapped to compare text and not addresses.
        if (std::string_view(c.name) != "garbage load") {
            EXPECT_EQ(status.load1, 0.52);
        }
    }
}

// With no proc or sys files at all, sampling still succeeds; what remains is known without them.
TEST(DeviceMetrics, EmptyRootGivesOnlyTheBuildConstantsAndTheDisk)
{
    TempDir empty;
    DeviceSampler sampler({ .root = empty.path() });
    auto json = device_status_json(sampler.sample());
    // Empty figures are written as null, so the number of keys does not depend on what could be
    // read.
    EXPECT_EQ(json.size(), 19u);
    for (auto const& [key, value] : json.items()) {
        bool always = key == "os" || key == "arch" || key == "diskTotal" || key == "diskUsed";
        EXPECT_EQ(value.is_null(), !always) << key;
    }
}

// The share is the growth of busy ticks divided by the growth of all ticks since the last readable
// sample, so each step below builds on the one before it.
TEST(DeviceMetrics, CpuShareNeedsAPreviousReadingAndGrowingTicks)
{
    ProcFixture fixture;
    DeviceSampler sampler({ .root = fixture.root() });
    EXPECT_EQ(sampler.sample().cpu, std::nullopt);
    // 60 more busy ticks out of 200 more in all.
    fixture.put("proc/stat", "cpu  140 0 70 920 70 0 0 0 0 0\n");
    // 60 / 200 is 30 percent.
    EXPECT_EQ(sampler.sample().cpu, 30.0);
    // No tick elapsed.
    EXPECT_EQ(sampler.sample().cpu, std::nullopt);
    // The total went down: no share for this call, a share again on the next.
    fixture.put("proc/stat", "cpu  10 0 10 100 0 0 0 0 0 0\n");
    // This lower reading still replaces the remembered one; otherwise the next total, 220, would
    // again be compared with 1200 and give no share.
    EXPECT_EQ(sampler.sample().cpu, std::nullopt);
    fixture.put("proc/stat", "cpu  20 0 10 190 0 0 0 0 0 0\n");
    // From 20 busy of 120 to 30 busy of 220: 10 / 100 is 10 percent.
    EXPECT_EQ(sampler.sample().cpu, 10.0);
    // A busy count that went down while the total grew counts as no busy time.
    fixture.put("proc/stat", "cpu  0 0 0 400 0 0 0 0 0 0\n");
    // Busy went from 30 to 0 while the total grew from 220 to 400; the share is held at zero
    // instead of turning negative.
    EXPECT_EQ(sampler.sample().cpu, 0.0);
    // An unreadable line leaves the memory alone.
    fixture.put("proc/stat", "cpu  x\n");
    EXPECT_EQ(sampler.sample().cpu, std::nullopt);
    fixture.put("proc/stat", "cpu  100 0 0 400 0 0 0 0 0 0\n");
    // The comparison is with the reading before the bad line, 0 busy of 400: now 100 of 500, so
    // all 100 new ticks were busy. Had the bad line cleared the memory, this would be empty.
    EXPECT_EQ(sampler.sample().cpu, 100.0);
}

// The topology files change between the two samples, yet the count of the first one is kept for
// the life of the sampler.
TEST(DeviceMetrics, CoreCountIsReadOnce)
{
    ProcFixture fixture;
    DeviceSampler sampler({ .root = fixture.root() });
    EXPECT_EQ(sampler.sample().cores, 2u);
    fixture.remove("sys/devices/system/cpu/cpu0");
    fixture.put("sys/devices/system/cpu/cpu9/topology/physical_package_id", "1\n");
    fixture.put("sys/devices/system/cpu/cpu9/topology/core_id", "0\n");
    EXPECT_EQ(sampler.sample().cores, 2u);
}

// Uses the default root, so the values are those of the machine running the test and only types,
// signs and ranges can be checked.
TEST(DeviceMetrics, RealMachine)
{
    DeviceSampler sampler;
    auto first = device_status_json(sampler.sample());
    auto second = device_status_json(sampler.sample());
    EXPECT_EQ(second.size(), 19u);
    EXPECT_EQ(second["os"], "linux");
    // The first sample of a sampler has no earlier reading to compare with.
    EXPECT_TRUE(first["cpu"].is_null());
    EXPECT_TRUE(second["load1"].is_number_float());
    EXPECT_GT(second["memTotal"].get<std::uint64_t>(), 0u);
    EXPECT_GT(second["threads"].get<std::uint32_t>(), 0u);
    EXPECT_GT(second["uptimeSecs"].get<std::uint64_t>(), 0u);
    EXPECT_LE(second["diskUsed"].get<std::uint64_t>(), second["diskTotal"].get<std::uint64_t>());
    // The two samples follow each other closely, so perhaps no tick has passed between them; a
    // null share is then correct.
    if (!second["cpu"].is_null()) {
        EXPECT_GE(second["cpu"].get<double>(), 0.0);
        EXPECT_LE(second["cpu"].get<double>(), 100.0);
    }
}
