#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// office_open (a Word, PowerPoint or Excel file read into the preview model) and office_bytes (any file as base64),
// both of at most 64 MiB. They read only; neither refuses the guest scope.
void register_office_commands(CommandRegistry& registry);

Feature office_feature();

} // namespace Quill
