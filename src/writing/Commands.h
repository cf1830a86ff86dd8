#pragma once

#include "commands_decl/AppDb.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Quill {

struct WritingCommandOptions {
    // The wall clock of saves and snapshots (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
};

// The answer of a writing command whose blocking work ended abnormally: `prefix` and the runtime's text, unless that
// text already carries a code (U+0001 first), which passes unchanged.
std::string writing_error_prefix(std::string_view prefix, std::string runtime_text);

// The options of one writing command's database work: read-write, guarded, never marking the sync (the cloud sync
// carries no writing data), an abnormal end answered through writing_error_prefix.
DbCallOptions writing_call(std::string_view prefix);

// The writing desk: writing_books, writing_book_get, writing_book_save, writing_book_delete; writing_entries,
// writing_entry_save, writing_entry_delete; writing_snapshots, writing_snapshot_get, writing_snapshot_save,
// writing_snapshot_delete; writing_book_export. All refuse the guest scope.
void register_writing_commands(CommandRegistry& registry, WritingCommandOptions options = {});

Feature writing_feature();

} // namespace Quill
