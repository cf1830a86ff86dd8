#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// The twenty-one screenshot and recording commands.
void register_shot_commands(CommandRegistry& registry);
// ShotState, the capture tool (maim) and the text recogniser (Tesseract) unless already managed; the recording
// stop for the tray and the exit; the assistant's image text reader.
void register_shot_states(App& app);

Feature shot_feature();

} // namespace Quill
