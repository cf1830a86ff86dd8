// A window's result comes from the speech library (through its helper process) and may be anything: reading it,
// cutting it into segments and writing the transcript must never crash, and every line must carry its mark and
// valid UTF-8.
#include "common/Unicode.h"
#include "learn/asr/Transcript.h"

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
    auto result = Quill::parse_recognizer_result(text);
    if (!result)
        return 0;
    for (float offset : { 0.0f, 20.0f }) {
        auto segments = Quill::asr_transcript_lines(result->tokens, result->timestamps, result->text, offset);
        for (auto const& segment : segments) {
            require(!segment.text.empty());
            require(Quill::is_valid_utf8(segment.text));
            require(Quill::trim_white_space(segment.text) == segment.text);
        }
        auto transcript = Quill::transcript_text(segments);
        require(Quill::is_valid_utf8(transcript));
        require(transcript.empty() || transcript.front() == '[');
    }
    return 0;
}
