#include "learn/commands/MaterialAsr.h"

#include "common/Confined.h"
#include "common/Unicode.h"
#include "learn/MaterialStore.h"
#include "learn/asr/Model.h"
#include "learn/asr/Transcript.h"

#include <atomic>
#include <system_error>

namespace Quill {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_material_run_busy { false };

// Holds the flag for one run and gives it back however the run ends.
class BusyFlag {
public:
    bool take() { return m_held = !g_material_run_busy.exchange(true); }
    ~BusyFlag()
    {
        if (m_held)
            g_material_run_busy.store(false);
    }

private:
    bool m_held { false };
};

// Removes the work folder with everything in it however the run ends; a failure to remove it is ignored.
class WorkFolder {
public:
    explicit WorkFolder(fs::path path)
        : m_path(std::move(path))
    {
    }
    ~WorkFolder()
    {
        // Removed from the temporary folder down, links inside removed as links, never entered.
        if (auto folder = ConfinedPath::in_root(m_path, ""))
            (void)confined_remove_tree(*folder);
    }
    WorkFolder(WorkFolder const&) = delete;
    WorkFolder& operator=(WorkFolder const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

} // namespace

bool asr_material_busy()
{
    return g_material_run_busy.load();
}

ErrorOr<std::string> transcribe_material_link(DbHandle const& handle, MaterialLinkRun const& run)
{
    BusyFlag flag;
    if (!flag.take())
        return std::unexpected(Error::conflict(MATERIAL_RUN_BUSY));
    auto material = TRY([&]() -> DbResult<LearnMaterial> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        return learn_material_by_id(connection, run.material_id);
    }());
    auto source = trim_white_space(material.source);
    if (source.empty())
        return std::unexpected(Error::invalid("这份材料没有网址。自动识别需要 B 站视频链接。"));

    auto progress = [&](std::string_view stage, std::uint32_t done, std::uint32_t total) {
        emit_asr_progress(run.events, run.material_id, stage, done, total);
    };
    progress("resolve", 0, 0);
    auto stream_url = TRY(video_site_audio_url(source, *run.site));
    WorkFolder folder(TRY(asr_temp_dir("asr")));
    auto audio = folder.path() / "audio.m4a";
    auto wav = folder.path() / "audio.wav";

    progress("download", 0, 0);
    TRY(download_video_audio(stream_url, audio, run.material_id, run.events, *run.site));
    progress("transcode", 0, 0);
    // The audio track of the site's DASH answer is a fragmented MP4.
    TRY(convert_to_wav16k(audio, wav, { .format = "mp4" }));
    progress("recognize", 0, 0);
    auto segments
        = TRY(transcribe_wav_chunked(*run.engine, run.model_root, wav, run.threads, run.material_id, run.events));
    if (segments.empty())
        return std::unexpected(Error::message("这段音频没有识别出文字（可能整段是静音或纯音乐）。"));
    auto text = transcript_text(segments);

    progress("save", 0, 0);
    TRY([&]() -> DbResult<void> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        return save_material_transcript(connection, run.material_id, text, run.clock());
    }());
    auto lines = static_cast<std::uint32_t>(segments.size());
    progress("done", lines, lines);
    return text;
}

} // namespace Quill
