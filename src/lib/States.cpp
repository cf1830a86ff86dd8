/*
 * Keeps one process-wide start instant in an atomic, -1 until it is set, and reports the whole
 * milliseconds passed since then.
 */
#include "lib/States.h"

#include <chrono>

namespace Quill {

static std::atomic<std::int64_t> s_boot_clock_ns { -1 };

void boot_clock_start()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::int64_t unset = -1;
    // The exchange succeeds only while the value is still -1, so a second call leaves the first
    // instant in place.
    s_boot_clock_ns.compare_exchange_strong(unset, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::uint64_t boot_elapsed_ms()
{
    auto start = s_boot_clock_ns.load();
    if (start < 0)
        return 0;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    auto elapsed = now - start;
    // Seconds times 1000 plus the nanoseconds' whole milliseconds: the remainder is dropped.
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed / 1'000'000);
}

} // namespace Quill
