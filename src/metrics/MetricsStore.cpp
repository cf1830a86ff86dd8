/*
 * Records the device's figures in SQLite once per pass and reads them back for the trend charts. A
 * detached thread loops over passes; each one measures, opens the database anew, inserts a row,
 * rebuilds the recent hourly aggregates and deletes samples past the keep limit. A failed store is
 * reported on stderr and the loop goes on. The reading side takes the newest rows over the
 * caller's connection and relies on the column order of its own query.
 */
#include "metrics/MetricsStore.h"

#include "lib/Panic.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace Quill {

namespace {

// SQLite stores signed 64-bit integers; a figure beyond that range is not one the machine can have.
std::optional<std::int64_t> stored(std::optional<std::uint64_t> value)
{
    // The largest figure kept is INT64_MAX itself; one more becomes NULL, and the rest of the row
    // is still stored.
    if (!value || *value > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// Widens without a range check, so T must be a type whose values all fit a signed 64-bit integer.
template<typename T>
std::optional<std::int64_t> stored_small(std::optional<T> value)
{
    if (!value)
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::int64_t wall_clock_seconds()
{
    auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0, which keeps the hour arithmetic of store_metric_sample on
    // non-negative numbers.
    return std::max<std::int64_t>(seconds, 0);
}

// The placeholders are numbered in the order of the arguments in store_metric_sample; a new column
// has to be added at the same position in both.
constexpr char const* INSERT_SAMPLE = "INSERT INTO metric_sample (ts, uptime, load1, cores, mem_used, mem_total, "
                                      "disk_used, disk_total, battery_pct, battery_state, swap_total, swap_used, "
                                      "mem_pressure, thermal, net_rx, net_tx) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                                      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

// Every sample of an hour that begins at or after the cut-off is still present, so its row is recomputed whole;
// older hours keep the row they got while complete.
constexpr char const* REFRESH_HOURS
    = "INSERT OR REPLACE INTO metric_hour (hour, n, load1_avg, load1_max, mem_used_avg, mem_used_max, "
      "disk_used_min, disk_used_max, battery_min, battery_max, mem_pressure_max, thermal_max) "
      "SELECT ts / 3600, count(*), avg(load1), max(load1), CAST(avg(mem_used) AS INTEGER), max(mem_used), "
      "min(disk_used), max(disk_used), min(battery_pct), max(battery_pct), max(mem_pressure), max(thermal) "
      "FROM metric_sample WHERE ts >= ?1 GROUP BY ts / 3600";

constexpr char const* CUT_SAMPLES = "DELETE FROM metric_sample WHERE ts < ?1";

} // namespace

// Example: ts 1,000,000 gives the cut-off 395,200. Rounded up, the first whole hour is 398,799 /
// 3600 = 110, which begins at 396,000. Hours from 110 on are recomputed, and samples before
// 395,200 are deleted. Hour 109 has already lost its early samples, so rounding down instead would
// replace its complete row with figures from the remainder.
DbResult<void> store_metric_sample(Connection const& connection, std::int64_t ts, DeviceStatus const& status)
{
    TRY(connection.execute(INSERT_SAMPLE, ts, stored(status.uptime_secs), status.load1, stored_small(status.cores),
        stored(status.mem_used), stored(status.mem_total), stored(status.disk_used), stored(status.disk_total),
        stored_small(status.battery_pct), status.battery_state, stored(status.swap_total), stored(status.swap_used),
        stored_small(status.mem_pressure), stored_small(status.thermal), stored(status.net_rx), stored(status.net_tx)));
    auto cut_off = ts - METRIC_SAMPLE_KEEP_SECONDS;
    // The first hour that begins at or after the cut-off; samples are never before 1970.
    auto first_hour = cut_off <= 0 ? 0 : (cut_off + 3599) / 3600;
    // The hour in progress is included, so its row is rewritten on each pass as samples come in.
    TRY(connection.execute(REFRESH_HOURS, first_hour * 3600));
    TRY(connection.execute(CUT_SAMPLES, cut_off));
    return {};
}

void metrics_sampler_pass(DbHandle const& handle, DeviceSampler& sampler, SamplerOptions const& options)
{
    // Taken before measuring, so a row carries the time its measurement began. A negative time
    // from the given clock becomes 0.
    auto ts = options.clock_seconds ? std::max<std::int64_t>(options.clock_seconds(), 0) : wall_clock_seconds();
    auto status = sampler.sample();
    // The lambda gives TRY a DbResult to return through, since the pass itself returns nothing.
    // The connection is local to it and so is not held during the sleep.
    auto stored = [&]() -> DbResult<void> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        return store_metric_sample(connection, ts, status);
    }();
    if (!stored)
        std::fprintf(stderr, "[metrics] 采样失败：%s\n", stored.error().to_string().c_str());
}

void metrics_sampler_loop(DbHandleRef handle, std::shared_ptr<DeviceSampler> sampler, SamplerOptions options)
{
    for (;;) {
        metrics_sampler_pass(*handle, *sampler, options);
        // The sleep follows the pass, so the default period is 60 s plus the time the pass took.
        if (options.sleep)
            options.sleep();
        else
            std::this_thread::sleep_for(std::chrono::seconds(60));
    }
}

void start_metrics_sampler(DbHandleRef handle, std::shared_ptr<DeviceSampler> sampler, SamplerOptions options)
{
    try {
        // The thread is detached and outlives this call, so it must own what it uses; capturing by
        // reference would leave it with dangling names.
        std::thread thread([handle = std::move(handle), sampler = std::move(sampler), options = std::move(options)] {
            // Linux allows 15 characters for a thread name; this one has 14.
            pthread_setname_np(pthread_self(), "metric-sampler");
            run_guarded([&] { metrics_sampler_loop(handle, sampler, options); }, "metric-sampler");
        });
        thread.detach();
    } catch (std::system_error const& error) {
        // std::thread throws when the system refuses a thread. The application then runs on
        // without sampling.
        std::fprintf(stderr, "[metrics] 采样线程未能启动，历史指标将不可用：%s\n", error.what());
    }
}

std::int64_t metrics_recent_limit(std::optional<std::uint64_t> limit)
{
    if (!limit)
        return 60;
    // Clamped while still unsigned, so a value above INT64_MAX gives 1440 and cannot turn negative
    // in the cast. At one sample a minute, 60 rows cover about an hour and 1440 about a day.
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(*limit, 1, 1440));
}

Json metric_sample_json(MetricSample const& sample)
{
    return Json {
        { "ts", sample.ts },
        { "uptime", sample.uptime },
        { "load1", sample.load1 },
        { "cores", sample.cores },
        { "memUsed", sample.mem_used },
        { "memTotal", sample.mem_total },
        { "diskUsed", sample.disk_used },
        { "diskTotal", sample.disk_total },
        { "batteryPct", sample.battery_pct },
        { "batteryState", sample.battery_state },
        { "swapTotal", sample.swap_total },
        { "swapUsed", sample.swap_used },
        { "memPressure", sample.mem_pressure },
        { "thermal", sample.thermal },
        { "netRx", sample.net_rx },
        { "netTx", sample.net_tx },
    };
}

DbResult<std::vector<MetricSample>> load_recent_metrics(Connection const& connection, std::int64_t limit)
{
    // The indices used below follow this column list; inserting a column in the middle shifts them
    // all.
    auto statement = TRY(connection.prepare(
        "SELECT ts, uptime, load1, cores, mem_used, mem_total, disk_used, disk_total, battery_pct, battery_state, "
        "swap_total, swap_used, mem_pressure, thermal, net_rx, net_tx FROM metric_sample ORDER BY ts DESC LIMIT ?1"));
    TRY(statement.bind(1, limit));
    auto* raw = statement.raw();
    // Up to 1440 rows of sixteen columns for every chart refresh: the columns are read straight from SQLite, with
    // the same insistence on their storage class as the generic readers.
    auto wrong_type = [&](int column) {
        return access_error(
            fmt::format("Invalid column type at index: {}, name: {}", column, sqlite3_column_name(raw, column)));
    };
    // One call into SQLite per column (each takes the connection's lock); the value is read without it.
    auto integer = [&](int column, std::optional<std::int64_t>& into) -> bool {
        auto* value = sqlite3_column_value(raw, column);
        switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            into = sqlite3_value_int64(value);
            return true;
        case SQLITE_NULL:
            // NULL leaves the target as it was, and that is empty because each row starts from a
            // new MetricSample.
            return true;
        default:
            return false;
        }
    };
    std::vector<MetricSample> samples;
    // Only a hint, capped so a large limit cannot reserve a huge block. SQLite takes a negative
    // limit as no limit; that case reserves nothing.
    samples.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 1440)));
    while (TRY(statement.step())) {
        MetricSample sample;
        auto* ts = sqlite3_column_value(raw, 0);
        // The one column where NULL is refused: a sample without a time has no place on a chart.
        if (sqlite3_value_type(ts) != SQLITE_INTEGER)
            return std::unexpected(wrong_type(0));
        sample.ts = sqlite3_value_int64(ts);
        auto* load1 = sqlite3_column_value(raw, 2);
        // Both numeric storage classes are accepted, because a load such as 1 can be held as an
        // integer.
        switch (sqlite3_value_type(load1)) {
        case SQLITE_FLOAT:
        case SQLITE_INTEGER:
            sample.load1 = sqlite3_value_double(load1);
            break;
        case SQLITE_NULL:
            break;
        default:
            return std::unexpected(wrong_type(2));
        }
        // Entry i belongs to column i + 1. The two null entries stand for columns 2 (load1) and 9
        // (battery_state), which are not integers and are read separately.
        std::optional<std::int64_t>* integers[] = { &sample.uptime, nullptr, &sample.cores, &sample.mem_used,
            &sample.mem_total, &sample.disk_used, &sample.disk_total, &sample.battery_pct, nullptr, &sample.swap_total,
            &sample.swap_used, &sample.mem_pressure, &sample.thermal, &sample.net_rx, &sample.net_tx };
        for (int column = 1; column < 16; ++column) {
            auto* slot = integers[column - 1];
            if (slot && !integer(column, *slot))
                return std::unexpected(wrong_type(column));
        }
        auto* state = sqlite3_column_value(raw, 9);
        switch (sqlite3_value_type(state)) {
        case SQLITE_TEXT:
            // Copied by byte length, and before the next step() invalidates SQLite's pointer.
            sample.battery_state.emplace(reinterpret_cast<char const*>(sqlite3_value_text(state)),
                static_cast<std::size_t>(sqlite3_value_bytes(state)));
            break;
        case SQLITE_NULL:
            break;
        default:
            return std::unexpected(wrong_type(9));
        }
        samples.push_back(std::move(sample));
    }
    // The query sorts descending so that LIMIT keeps the newest rows; the charts want them
    // ascending.
    std::reverse(samples.begin(), samples.end());
    return samples;
}

} // namespace Quill
