#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <cstdint>
#include <functional>

namespace Quill {

struct LearnCommandOptions {
    // The wall clock of the writes and of the note pictures' names (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
    // Runs first inside every command's blocking work. Default: nothing. Tests make it end abnormally to see each
    // command's prefix.
    std::function<void()> task_probe {};
};

// The learning centre: topics (learn_topics, learn_topic_save, learn_topic_delete, learn_topic_reorder), notes
// and the outline (learn_notes, learn_note_save, learn_note_delete, learn_outline), note pictures
// (learn_note_image) and materials (learn_materials, learn_material_get, learn_material_save,
// learn_material_status, learn_material_progress, learn_material_transcript, learn_material_delete). All refuse the
// guest scope; none marks the data for the cloud sync.
void register_learn_commands(CommandRegistry& registry, LearnCommandOptions options = {});

// The learning centre as a feature of the application.
Feature learn_feature();

} // namespace Quill
