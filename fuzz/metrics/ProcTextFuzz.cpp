// The kernel's texts the device sampler reads: every reader on the same bytes, each answer within its range.
#include "metrics/DeviceMetrics.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto load = ProcText::load1(text); load && !(*load >= 0))
        std::abort();
    if (auto ticks = ProcText::cpu_ticks(text); ticks && ticks->busy > ticks->total)
        std::abort();
    if (auto count = ProcText::cpu_list_count(text); count && *count == 0)
        std::abort();
    auto memory = ProcText::memory(text);
    if (memory.used && (!memory.total || *memory.used > *memory.total))
        std::abort();
    if (memory.swap_total.has_value() != memory.swap_used.has_value())
        std::abort();
    if (memory.swap_used && (*memory.swap_total == 0 || *memory.swap_used > *memory.swap_total))
        std::abort();
    if (auto uptime = ProcText::uptime_seconds(text); uptime && *uptime == 0)
        std::abort();
    if (auto level = ProcText::memory_pressure(text); level && *level > 2)
        std::abort();
    (void)ProcText::net_traffic(text);
    (void)ProcText::battery_state_word(text);
    (void)ProcText::sysfs_integer(text);
    return 0;
}
