#pragma once

#include "common/Result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Quill {

// The header of a WAVE file of integer PCM samples (8, 16 or 32 bits, as the recognition library reads them), as the
// recognition helper reads it before streaming the samples window by window. Nothing in it is taken on trust: the
// sample data it declares must lie within the file.

// The file's first bytes the header (every chunk before the samples) must fit in.
inline constexpr std::size_t WAVE_HEADER_MAX_BYTES = 64 * 1024;

struct WaveFormat {
    std::int32_t sample_rate { 0 };
    std::uint16_t channels { 0 };
    // Bytes of one sample (1, 2 or 4) and of one frame (a sample per channel).
    std::uint16_t sample_bytes { 0 };
    std::uint32_t frame_bytes { 0 };
    // Where the samples begin in the file, and how many whole frames there are.
    std::uint64_t data_offset { 0 };
    std::uint64_t frames { 0 };
};

// Reads the header from `head`, the first bytes of a file of `file_size` bytes (at most WAVE_HEADER_MAX_BYTES of
// them). Accepts "RIFF"/"WAVE" with a "fmt " chunk of integer PCM (plain or extensible) at 8, 16 or 32 bits and a
// "data" chunk whose declared size the file really holds; any other chunk before "data" is skipped. The error says
// in a few English words what is wrong.
Result<WaveFormat> parse_wave_header(std::string_view head, std::uint64_t file_size);

// The samples of the first channel of `count` frames in `bytes` (unsigned 8-bit, or little-endian signed 16 or 32
// bits), scaled to -1 … 1, written to `out` (which holds at least `count` values).
void wave_first_channel(std::string_view bytes, WaveFormat const& format, std::size_t count, float* out);

} // namespace Quill
