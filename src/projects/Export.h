#pragma once

#include "lib/CommandRegistry.h"
#include "storage/Database.h"

#include <cstdint>
#include <string>

namespace Quill {

// Writes the live document `id` as Markdown (its body's bytes as stored) into its project's folder, in the zone its
// folder maps to, under a name that overwrites nothing. Answers the file's path as text.
DbResult<std::string> export_document(Connection const& connection, std::int64_t id);

// doc_export, which refuses the guest scope.
void register_export_command(CommandRegistry& registry);

} // namespace Quill
