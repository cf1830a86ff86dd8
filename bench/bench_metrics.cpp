// The device sampler against the bare cost of reading its files, and the sampler's statements and the trend
// read against the same SQL run raw through SQLite: each pair runs in the same process, so their ratio is the
// figure to watch (sampler within 1.5× of the reads; the pass and the read within 1.2× of raw SQLite).
#include "metrics/DeviceMetrics.h"
#include "metrics/MetricsStore.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

// Every file one measurement opens on this machine (the core count is read once per process, so not here).
std::vector<fs::path> measured_files()
{
    std::vector<fs::path> files { "/sys/devices/system/cpu/online", "/proc/stat", "/proc/loadavg", "/proc/meminfo",
        "/proc/uptime", "/proc/pressure/memory", "/proc/net/dev" };
    std::error_code error;
    for (fs::directory_iterator it("/sys/class/power_supply", error), end; !error && it != end; it.increment(error)) {
        files.push_back(it->path() / "type");
        files.push_back(it->path() / "capacity");
        files.push_back(it->path() / "status");
    }
    for (fs::directory_iterator it("/sys/class/thermal", error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with("thermal_zone"))
            continue;
        files.push_back(it->path() / "temp");
        int trip = 0;
        for (; fs::exists(it->path() / fmt::format("trip_point_{}_type", trip)); ++trip) {
            files.push_back(it->path() / fmt::format("trip_point_{}_type", trip));
            files.push_back(it->path() / fmt::format("trip_point_{}_temp", trip));
        }
        // The sampler stops at the first trip point that is not there.
        files.push_back(it->path() / fmt::format("trip_point_{}_type", trip));
    }
    return files;
}

} // namespace

static void BM_SampleDeviceMetrics(benchmark::State& state)
{
    DeviceSampler sampler;
    for (auto _ : state)
        benchmark::DoNotOptimize(sampler.sample());
}
BENCHMARK(BM_SampleDeviceMetrics)->Unit(benchmark::kMicrosecond);

// The reference: list the same folders, open and read the same files and ask for the same volume, doing nothing
// with what was read.
static void BM_ReadTheSameFiles(benchmark::State& state)
{
    auto files = measured_files();
    char buffer[4096];
    for (auto _ : state) {
        std::size_t bytes = 0;
        // The power supplies and thermal zones are looked up at every measurement.
        for (auto const* folder : { "/sys/class/power_supply", "/sys/class/thermal" }) {
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
                bytes += it->path().native().size();
        }
        for (auto const& file : files) {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
                bytes += static_cast<std::size_t>(got);
            ::close(fd);
        }
        struct statvfs volume { };
        ::statvfs("/", &volume);
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(volume);
    }
    state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_ReadTheSameFiles)->Unit(benchmark::kMicrosecond);

