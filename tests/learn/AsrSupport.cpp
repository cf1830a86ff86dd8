#include "AsrSupport.h"

#include "common/ChildRun.h"
#include "learn/asr/Model.h"
#include "learn/asr/Recognition.h"

#include <cmath>
#include <fmt/format.h>
#include <sys/wait.h>

namespace Quill::Testing {

namespace fs = std::filesystem;

Result<void> run_tool(std::string const& program, std::vector<std::string> const& args)
{
    auto ended = run_child({ .program = program, .args = args, .search_path = true });
    if (!ended)
        return fail(fmt::format("{} did not start: {}", program, ended.error().to_string()));
    if (!WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0)
        return fail(fmt::format("{} failed ({}): {}", program, ended->status, ended->errors));
    return {};
}

Result<void> make_fake_model(fs::path const& root, FakeModel kind)
{
    std::vector<std::string> args { QUILL_FAKE_SENSE_VOICE_SCRIPT, sense_voice_dir(root).string() };
    if (kind == FakeModel::Broken)
        args.emplace_back("broken");
    if (kind == FakeModel::Plain)
        args.emplace_back("plain");
    return run_tool("/usr/bin/python3", args);
}

Result<void> make_speech(fs::path const& path, std::string const& words)
{
    return run_tool("espeak-ng", { "-v", "cmn", "-w", path.string(), words });
}

Result<void> make_speech_wav16k(fs::path const& path, std::int64_t samples)
{
    auto speech = path.parent_path() / (path.filename().string() + ".speech.wav");
    TRY(make_speech(speech, "今天天气很好"));
    // Resampled first, so that the padding counts samples at 16 kHz; the speech is cut where it is longer.
    auto made = run_tool("ffmpeg",
        { "-nostdin", "-hide_banner", "-loglevel", "error", "-i", speech.string(), "-af",
            fmt::format("aresample=16000,apad=whole_len={0},atrim=end_sample={0}", samples), "-ac", "1", "-ar", "16000",
            "-c:a", "pcm_s16le", "-y", path.string() });
    std::error_code ignored;
    fs::remove(speech, ignored);
    return made;
}

namespace {

// The frames the model sees for a window, as the library's front end makes them (measured on 1.13.8): a feature
// frame every 10 ms (160 samples, rounded), then one frame per 6 of them, the edges padded.
std::int64_t model_frames(std::int64_t samples)
{
    std::int64_t features = (samples + 80) / 160;
    return (features + 3) / 6;
}

} // namespace

std::string fake_model_transcript(std::int64_t samples)
{
    std::vector<TranscriptSegment> segments;
    for (std::int64_t first = 0; first < samples; first += ASR_WINDOW_SAMPLES) {
        auto count = std::min<std::int64_t>(ASR_WINDOW_SAMPLES, samples - first);
        float offset = static_cast<float>(static_cast<double>(first) / ASR_SAMPLE_RATE);
        auto frames = model_frames(count) + 4;
        std::string pending;
        float start = 0;
        for (std::int64_t frame = 4; frame < frames; ++frame) {
            auto step = (frame - 4) % 8;
            // 60 ms per frame, written by the library with two decimals.
            float time = static_cast<float>(static_cast<double>((frame - 4) * 6) / 100.0) + offset;
            if (step == 0) {
                pending = "你";
                start = time;
            } else if (step == 2) {
                pending += "好";
            } else if (step == 4) {
                segments.push_back({ pending + "。", start });
                pending.clear();
            }
        }
        if (!pending.empty())
            segments.push_back({ pending, start });
    }
    return transcript_text(segments);
}

} // namespace Quill::Testing
