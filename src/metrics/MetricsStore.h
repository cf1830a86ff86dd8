#pragma once

#include "common/Json.h"
#include "metrics/DeviceMetrics.h"
#include "storage/Database.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Quill {

// Raw samples are kept this long (seven days of 86,400 s); a sample exactly this old stays.
inline constexpr std::int64_t METRIC_SAMPLE_KEEP_SECONDS = 604800;

// One pass of the sampler over an open connection: the sample row, the hourly aggregates of every hour that
// begins at or after the cut-off (ts − 604800), then the cut. Not a transaction: rows written before a failure
// stay.
DbResult<void> store_metric_sample(Connection const& connection, std::int64_t ts, DeviceStatus const& status);

// The sampler thread's timing. Defaults: the wall clock in whole Unix seconds, 60 s between passes.
struct SamplerOptions {
    std::function<std::int64_t()> clock_seconds {};
    std::function<void()> sleep {};
};

// Measure, open the handle's database (read-write, guarded), store; a failure is one "[metrics] 采样失败：" line.
void metrics_sampler_pass(DbHandle const& handle, DeviceSampler& sampler, SamplerOptions const& options);

// The body of the "metric-sampler" thread: a pass at once, then one after every sleep, for the life of the
// process. The handle is the shared one, so the samples follow the active scope when it switches.
[[noreturn]] void metrics_sampler_loop(
    DbHandleRef handle, std::shared_ptr<DeviceSampler> sampler, SamplerOptions options);

// Starts the "metric-sampler" thread; when the system cannot create it, one "[metrics] 采样线程未能启动…" line
// and no sampling this run.
void start_metrics_sampler(DbHandleRef handle, std::shared_ptr<DeviceSampler> sampler, SamplerOptions options);

// metrics_recent's limit: none gives 60, 0 gives 1, more than 1440 gives 1440.
std::int64_t metrics_recent_limit(std::optional<std::uint64_t> limit);

// One stored sample as the trend charts read it; a NULL column (a figure not measured, or not yet sampled before
// the column existed) stays empty.
struct MetricSample {
    std::int64_t ts { 0 };
    std::optional<std::int64_t> uptime;
    std::optional<double> load1;
    std::optional<std::int64_t> cores;
    std::optional<std::int64_t> mem_used;
    std::optional<std::int64_t> mem_total;
    std::optional<std::int64_t> disk_used;
    std::optional<std::int64_t> disk_total;
    std::optional<std::int64_t> battery_pct;
    std::optional<std::string> battery_state;
    std::optional<std::int64_t> swap_total;
    std::optional<std::int64_t> swap_used;
    std::optional<std::int64_t> mem_pressure;
    std::optional<std::int64_t> thermal;
    std::optional<std::int64_t> net_rx;
    std::optional<std::int64_t> net_tx;
};

// The sixteen keys, always all present.
Json metric_sample_json(MetricSample const& sample);

// The newest `limit` samples, oldest first.
DbResult<std::vector<MetricSample>> load_recent_metrics(Connection const& connection, std::int64_t limit);

} // namespace Quill
