#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// The project commands (project_list, project_get, project_create, project_save, project_ensure_folders,
// project_open_folder, project_zones, project_set_status, project_delete, project_restore) and doc_export, which
// writes a document into its project's folder. The project commands need a database but no signed-in account;
// doc_export refuses the guest scope.
void register_projects_commands(CommandRegistry& registry);

// Projects as a feature: the commands, and the zone-folder migration after every scope switch.
Feature projects_feature();

} // namespace Quill
