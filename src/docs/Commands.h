#pragma once

#include "docs/Trash.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <cstdint>
#include <functional>

namespace Quill {

struct DocsCommandOptions {
    // The wall clock that names pasted images (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
    // How doc_purge runs its VACUUM. Default: see PurgeOptions.
    PurgeOptions purge {};
};

// The editor's commands: doc_list, doc_folders, doc_get, doc_save, doc_set_project, doc_save_image, and the disk
// copy's doc_mirror_path and doc_reveal, and the trash's doc_delete, doc_trash, doc_trash_get, doc_restore and
// doc_purge. All but doc_save_image refuse the guest scope.
void register_docs_commands(CommandRegistry& registry, DocsCommandOptions options = {});

// Documents as a feature of the application.
Feature docs_feature();

} // namespace Quill
