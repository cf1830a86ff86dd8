// Due dates as the model writes them. Whatever the text, a date reads only from exactly "YYYY-MM-DD", and what
// reads is noon of that very day in the local time zone.
#include "agent/tools/DueDate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A zone with daylight saving time, so that the transition days are reached.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto due = Quill::parse_due_date(text);
    if (!due)
        return 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        __builtin_trap();
    if (*due % 1000 != 0)
        __builtin_trap();
    std::time_t seconds = static_cast<std::time_t>(*due / 1000);
    std::tm local {};
    if (!localtime_r(&seconds, &local))
        __builtin_trap();
    auto number = [&](std::size_t start, std::size_t length) {
        int value = 0;
        for (auto c : text.substr(start, length))
            value = value * 10 + (c - '0');
        return value;
    };
    if (local.tm_year + 1900 != number(0, 4) || local.tm_mon + 1 != number(5, 2) || local.tm_mday != number(8, 2))
        __builtin_trap();
    if (local.tm_hour != 12 || local.tm_min != 0 || local.tm_sec != 0)
        __builtin_trap();
    return 0;
}
