/*
 * Turns an uploaded recording into text through the agent_voice_transcribe command. The command
 * decodes the payload and finds the model folder, then hands a job to the shared runtime and waits
 * for its result. The job writes the bytes into a private temporary folder, converts them to WAV,
 * runs the speech engine and joins the segments it returns. The folder's owner object clears it
 * away on success and on failure alike.
 */
#include "agent/TurnState.h"
#include "agent/data/DataTools.h"
#include "common/Confined.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "learn/Commands.h"
#include "learn/asr/Model.h"
#include "learn/asr/Recognition.h"
#include "lib/App.h"
#include "lib/Runtime.h"

#include <fmt/format.h>

namespace Quill {

namespace {

constexpr int VOICE_THREADS = 4;
constexpr char const* VOICE_MODEL_MISSING = "语音模型不在：先跑 pnpm fetch:asr-model（约 228 MB，之后随包分发）。";
constexpr char const* VOICE_NOTHING_HEARD = "这段录音里没有识别出文字。";

// Removes the work folder with everything in it when the transcription ends, however it ends.
class WorkFolder {
public:
    explicit WorkFolder(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    // A failed removal is ignored: a destructor has nobody to report to, and the transcript does
    // not depend on it.
    ~WorkFolder()
    {
        // Removed from the temporary folder down, links inside removed as links, never entered.
        if (auto folder = ConfinedPath::in_root(m_path, ""))
            (void)confined_remove_tree(*folder);
    }
    // A copy would be a second owner, and the first one destroyed would delete the folder under
    // the other.
    WorkFolder(WorkFolder const&) = delete;
    WorkFolder& operator=(WorkFolder const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Owns everything the job reads, so the decoded bytes and strings are moved in rather than
// borrowed from the command's arguments.
struct VoiceJob {
    std::string bytes;
    std::string mime;
    std::string lang;
    std::filesystem::path model_root;
};

ErrorOr<std::string> transcribe_recording(
    VoiceJob const& job, AsrEngine const& engine, std::function<void()> const& probe)
{
    // A private folder (0700, made exclusively): nobody else can list or read the recording while it is worked on.
    WorkFolder folder(TRY(asr_temp_dir("voice")));
    // Called once the folder exists and before anything is written to it.
    if (probe)
        probe();
    // The upload never carries the converter's output name, so a WAV upload is not converted onto itself.
    auto upload = folder.path() / fmt::format("upload.{}", voice_extension(job.mime));
    auto written = create_new_file(upload, job.bytes, 0600);
    if (!written)
        return std::unexpected(Error::message(fmt::format("写录音失败：{}", written.error())));
    // A false result without an error means the name was already taken, so it is reported as
    // EEXIST.
    if (!*written)
        return std::unexpected(Error::message(fmt::format("写录音失败：{}", errno_text(EEXIST))));
    auto wav = folder.path() / "input.wav";
    TRY(convert_to_wav16k(upload, wav));
    auto segments = TRY(transcribe_wav(engine, job.model_root, wav, job.lang, VOICE_THREADS));
    std::string text;
    // Pieces are trimmed and empty ones skipped, so exactly one space stands between two: \" a \",
    // \"\" and \"b\" give \"a b\".
    for (auto const& segment : segments) {
        auto piece = trim_white_space(segment.text);
        if (piece.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += piece;
    }
    // Silence is an error, so the caller never gets an empty transcript as a success.
    if (trim_white_space(text).empty())
        return std::unexpected(Error::message(VOICE_NOTHING_HEARD));
    return text;
}

} // namespace

// Looks for a part of the type: \"audio/x-wav\" gives wav, \"audio/mpeg\" gives mp3, and anything
// else, an empty type included, gives m4a. The result is one of three fixed words, so no caller
// text gets into the file name.
std::string_view voice_extension(std::string_view mime)
{
    if (mime.find("wav") != std::string_view::npos)
        return "wav";
    if (mime.find("mpeg") != std::string_view::npos || mime.find("mp3") != std::string_view::npos)
        return "mp3";
    return "m4a";
}

void register_voice_command(CommandRegistry& registry, DataToolOptions const& options)
{
    // One engine is shared by all calls of the command. It and the two values below are copied out
    // of options, which is only a reference and may be gone when the command runs.
    auto engine = options.asr_engine ? options.asr_engine : std::make_shared<HelperAsrEngine const>();
    auto resource_folder = options.asr_resource_folder;
    auto probe = options.task_probe;
    registry.add_async("agent_voice_transcribe", { "mime", "data", "lang" },
        [engine, resource_folder, probe](
            std::string mime, std::string data, std::string lang, App& app) -> ErrorOr<std::string> {
            // The payload and the model are checked before the job starts, so neither failure
            // creates a folder.
            auto bytes = decode_attachment_payload(data);
            if (!bytes)
                return std::unexpected(Error::message(std::move(bytes).error()));
            auto root = asr_resource_root(app, resource_folder);
            if (!root)
                return std::unexpected(Error::message(VOICE_MODEL_MISSING));
            VoiceJob job { std::move(*bytes), std::move(mime), std::move(lang), std::move(*root) };
            // The lambda borrows job, engine and probe, which relies on block_on returning only
            // after the work has ended.
            auto outcome
                = Runtime::shared().block_on([&] { return transcribe_recording(job, *engine, probe); }, "任务异常结束");
            if (!outcome)
                return std::unexpected(Error::message(fmt::format("语音转写失败：{}", outcome.error())));
            return std::move(*outcome);
        });
}

} // namespace Quill
