// Cron texts come from the interface, the assistant and stored rows, and the scheduler parses them every pass.
#include "workflow/Cron.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto spec = Quill::parse_cron(text);
    if (!spec)
        return 0;
    // Index 0 of the day and month flags stands for no real value.
    if (spec->days[0] || spec->months[0])
        __builtin_trap();
    using namespace std::chrono;
    auto const start = sys_days(2026y / 1 / 1);
    for (int offset = 0; offset < 400; offset += 7) {
        auto const day = year_month_day(start + days(offset + (size % 7)));
        for (int minute : { 0, 59, 61, 720, 1439, 1440, -1 })
            (void)Quill::cron_matches(*spec, day, minute);
    }
    return 0;
}