namespace {

// Seven days of samples, one a minute, ending just before `next_ts`.
struct SampleDatabase {
    SampleDatabase()
    {
        handle = std::make_shared<DbHandle>((dir / "bench.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        (void)migrate_db(*handle, options);
        connection = std::move(*open_db(*handle, OPEN_READ_WRITE, true));
        (void)connection.execute_batch("BEGIN");
        for (std::int64_t i = 0; i < 10'080; ++i) {
            (void)connection.execute("INSERT INTO metric_sample (ts, uptime, load1, cores, mem_used, mem_total, "
                                     "disk_used, disk_total, swap_total, swap_used, mem_pressure, thermal, net_rx, "
                                     "net_tx) VALUES (?1, 86400, 1.25, 8, 8000000000, 16000000000, 100000000000, "
                                     "500000000000, 2000000000, 10000000, 0, 0, 123456789, 98765432)",
                next_ts + 60 * (i - 10'080));
        }
        (void)connection.execute_batch("COMMIT");
        // The hours as the sampler left them.
        (void)store_metric_sample(connection, next_ts, status());
        next_ts += 60;
    }
    static DeviceStatus status()
    {
        DeviceStatus status;
        status.load1 = 1.25;
        status.cores = 8;
        status.mem_used = 8'000'000'000;
        status.mem_total = 16'000'000'000;
        status.disk_used = 100'000'000'000;
        status.disk_total = 500'000'000'000;
        status.swap_total = 2'000'000'000;
        status.swap_used = 10'000'000;
        status.mem_pressure = 0;
        status.thermal = 0;
        status.net_rx = 123'456'789;
        status.net_tx = 98'765'432;
        status.uptime_secs = 86'400;
        return status;
    }
    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
    Connection connection;
    std::int64_t next_ts { 1'800'000'000 };
};

} // namespace

static void BM_SamplerPass10080(benchmark::State& state)
{
    SampleDatabase database;
    auto status = SampleDatabase::status();
    for (auto _ : state) {
        (void)store_metric_sample(database.connection, database.next_ts, status);
        database.next_ts += 60;
    }
    state.counters["rows"] = static_cast<double>(
        database.connection
            .query_row("SELECT count(*) FROM metric_sample", [](Statement& row) { return row.column_int64(0); })
            .value_or(0));
}
BENCHMARK(BM_SamplerPass10080)->Unit(benchmark::kMicrosecond);

// The reference: the same three statements as text through sqlite3_exec.
static void BM_RawSamplerStatements10080(benchmark::State& state)
{
    SampleDatabase database;
    for (auto _ : state) {
        auto ts = database.next_ts;
        auto cut_off = ts - 604800;
        auto sql = fmt::format(
            "INSERT INTO metric_sample (ts, uptime, load1, cores, mem_used, mem_total, disk_used, disk_total, "
            "battery_pct, battery_state, swap_total, swap_used, mem_pressure, thermal, net_rx, net_tx) VALUES ({}, "
            "86400, 1.25, 8, 8000000000, 16000000000, 100000000000, 500000000000, NULL, NULL, 2000000000, 10000000, "
            "0, 0, 123456789, 98765432);"
            "INSERT OR REPLACE INTO metric_hour (hour, n, load1_avg, load1_max, mem_used_avg, mem_used_max, "
            "disk_used_min, disk_used_max, battery_min, battery_max, mem_pressure_max, thermal_max) "
            "SELECT ts / 3600, count(*), avg(load1), max(load1), CAST(avg(mem_used) AS INTEGER), max(mem_used), "
            "min(disk_used), max(disk_used), min(battery_pct), max(battery_pct), max(mem_pressure), max(thermal) "
            "FROM metric_sample WHERE ts >= {} GROUP BY ts / 3600;"
            "DELETE FROM metric_sample WHERE ts < {};",
            ts, (cut_off + 3599) / 3600 * 3600, cut_off);
        sqlite3_exec(database.connection.raw(), sql.c_str(), nullptr, nullptr, nullptr);
        database.next_ts += 60;
    }
}
BENCHMARK(BM_RawSamplerStatements10080)->Unit(benchmark::kMicrosecond);

static void BM_MetricsRecent1440(benchmark::State& state)
{
    SampleDatabase database;
    for (auto _ : state)
        benchmark::DoNotOptimize(load_recent_metrics(database.connection, 1440));
}
BENCHMARK(BM_MetricsRecent1440)->Unit(benchmark::kMicrosecond);

// The reference: the same SELECT stepped raw, every column read once.
static void BM_RawRecentSelect1440(benchmark::State& state)
{
    SampleDatabase database;
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(database.connection.raw(),
            "SELECT ts, uptime, load1, cores, mem_used, mem_total, disk_used, disk_total, battery_pct, "
            "battery_state, swap_total, swap_used, mem_pressure, thermal, net_rx, net_tx FROM metric_sample "
            "ORDER BY ts DESC LIMIT ?1",
            -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, 1440);
        std::int64_t sum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < 16; ++column) {
                if (column == 9)
                    sum += sqlite3_column_bytes(statement, column);
                else if (column == 2)
                    sum += static_cast<std::int64_t>(sqlite3_column_double(statement, column));
                else
                    sum += sqlite3_column_int64(statement, column);
            }
        }
        sqlite3_finalize(statement);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_RawRecentSelect1440)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
