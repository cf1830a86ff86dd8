#pragma once

#include "common/Result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// What recognition makes of speech: time-stamped segments, and the transcript text stored with a material (one line
// per segment, "[mm:ss] text"). Pure functions, shared by the transcription commands and the assistant's voice input.

// The recogniser's answer for one window of audio.
struct RecognizerResult {
    std::string text;
    std::vector<std::string> tokens;
    // The start of each token in seconds from the start of the window, when the model gives them.
    std::optional<std::vector<float>> timestamps;
};

// Reads the recogniser's JSON for one window: "text" (text) and "tokens" (texts) are required, "timestamps"
// (numbers) optional; other keys are ignored. Anything else fails with "这一段没有返回结果".
Result<RecognizerResult> parse_recognizer_result(std::string_view json);

struct TranscriptSegment {
    // Trimmed, never empty.
    std::string text;
    // Seconds from the start of the whole audio.
    float start { 0 };
};

// Characters a segment holds before it is cut at a comma-like character or, without one late enough, at this length.
inline constexpr std::size_t SEGMENT_MAX_CHARS = 40;
// A comma-like character before this position does not end a segment.
inline constexpr std::size_t SEGMENT_MIN_CUT = 20;

// Cuts one window into segments: token by token when every token has its time (a segment ends after a sentence end
// "!;?！；？。", and one longer than 40 characters at its last space or comma-like character from position 20 on,
// else after 40 characters); otherwise the window's trimmed text is one segment at the window's start. U+2581 in a
// token reads as a space.
std::vector<TranscriptSegment> asr_transcript_lines(std::vector<std::string> const& tokens,
    std::optional<std::vector<float>> const& timestamps, std::string_view text, float window_offset);

// "[mm:ss] text" (minutes not folded into hours; a start that is negative, not a number or infinite counts as 0);
// nothing for a segment whose trimmed text is empty.
std::optional<std::string> transcript_line(TranscriptSegment const& segment);
// The lines of the segments joined by "\n", without one after the last.
std::string transcript_text(std::vector<TranscriptSegment> const& segments);

} // namespace Quill
