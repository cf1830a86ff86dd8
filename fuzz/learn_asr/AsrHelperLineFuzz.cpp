// The recognition helper's output is read line by line by the application; a helper that misbehaves (or a library
// that prints into its output) may put anything there. Reading a line must never crash, and a line that reads
// must write back to a line that reads the same. The same bytes also go to the helper's own input, the header of a
// WAVE file: a header that reads must declare only samples the file holds.
#include "learn/asr/HelperLines.h"
#include "learn/asr/Wave.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (size <= Quill::WAVE_HEADER_MAX_BYTES) {
        // The file as long as these bytes, and as long as a file of gigabytes they could begin.
        for (std::uint64_t file_size : { std::uint64_t(size), std::uint64_t(size) + (std::uint64_t(1) << 32) }) {
            auto format = Quill::parse_wave_header(text, file_size);
            if (format) {
                require(format->frame_bytes == format->channels * format->sample_bytes && format->frame_bytes > 0);
                require(format->data_offset <= file_size);
                require(format->frames * format->frame_bytes <= file_size - format->data_offset);
            }
        }
    }
    auto line = Quill::parse_asr_helper_line(text);
    if (!line)
        return 0;
    if (auto const* window = std::get_if<Quill::AsrWindowLine>(&*line))
        require(window->number >= 1 && window->number <= window->total);
    auto written = Quill::asr_helper_line(*line);
    require(written.find('\n') == std::string::npos);
    auto again = Quill::parse_asr_helper_line(written);
    require(again && again->index() == line->index());
    require(Quill::asr_helper_line(*again) == written);
    return 0;
}
