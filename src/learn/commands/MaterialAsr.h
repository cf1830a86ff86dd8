#pragma once

// Transcribing the audio of a material's video link in one run: the material's link, the video site's audio track
// downloaded into a private work folder, its conversion and recognition, the transcript saved into the material.
// Only one such run exists in the process at a time.

#include "common/Error.h"
#include "learn/asr/Recognition.h"
#include "learn/media/VideoSite.h"
#include "storage/Database.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace Quill {

struct MaterialLinkRun {
    std::int64_t material_id { 0 };
    // The resource root holding the speech model.
    std::filesystem::path model_root;
    int threads { 1 };
    AsrEngine const* engine { nullptr };
    VideoSiteConfig const* site { nullptr };
    // Receives the "learn:asr" events of the run.
    AsrEventSink events;
    // The time of the transcript's write (Unix milliseconds).
    std::function<std::int64_t()> clock;
};

inline constexpr char const* MATERIAL_RUN_BUSY = "已经有一个识别在跑了，等它结束再来。";

// The whole run, blocking, on connections of its own from `handle`; answers the transcript text. Fails at once with
// MATERIAL_RUN_BUSY while another run holds the process-wide flag; the flag and the work folder are released on
// every way out, an exception included.
ErrorOr<std::string> transcribe_material_link(DbHandle const& handle, MaterialLinkRun const& run);

// Whether a run holds the flag now.
bool asr_material_busy();

} // namespace Quill
