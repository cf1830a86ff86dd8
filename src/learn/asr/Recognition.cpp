#include "learn/asr/Recognition.h"

#include "common/ChildRun.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "learn/asr/HelperLines.h"
#include "learn/asr/Model.h"
#include "platform/Paths.h"

#include <algorithm>
#include <fmt/format.h>
#include <sys/wait.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr char const* NO_RESULT = "这一段没有返回结果";
constexpr char const* HELPER_PROGRAM = "quillstrand-asr";

std::string joined(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string out;
    for (auto const& part : parts) {
        if (!out.empty())
            out.append(separator);
        out.append(part);
    }
    return out;
}

std::string no_recognizer_text(fs::path const& model_dir)
{
    return fmt::format(
        "创建识别器失败（模型目录：{}）。模型可能损坏，请重新下载语音模型，整个替换旧的文件夹。", path_text(model_dir));
}

std::string unreadable_audio_text(fs::path const& wav)
{
    return fmt::format("读音频失败：{}（sherpa-onnx 只认 16-bit PCM WAV）", path_text(wav));
}

// The segments of every window, in order, with an event after each when `events` is given.
ErrorOr<std::vector<TranscriptSegment>> recognize(AsrEngine const& engine, fs::path const& root, fs::path const& wav,
    std::string_view language, int threads, std::function<void(AsrWindow const&)> const& after_window)
{
    if (auto missing = asr_missing_model_files(root); !missing.empty())
        return std::unexpected(
            Error::message(fmt::format("语音模型不在：{}\n{}", joined(missing, "、"), ASR_MODEL_FETCH_HINT)));
    auto const& bytes = wav.native();
    if (bytes.find('\0') != std::string::npos)
        return std::unexpected(Error::message("音频路径含有空字符：" + utf8_lossy(bytes)));
    if (!is_valid_utf8(bytes))
        return std::unexpected(Error::message("音频路径不是合法 UTF-8：" + path_text(wav)));
    if (language.find('\0') != std::string_view::npos)
        return std::unexpected(Error::message("识别语言含有空字符"));

    std::vector<TranscriptSegment> segments;
    TRY(engine.run({ .model_dir = sense_voice_dir(root),
                       .wav = wav,
                       .language = std::string(language),
                       .threads = std::max(threads, 1) },
        [&](AsrWindow const& window) -> ErrorOr<void> {
            auto result = parse_recognizer_result(window.result);
            if (!result)
                return std::unexpected(Error::message(NO_RESULT));
            float offset
                = static_cast<float>(static_cast<double>(window.number - 1) * ASR_WINDOW_SAMPLES / ASR_SAMPLE_RATE);
            auto lines = asr_transcript_lines(result->tokens, result->timestamps, result->text, offset);
            segments.insert(
                segments.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
            if (after_window)
                after_window(window);
            return {};
        }));
    return segments;
}

} // namespace

HelperAsrEngine::HelperAsrEngine(HelperAsrEngineOptions options)
    : m_options(std::move(options))
{
    if (m_options.program.empty())
        m_options.program = Platform::executable_dir().value_or(fs::path(".")) / HELPER_PROGRAM;
}

ErrorOr<void> HelperAsrEngine::run(
    AsrRun const& run, std::function<ErrorOr<void>(AsrWindow const&)> const& on_window) const
{
    std::optional<AsrWaveLine> wave;
    bool ready = false;
    std::uint32_t windows = 0;
    std::uint32_t total = 0;
    bool misbehaved = false;
    bool window_failed = false;
    std::vector<std::string> args { run.model_dir.string(), run.wav.string(), run.language,
        std::to_string(run.threads) };
    if (run.debug)
        args.emplace_back("debug");
    auto outcome = run_child({ .program = m_options.program.string(),
        .args = std::move(args),
        .on_output_line = [&](std::string_view text) -> ErrorOr<void> {
            // Each line must come in its place: the wave, "ready", then the windows in order.
            auto line = parse_asr_helper_line(text);
            auto* window = line ? std::get_if<AsrWindowLine>(&*line) : nullptr;
            if (line && std::holds_alternative<AsrWaveLine>(*line) && !wave) {
                wave = std::get<AsrWaveLine>(*line);
                return {};
            }
            if (line && std::holds_alternative<AsrReadyLine>(*line) && wave && !ready) {
                ready = true;
                return {};
            }
            if (window && ready && window->number == windows + 1 && (windows == 0 || window->total == total)) {
                windows = window->number;
                total = window->total;
                auto taken = on_window({ window->number, window->total, std::move(window->result) });
                window_failed = !taken;
                return taken;
            }
            misbehaved = true;
            return std::unexpected(Error::invalid("识别进程的输出不对"));
        },
        .stop_fd = m_options.stop_fd });
    if (outcome && m_options.log && !outcome->errors.empty())
        m_options.log(outcome->errors);
    // The helper reads the audio before it loads anything of the model: an end before the wave line is the audio's.
    auto abnormal_end = [&]() -> ErrorOr<void> {
        if (!wave)
            return std::unexpected(Error::message(unreadable_audio_text(run.wav)));
        if (!ready)
            return std::unexpected(Error::message(no_recognizer_text(run.model_dir)));
        return std::unexpected(Error::message(NO_RESULT));
    };
    if (!outcome) {
        if (window_failed || outcome.error().kind() == Error::Kind::Stopped)
            return std::unexpected(std::move(outcome).error());
        if (misbehaved)
            return abnormal_end();
        return std::unexpected(Error::message(
            fmt::format("启动识别进程失败（{}）：{}", path_text(m_options.program), outcome.error().text())));
    }
    int status = outcome->status;
    if (!WIFEXITED(status))
        return abnormal_end();
    switch (static_cast<AsrHelperExit>(WEXITSTATUS(status))) {
    case AsrHelperExit::Done: {
        std::uint32_t expected
            = wave ? static_cast<std::uint32_t>((wave->samples + ASR_WINDOW_SAMPLES - 1) / ASR_WINDOW_SAMPLES) : 1;
        if (!ready || windows != expected)
            return abnormal_end();
        return {};
    }
    case AsrHelperExit::Unreadable:
        return std::unexpected(Error::message(unreadable_audio_text(run.wav)));
    case AsrHelperExit::WrongRate:
        if (!wave)
            return abnormal_end();
        return std::unexpected(Error::message(fmt::format(
            "采样率是 {} Hz，需要 {} Hz。先用 16k 单声道转一道再来。", wave->sample_rate, ASR_SAMPLE_RATE)));
    case AsrHelperExit::Library:
        return std::unexpected(
            Error::message("识别进程载入不了语音库：" + std::string(trim_white_space(utf8_lossy(outcome->errors)))));
    case AsrHelperExit::NoRecognizer:
        return std::unexpected(Error::message(no_recognizer_text(run.model_dir)));
    case AsrHelperExit::NoResult:
        return std::unexpected(Error::message(NO_RESULT));
    case AsrHelperExit::Usage:
        break;
    }
    return abnormal_end();
}

