// Open-Meteo's geocoding and forecast answers and the cached weather row, as the weather service reads them.
#include "metrics/Weather.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto parsed = parse_json_strict(text, { .refuse_duplicate_keys = false });
    if (!parsed)
        return 0;
    (void)read_geocoding_answer(*parsed);
    if (auto forecast = read_forecast_answer(*parsed)) {
        if (forecast->code_key != weather_code_key(forecast->code))
            std::abort();
    }
    if (auto cached = weather_from_json(*parsed)) {
        // What was read is written back and read again unchanged.
        auto again = weather_from_json(weather_json(*cached));
        if (!again || json_compact(weather_json(*again)) != json_compact(weather_json(*cached)))
            std::abort();
    }
    return 0;
}
