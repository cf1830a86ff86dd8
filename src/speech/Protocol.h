#pragma once

#include "common/Result.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Speech {

// The configuration of one offline speech engine (a VITS voice); texts left empty are passed as null.
struct TtsEngineConfig {
    std::string model;
    std::string lexicon;
    std::string tokens;
    std::string dict_dir;
    float noise_scale { 0.667f };
    float noise_scale_w { 0.8f };
    float length_scale { 1.0f };
    std::int32_t num_threads { 4 };
    std::int32_t debug { 0 };
    std::string provider { "cpu" };
    std::string rule_fsts;
    std::int32_t max_num_sentences { 1 };
    float silence_scale { 0.0f };
};

// One synthesis: the text and the generation settings.
struct TtsGeneration {
    std::string text;
    float speed { 1.0f };
    std::int32_t sid { 0 };
    float silence_scale { 0.2f };
    std::int32_t num_steps { 5 };
};

struct GeneratedAudio {
    std::vector<float> samples;
    std::int32_t sample_rate { 0 };
};

// Frames between the application and its speech helper, on the helper's standard input and output: one kind
// byte, the payload's length as 4 little-endian bytes, the payload.
enum class FrameKind : std::uint8_t {
    // Application → helper.
    CreateTts = 1,
    Generate = 2,
    // Helper → application.
    Created = 3,
    Failed = 4,
    Audio = 5,
    NoAudio = 6,
};

struct Frame {
    FrameKind kind;
    std::string payload;
};

inline constexpr std::size_t FRAME_HEADER_BYTES = 5;
// Audio above this rate is refused; with the ten-minute cap it bounds one clip to about 230 MB of samples.
inline constexpr std::int32_t MAX_AUDIO_SAMPLE_RATE = 96'000;
// Rates below this count as this when the ten-minute cap is worked out.
inline constexpr std::int32_t MIN_CAPPED_SAMPLE_RATE = 8'000;
inline constexpr std::int64_t MAX_AUDIO_SECONDS = 600;
// The most samples one clip may hold: ten minutes at the highest rate.
inline constexpr std::size_t MAX_CLIP_SAMPLES = static_cast<std::size_t>(MAX_AUDIO_SAMPLE_RATE * MAX_AUDIO_SECONDS);
// The largest payload either side sends: a ten-minute clip at the highest rate.
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 8 + 4 * MAX_CLIP_SAMPLES;

// The helper's command line: this argument and the application's process id. The helper serves only while that
// process is its parent.
inline constexpr char const* PARENT_PID_ARGUMENT = "--parent-pid";

std::string encode_frame(FrameKind kind, std::string_view payload);

// Cuts a byte stream into frames. A header with an unknown kind or a payload over the limit puts the reader in
// a failed state; it holds at most one partial frame, growing only as its bytes arrive.
class FrameReader {
public:
    explicit FrameReader(std::size_t max_payload = MAX_FRAME_PAYLOAD)
        : m_max_payload(max_payload)
    {
    }

    Result<void> feed(std::string_view bytes);
    std::optional<Frame> next();
    // True while part of a frame has arrived without the rest.
    bool has_partial() const { return !m_pending.empty(); }

private:
    std::size_t m_max_payload;
    std::string m_pending;
    std::deque<Frame> m_frames;
    std::optional<std::string> m_error;
};

std::string encode_engine_config(TtsEngineConfig const& config);
Result<TtsEngineConfig> decode_engine_config(std::string_view payload);
std::string encode_generation(TtsGeneration const& generation);
Result<TtsGeneration> decode_generation(std::string_view payload);
// The rate, the count and the samples; the count must fill the payload exactly and stay within ten minutes.
std::string encode_audio(std::int32_t sample_rate, float const* samples, std::size_t count);
// The frame header, rate and count of an audio frame, which the samples' own bytes follow; a clip is sent without
// copying its samples.
std::string audio_frame_head(std::int32_t sample_rate, std::size_t count);

// One answer of the helper. `audio` is filled for an audio frame only; other answers carry nothing the application
// reads, and their payload is passed over.
struct Answer {
    FrameKind kind;
    GeneratedAudio audio;
};

// Fills the front of the buffer with the next bytes of the stream and answers how many; 0 at its end.
using ReadSome = std::function<Result<std::size_t>(std::span<char>)>;

// Reads one answer from the helper's stream. The header is checked like FrameReader's; an audio frame's rate and
// count are checked against the caps and the frame's length before any sample is read, and the samples are then
// read straight into the clip, which grows only as they arrive.
Result<Answer> read_answer(ReadSome const& read_some, std::size_t max_payload = MAX_FRAME_PAYLOAD);

} // namespace Quill::Speech