ScriptedAsrEngine::ScriptedAsrEngine(std::vector<std::string> windows, std::optional<Error> failure)
    : m_windows(std::move(windows))
    , m_failure(std::move(failure))
{
}

ErrorOr<void> ScriptedAsrEngine::run(
    AsrRun const&, std::function<ErrorOr<void>(AsrWindow const&)> const& on_window) const
{
    if (m_failure)
        return std::unexpected(*m_failure);
    auto total = static_cast<std::uint32_t>(m_windows.size());
    for (std::uint32_t number = 1; number <= total; ++number)
        TRY(on_window({ number, total, m_windows[number - 1] }));
    return {};
}

void emit_asr_progress(
    AsrEventSink const& sink, std::int64_t material_id, std::string_view stage, std::uint32_t done, std::uint32_t total)
{
    if (!sink)
        return;
    Json payload = Json::object();
    payload["id"] = material_id;
    payload["stage"] = stage;
    payload["done"] = done;
    payload["total"] = total;
    try {
        sink("learn:asr", payload);
    } catch (...) {
        // A lost progress event costs the interface a step of its bar, nothing else.
    }
}

ErrorOr<std::vector<TranscriptSegment>> transcribe_wav(
    AsrEngine const& engine, fs::path const& root, fs::path const& wav, std::string_view language, int threads)
{
    return recognize(engine, root, wav, language, threads, {});
}

ErrorOr<std::vector<TranscriptSegment>> transcribe_wav_chunked(AsrEngine const& engine, fs::path const& root,
    fs::path const& wav, int threads, std::int64_t material_id, AsrEventSink const& events)
{
    return recognize(engine, root, wav, "zh", threads, [&](AsrWindow const& window) {
        emit_asr_progress(events, material_id, "recognize", window.number, window.total);
    });
}

std::string asr_model_missing_text()
{
    return fmt::format("语音模型不在：{}", ASR_MODEL_FETCH_HINT);
}

std::vector<std::string> convert_to_wav16k_arguments(
    fs::path const& input, fs::path const& output, std::optional<std::string> const& format)
{
    // "file:" keeps names beginning with "-" or holding "concat:" plain files; the whitelist keeps a playlist inside
    // a downloaded file from reaching the network.
    std::vector<std::string> args { "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file" };
    if (format) {
        args.emplace_back("-f");
        args.push_back(*format);
    }
    args.emplace_back("-i");
    args.push_back("file:" + fs::absolute(input).string());
    for (auto const* word : { "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "wav", "-y" })
        args.emplace_back(word);
    args.push_back("file:" + fs::absolute(output).string());
    return args;
}

ErrorOr<void> convert_to_wav16k(fs::path const& input, fs::path const& output, ConvertOptions const& options)
{
    auto outcome = run_child({ .program = "ffmpeg",
        .args = convert_to_wav16k_arguments(input, output, options.format),
        .search_path = true,
        .stop_fd = options.stop_fd });
    if (!outcome) {
        if (outcome.error().kind() == Error::Kind::Stopped)
            return std::unexpected(std::move(outcome).error());
        return std::unexpected(Error::message("调不了系统转码工具 ffmpeg：" + outcome.error().text()));
    }
    if (!WIFEXITED(outcome->status) || WEXITSTATUS(outcome->status) != 0)
        return std::unexpected(
            Error::message("音频转码失败：" + std::string(trim_white_space(utf8_lossy(outcome->errors)))));
    std::error_code error;
    if (!fs::is_regular_file(output, error))
        return std::unexpected(Error::message("音频转码没有产出文件"));
    return {};
}

} // namespace Quill
