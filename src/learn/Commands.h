#pragma once

#include "learn/media/VideoSite.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace Quill {

class AsrEngine;

struct LearnCommandOptions {
    // The wall clock of the writes and of the note pictures' names (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
    // Runs first inside every command's blocking work. Default: nothing. Tests make it end abnormally to see each
    // command's prefix.
    std::function<void()> task_probe {};
    // Runs the speech model for the transcription commands. Default: the helper process beside the executable.
    std::shared_ptr<AsrEngine const> asr_engine {};
    // The folder whose "resources" (then itself) holds the speech model. Default: the application's resource
    // folder as the path resolver reports it.
    std::optional<std::filesystem::path> asr_resource_folder {};
    // The video site of learn_asr_from_material. Default: the real site's hosts and limits.
    VideoSiteConfig video_site {};
};

// The learning centre: topics (learn_topics, learn_topic_save, learn_topic_delete, learn_topic_reorder), notes
// and the outline (learn_notes, learn_note_save, learn_note_delete, learn_outline), note pictures
// (learn_note_image) and materials (learn_materials, learn_material_get, learn_material_save,
// learn_material_status, learn_material_progress, learn_material_transcript, learn_material_delete) and the
// transcription of a WAVE file or of a material's video link into a material (learn_asr_ready, learn_asr_transcribe,
// learn_asr_from_material, which sends "learn:asr" progress events). All but learn_asr_ready
// refuse the guest scope; none marks the data for the cloud sync.
void register_learn_commands(CommandRegistry& registry, LearnCommandOptions options = {});

// The resource root holding the speech model (asr_model_dir of `resource_folder`, or of the application's resource
// folder when none is given; a development build also looks in the source tree), if any candidate has its folder.
std::optional<std::filesystem::path> asr_resource_root(
    App const& app, std::optional<std::filesystem::path> const& resource_folder);

// The learning centre as a feature of the application.
Feature learn_feature();

} // namespace Quill
