#pragma once

#include "common/Error.h"
#include "common/Json.h"
#include "learn/asr/Transcript.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Recognising a 16 kHz WAVE file: the engine that runs the model, and the recognition around it (model check,
// windows, segments, progress events). Shared by the transcription commands and the assistant's voice input.

// Samples per window (20 s at 16000 Hz): one decode never sees more.
inline constexpr std::uint32_t ASR_WINDOW_SAMPLES = 320000;
inline constexpr std::uint32_t ASR_SAMPLE_RATE = 16000;

// One recognition as an engine runs it.
struct AsrRun {
    // The model folder (sense_voice_dir of the resource root).
    std::filesystem::path model_dir;
    std::filesystem::path wav;
    std::string language;
    // At least 1.
    int threads { 1 };
    // Has the library print the configuration it received (to the engine's log).
    bool debug { false };
};

// The library's answer for one window, unread.
struct AsrWindow {
    // From 1.
    std::uint32_t number { 0 };
    std::uint32_t total { 0 };
    std::string result;
};

// Runs the model over a file, window by window. The helper engine is the application's; the scripted one answers
// fixed window results, for tests of callers that need no model.
class AsrEngine {
public:
    virtual ~AsrEngine() = default;
    // Calls `on_window` for each window in order; its failure ends the run with it. Fails with the texts of an
    // unreadable file, a wrong sample rate, a recogniser that could not be made and a window without result, or
    // with Error::stopped().
    virtual ErrorOr<void> run(
        AsrRun const& run, std::function<ErrorOr<void>(AsrWindow const&)> const& on_window) const = 0;
};

struct HelperAsrEngineOptions {
    // The helper program. Default: quillstrand-asr beside the running executable.
    std::filesystem::path program {};
    // The run stops, killing the helper, once this descriptor turns readable. Default: -1, never.
    int stop_fd { -1 };
    // Receives the helper's standard error, when there is any. Default: nothing.
    std::function<void(std::string_view)> log {};
};

// The model in the helper process quillstrand-asr: a model that makes the library end its process ends only the
// helper. One that ends before it said "ready" could not make the recogniser; one that ends later gave no result.
class HelperAsrEngine final : public AsrEngine {
public:
    explicit HelperAsrEngine(HelperAsrEngineOptions options = {});
    ErrorOr<void> run(
        AsrRun const& run, std::function<ErrorOr<void>(AsrWindow const&)> const& on_window) const override;

private:
    HelperAsrEngineOptions m_options;
};

// Answers the given window results, numbered in order, whatever the file; or `failure` before any.
class ScriptedAsrEngine final : public AsrEngine {
public:
    explicit ScriptedAsrEngine(std::vector<std::string> windows, std::optional<Error> failure = std::nullopt);
    ErrorOr<void> run(
        AsrRun const& run, std::function<ErrorOr<void>(AsrWindow const&)> const& on_window) const override;

private:
    std::vector<std::string> m_windows;
    std::optional<Error> m_failure;
};

// Receives events for the interface: the event name and its payload.
using AsrEventSink = std::function<void(std::string_view event, Json const& payload)>;

// Sends "learn:asr" {id, stage, done, total}; a sink that throws is ignored.
void emit_asr_progress(AsrEventSink const& sink, std::int64_t material_id, std::string_view stage, std::uint32_t done,
    std::uint32_t total);

// Recognises the whole file under `root` (the resource root), sending no events. Fails with the model-missing,
// path, read, sample-rate, recogniser and window texts.
ErrorOr<std::vector<TranscriptSegment>> transcribe_wav(AsrEngine const& engine, std::filesystem::path const& root,
    std::filesystem::path const& wav, std::string_view language, int threads);

// The same with the language "zh", sending "learn:asr" with stage "recognize", window number and window count after
// each window.
ErrorOr<std::vector<TranscriptSegment>> transcribe_wav_chunked(AsrEngine const& engine,
    std::filesystem::path const& root, std::filesystem::path const& wav, int threads, std::int64_t material_id,
    AsrEventSink const& events);

// The failure text when no resource root holds the model folder.
std::string asr_model_missing_text();

struct ConvertOptions {
    // The container of the input, when the caller knows it (ffmpeg's -f). Default: ffmpeg guesses.
    std::optional<std::string> format {};
    // The conversion stops, killing ffmpeg, once this descriptor turns readable. Default: -1, never.
    int stop_fd { -1 };
};

// Converts any audio ffmpeg reads into a one-channel 16-bit PCM WAVE file at 16000 Hz, overwriting `output`. Both
// paths are plain files whatever their names, and the input cannot make ffmpeg open anything but files. Fails with
// "调不了系统转码工具 ffmpeg：…", "音频转码失败：" + what ffmpeg said, or "音频转码没有产出文件".
ErrorOr<void> convert_to_wav16k(
    std::filesystem::path const& input, std::filesystem::path const& output, ConvertOptions const& options = {});

// The ffmpeg arguments of that conversion (after the program name).
std::vector<std::string> convert_to_wav16k_arguments(
    std::filesystem::path const& input, std::filesystem::path const& output, std::optional<std::string> const& format);

} // namespace Quill
