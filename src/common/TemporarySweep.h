#pragma once

#include "common/Confined.h"

#include <chrono>
#include <cstddef>

namespace Quill {

// The start-up sweep of temporaries a crash left behind: below `folder` and its sub-folders down to `depth` levels
// (0: the folder alone), every regular file whose name is_temporary_file_name calls ours and whose last change is
// before `before` is removed. Writers running meanwhile keep theirs: their temporaries are newer than `before`
// (the process's start). Reached through the confined walk; links are never entered or removed. Answers how many
// went; a folder that does not exist holds none.
Confined<std::size_t> sweep_temporary_files(
    ConfinedPath const& folder, int depth, std::chrono::system_clock::time_point before);

// When this process started (the loading of its common library): the sweep's cut-off at start-up.
std::chrono::system_clock::time_point process_started_at();

} // namespace Quill
