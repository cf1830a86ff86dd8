#include "learn/asr/Transcript.h"

#include "common/Json.h"
#include "common/Unicode.h"

#include <cmath>
#include <fmt/format.h>
#include <utility>

namespace Quill {

namespace {

constexpr char const* NO_RESULT = "这一段没有返回结果";
constexpr char32_t WORD_START = U'\u2581';

bool is_sentence_end(char32_t c)
{
    return c == U'!' || c == U';' || c == U'?' || c == U'！' || c == U'；' || c == U'？' || c == U'。';
}

bool is_comma_like(char32_t c)
{
    return c == U' ' || c == U',' || c == U'、' || c == U'，';
}

using Pending = std::vector<std::pair<char32_t, float>>;

// Emits the first `count` pending characters as one segment (without the white space around them) and drops them.
void flush(Pending& pending, std::size_t count, std::vector<TranscriptSegment>& segments)
{
    std::size_t first = 0;
    while (first < count && is_white_space(pending[first].first))
        ++first;
    std::size_t end = count;
    while (end > first && is_white_space(pending[end - 1].first))
        --end;
    if (first < end) {
        TranscriptSegment segment;
        segment.start = pending[first].second;
        for (auto index = first; index < end; ++index)
            append_utf8(segment.text, pending[index].first);
        segments.push_back(std::move(segment));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
}

} // namespace

Result<RecognizerResult> parse_recognizer_result(std::string_view text)
{
    auto json = parse_json_strict(text, { .refuse_duplicate_keys = false });
    if (!json || !json->is_object())
        return fail(NO_RESULT);
    auto const& object = *json;
    auto text_value = object.find("text");
    auto tokens_value = object.find("tokens");
    if (text_value == object.end() || !text_value->is_string() || tokens_value == object.end()
        || !tokens_value->is_array())
        return fail(NO_RESULT);
    RecognizerResult result;
    result.text = text_value->get<std::string>();
    for (auto const& token : *tokens_value) {
        if (!token.is_string())
            return fail(NO_RESULT);
        result.tokens.push_back(token.get<std::string>());
    }
    if (auto timestamps = object.find("timestamps"); timestamps != object.end() && !timestamps->is_null()) {
        if (!timestamps->is_array())
            return fail(NO_RESULT);
        std::vector<float> times;
        for (auto const& time : *timestamps) {
            if (!time.is_number())
                return fail(NO_RESULT);
            times.push_back(time.get<float>());
        }
        result.timestamps = std::move(times);
    }
    return result;
}

std::vector<TranscriptSegment> asr_transcript_lines(std::vector<std::string> const& tokens,
    std::optional<std::vector<float>> const& timestamps, std::string_view text, float window_offset)
{
    std::vector<TranscriptSegment> segments;
    if (!timestamps || tokens.empty() || timestamps->size() != tokens.size()) {
        auto trimmed = trim_white_space(text);
        if (!trimmed.empty())
            segments.push_back({ utf8_lossy(trimmed), window_offset });
        return segments;
    }
    Pending pending;
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        float time = (*timestamps)[index] + window_offset;
        std::string_view token = tokens[index];
        for (std::size_t offset = 0; offset < token.size();) {
            auto c = next_scalar(token, offset);
            pending.emplace_back(c == WORD_START ? U' ' : c, time);
            if (is_sentence_end(c))
                flush(pending, pending.size(), segments);
        }
        while (pending.size() > SEGMENT_MAX_CHARS) {
            std::size_t cut = SEGMENT_MAX_CHARS;
            for (std::size_t position = pending.size(); position-- > 0;) {
                if (is_comma_like(pending[position].first)) {
                    if (position >= SEGMENT_MIN_CUT)
                        cut = position + 1;
                    break;
                }
            }
            flush(pending, cut, segments);
        }
    }
    flush(pending, pending.size(), segments);
    return segments;
}

std::optional<std::string> transcript_line(TranscriptSegment const& segment)
{
    auto text = trim_white_space(segment.text);
    if (text.empty())
        return std::nullopt;
    // Whole seconds; beyond about 31,000 years the mark stops growing rather than overflowing.
    double start = segment.start;
    std::int64_t seconds = 0;
    if (std::isfinite(start) && start > 0)
        seconds = static_cast<std::int64_t>(std::floor(std::min(start, 1e12)));
    return fmt::format("[{:02}:{:02}] {}", seconds / 60, seconds % 60, text);
}

std::string transcript_text(std::vector<TranscriptSegment> const& segments)
{
    std::string text;
    for (auto const& segment : segments) {
        auto line = transcript_line(segment);
        if (!line)
            continue;
        if (!text.empty())
            text += '\n';
        text += *line;
    }
    return text;
}

} // namespace Quill
