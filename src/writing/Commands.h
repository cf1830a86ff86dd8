#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <cstdint>
#include <functional>

namespace Quill {

struct WritingCommandOptions {
    // The wall clock of saves and snapshots (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
};

// The writing desk: writing_books, writing_book_get, writing_book_save, writing_book_delete; writing_entries,
// writing_entry_save, writing_entry_delete; writing_snapshots, writing_snapshot_get, writing_snapshot_save,
// writing_snapshot_delete; writing_book_export. All refuse the guest scope.
void register_writing_commands(CommandRegistry& registry, WritingCommandOptions options = {});

Feature writing_feature();

} // namespace Quill
