#pragma once

#include "common/Result.h"
#include "speech/Protocol.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

namespace Platform {
class PathResolver;
}

// One built-in voice. Its position in `TTS_VOICES` is also the index of its engine slot.
struct TtsVoice {
    std::string_view id;
    std::string_view language;
    std::string_view model_folder;
    std::string_view model_file;
    std::int32_t speaker_id;
};

inline constexpr std::array<TtsVoice, 2> TTS_VOICES { {
    { "builtin:female", "zh", "vits-piper-zh_CN-xiao_ya-medium-int8", "zh_CN-xiao_ya-medium.onnx", 0 },
    { "builtin:male", "zh", "vits-piper-zh_CN-chaowen-medium-int8", "zh_CN-chaowen-medium.onnx", 0 },
} };

// A clip cache folder keeps at most this many clips after each synthesis.
inline constexpr std::size_t TTS_CACHE_CLIPS = 400;

// "zh" when the text holds a CJK ideograph (U+3400–U+9FFF or U+F900–U+FAFF), else "en".
std::string_view tts_language(std::string_view text);

// The row that speaks `text`: the one named `voice` when it speaks the text's language, else the first that does.
// The error is the worker's message for a language no voice speaks.
Result<std::size_t> tts_choose_voice(std::string_view text, std::string_view voice);

// The integer nearest to rate × 100 (a half away from zero), saturated to 32 bits; NaN gives 0.
std::int32_t tts_rate_key(float rate);
// The speaking speed handed to the engine: the rate clamped to 0.5 … 2.0.
float tts_speed(float rate);

// The cache key of a clip: SipHash-1-3 over the model folder name, 0xFF, the text, 0xFF and the rate key.
std::uint64_t tts_cache_key(std::string_view model_folder, std::string_view text, std::int32_t rate_key);
// "<16 lower-case hex digits>.wav".
std::string tts_clip_name(std::uint64_t key);

// The canonical 44-byte header of a 16-bit mono clip of `samples` samples; a rate below 1 is written as 1.
std::array<unsigned char, 44> wav_header(std::int32_t sample_rate, std::uint32_t samples);
// One float sample as 16-bit PCM: clamped to ±1, scaled by 32767, truncated toward zero; NaN gives 0.
std::int16_t pcm16_sample(float sample);
// All samples as little-endian 16-bit PCM.
std::string pcm16_bytes(std::span<float const> samples);

// Writes a clip: the header and samples into `<path>.tmp`, renamed onto `path` after the last write so a torn
// clip never becomes a cache hit. The error is the user's message for the step that failed.
Result<void> write_wav_clip(
    std::filesystem::path const& path, std::int32_t sample_rate, std::span<float const> samples);

// The folder's clips: entries named "*.wav" (exactly, not folders) whose own modification time can be read, as
// (modification time in nanoseconds since the epoch, path) in listing order.
std::vector<std::pair<std::int64_t, std::filesystem::path>> tts_cache_entries(std::filesystem::path const& cache_dir);
// Deletes the oldest clips beyond `keep` (stable by listing order for equal times); errors are ignored.
void prune_tts_cache(std::filesystem::path const& cache_dir, std::size_t keep = TTS_CACHE_CLIPS);

// The model folder of a voice under a model root.
std::filesystem::path tts_model_dir(std::filesystem::path const& root, TtsVoice const& voice);
// Those of date.fst, number.fst and phone.fst (in that order) that are regular files in the folder.
std::vector<std::filesystem::path> tts_rule_fsts(std::filesystem::path const& model_dir);

// The first candidate in which every voice has its model file and tokens.txt as regular files.
std::optional<std::filesystem::path> tts_model_root_among(std::span<std::filesystem::path const> candidates);
// The candidates: the resource folder's "resources", the resource folder itself, then (development builds only)
// the source tree's resources folder.
std::vector<std::filesystem::path> tts_model_root_candidates(Platform::PathResolver const& paths);
std::optional<std::filesystem::path> tts_model_root(Platform::PathResolver const& paths);

// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string tts_path_text(std::filesystem::path const& path);

// The engine configuration of one voice in its model folder.
Speech::TtsEngineConfig tts_engine_config(std::filesystem::path const& model_dir, TtsVoice const& voice);

} // namespace Quill
