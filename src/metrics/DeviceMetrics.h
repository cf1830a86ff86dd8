#pragma once

#include "common/Json.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// One measurement of the machine. Every figure may be missing: a figure that could not be read is null, never 0,
// so an unmeasured figure and an idle machine stay apart. The pairs (battery, swap, disk, network) are both
// present or both null.
struct DeviceStatus {
    std::optional<double> load1;
    std::optional<double> cpu;
    std::optional<std::uint32_t> cores;
    std::optional<std::uint32_t> threads;
    std::optional<std::uint64_t> mem_total;
    std::optional<std::uint64_t> mem_used;
    std::optional<std::uint64_t> disk_total;
    std::optional<std::uint64_t> disk_used;
    std::optional<std::uint64_t> swap_total;
    std::optional<std::uint64_t> swap_used;
    std::optional<std::uint8_t> mem_pressure;
    std::optional<std::uint8_t> thermal;
    std::optional<std::uint64_t> net_rx;
    std::optional<std::uint64_t> net_tx;
    std::optional<std::uint8_t> battery_pct;
    std::optional<std::string> battery_state;
    std::optional<std::uint64_t> uptime_secs;
    std::string os;
    std::string arch;
};

// The nineteen keys, always all present.
Json device_status_json(DeviceStatus const& status);

// The operating system and the processor architecture this program was built for.
char const* build_os_name();
char const* build_arch_name();

// Where the kernel's files are read from. The real machine is "/"; tests point it at a fixture tree holding
// proc/... and sys/..., and the disk figures come from the file system holding the root.
struct DeviceMetricsOptions {
    std::filesystem::path root { "/" };
};

// Busy and total CPU ticks of one reading of the first line of proc/stat.
struct CpuTicks {
    std::uint64_t busy { 0 };
    std::uint64_t total { 0 };
};

// Readers of the kernel's texts, one figure each; each answers nothing for text it cannot read whole.
namespace ProcText {
std::optional<double> load1(std::string_view loadavg);
std::optional<CpuTicks> cpu_ticks(std::string_view stat);
// A CPU list as sys/devices/system/cpu/online writes it ("0-3,6"): how many processors it names.
std::optional<std::uint32_t> cpu_list_count(std::string_view list);
struct Memory {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> used;
    std::optional<std::uint64_t> swap_total;
    std::optional<std::uint64_t> swap_used;
};
Memory memory(std::string_view meminfo);
std::optional<std::uint64_t> uptime_seconds(std::string_view uptime);
// proc/pressure/memory's "some avg10" as the level 0, 1 or 2.
std::optional<std::uint8_t> memory_pressure(std::string_view pressure);
struct Traffic {
    std::uint64_t rx { 0 };
    std::uint64_t tx { 0 };
};
// proc/net/dev summed over the physical interfaces.
std::optional<Traffic> net_traffic(std::string_view dev);
bool is_counted_interface(std::string_view name);
// A power supply's "status" in the words the status shows.
std::string battery_state_word(std::string_view status);
// A decimal number of sysfs (blanks around it allowed), or nothing.
std::optional<std::int64_t> sysfs_integer(std::string_view text);
} // namespace ProcText

// Measures the machine. The CPU share needs the previous tick counts and the core count is read once, so both
// live here and are shared by every caller (the sampler thread and the status command); safe from any thread.
class DeviceSampler {
public:
    explicit DeviceSampler(DeviceMetricsOptions options = {})
        : m_options(std::move(options))
    {
    }

    // Never fails as a whole; blocks on file reads, so callers keep it off the main thread.
    DeviceStatus sample();

    DeviceMetricsOptions const& options() const { return m_options; }

private:
    std::optional<double> cpu_share();
    std::optional<std::uint32_t> core_count();

    DeviceMetricsOptions m_options;

    std::mutex m_ticks_lock;
    bool m_ticks_initialised { false };
    CpuTicks m_previous;

    std::once_flag m_cores_once;
    std::optional<std::uint32_t> m_cores;
};

} // namespace Quill
