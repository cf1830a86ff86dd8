#pragma once

#include "common/Confined.h"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace Quill {

// The start-up sweep of temporaries a crash left behind: below `folder` and its sub-folders down to `depth` levels
// (0: the folder alone), every regular file whose name is_temporary_file_name calls ours and whose last change is
// before `before` is removed. Writers running meanwhile keep theirs: their temporaries are newer than `before`
// (the process's start). Reached through the confined walk; links are never entered or removed. Answers how many
// went; a folder that does not exist holds none.
Confined<std::size_t> sweep_temporary_files(
    ConfinedPath const& folder, int depth, std::chrono::system_clock::time_point before);

// The same sweep in a folder the person keeps their own files in too (the product Documents folder): only names
// `ours` accepts go, so a person's file that merely looks like a temporary stays.
Confined<std::size_t> sweep_temporary_files(ConfinedPath const& folder, int depth,
    std::chrono::system_clock::time_point before, bool (*ours)(std::string_view name));

// The temporaries our writers leave in the product Documents folder, and nothing else: the workflow's file writes
// (".wf-<12 hex>.tmp") and the document copies (".<title>-<short id>.md.<12 hex>.tmp", the short id one to eight
// ASCII letters or digits; a long title's cut to fit, the name then MAX_FILE_NAME_BYTES long).
bool is_documents_temporary_file_name(std::string_view name);

// When this process started (the loading of its common library): the sweep's cut-off at start-up.
std::chrono::system_clock::time_point process_started_at();

} // namespace Quill
