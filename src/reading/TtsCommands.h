#pragma once

#include "lib/CommandRegistry.h"
#include "reading/Commands.h"

#include <memory>

namespace Quill {

// reading_tts_available and reading_tts_say.
void register_tts_commands(CommandRegistry& registry, std::shared_ptr<ReadingCommandOptions const> options);

} // namespace Quill
