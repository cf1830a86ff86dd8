#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Quill {

class TtsEngineFactory;

struct ReadingCommandOptions {
    // The wall clock of the writes (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
    // Runs first inside every blocking task of these commands. Default: nothing. Tests make it fail abnormally to
    // see each command's task error.
    std::function<void()> task_probe {};
    // The engines of the read-aloud worker, taken by the call that starts it. Default: engines in
    // `quillstrand-speech` helpers beside the executable.
    std::shared_ptr<TtsEngineFactory> tts_engines {};
};

// The bookshelf: import, re-index and locate; the shelf, rename, delete and backgrounds; chapters, chapter text
// and reading positions; quotes; read-aloud.
void register_reading_commands(CommandRegistry& registry, ReadingCommandOptions options = {});

// The bookshelf as a feature of the application.
Feature reading_feature();

} // namespace Quill
