#pragma once

#include "common/Result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace Quill {

// The lines the recognition helper prints on its standard output, one JSON object each, in this order: the wave it
// read, then "ready" once the recogniser exists, then one line per window with the library's result as a string.

// Samples count 32-bit on both sides: the library's wave record holds them so.
struct AsrWaveLine {
    std::int32_t sample_rate { 0 };
    std::int64_t samples { 0 };
};
struct AsrReadyLine { };
struct AsrWindowLine {
    // From 1.
    std::uint32_t number { 0 };
    std::uint32_t total { 0 };
    // The library's JSON for the window, unread.
    std::string result;
};
using AsrHelperLine = std::variant<AsrWaveLine, AsrReadyLine, AsrWindowLine>;

std::string asr_helper_line(AsrHelperLine const& line);
// Reads one line (without its line break). Fails on anything that is not exactly one of the three forms: a window
// numbered 0 or beyond its total, negative counts, missing or ill-typed keys.
Result<AsrHelperLine> parse_asr_helper_line(std::string_view text);

// The helper's exit statuses; any other end (a signal, another status) is an abnormal end.
enum class AsrHelperExit : int {
    Done = 0,
    Usage = 2,
    Library = 3,
    Unreadable = 4,
    WrongRate = 5,
    NoRecognizer = 6,
    NoResult = 7,
};

} // namespace Quill
