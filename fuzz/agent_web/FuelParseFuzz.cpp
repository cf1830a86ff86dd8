// The fuel source's pages and the stored history over any text: prices found are positive and finite, at most
// four grades come from a row, and the history never holds more than 60 entries.
#include "agent/web/FuelParse.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto table = Quill::parse_fuel_table(text)) {
        if (table->entries.empty() || table->entries.size() > 4)
            std::abort();
        for (auto const& entry : table->entries) {
            if (!(entry.price > 0) || !std::isfinite(entry.price))
                std::abort();
        }
        auto history = Quill::update_fuel_history(std::string(text), table->date, table->entries);
        if (history.count == 0 || history.count > Quill::FUEL_HISTORY_LIMIT)
            std::abort();
    }
    if (auto price = Quill::find_article_92_price(text, "北京"); price && !(*price > 0))
        std::abort();
    (void)Quill::find_municipality_article(text, "北京");
    auto history = Quill::update_fuel_history(std::string(text), "d", {});
    if (history.count == 0 || history.count > Quill::FUEL_HISTORY_LIMIT)
        std::abort();
    return 0;
}
