#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <cstdint>
#include <functional>

namespace Quill {

struct ReadingCommandOptions {
    // The wall clock of the writes (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
    // Runs first inside every blocking task of these commands. Default: nothing. Tests make it fail abnormally to
    // see each command's task error.
    std::function<void()> task_probe {};
};

// The bookshelf: import, re-index and locate; the shelf, rename, delete and backgrounds; chapters, chapter text
// and reading positions; quotes.
void register_reading_commands(CommandRegistry& registry, ReadingCommandOptions options = {});

// The bookshelf as a feature of the application.
Feature reading_feature();

} // namespace Quill
