#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "lib/JsonArg.h"
#include "workflow/SaveInput.h"

#include <cstdint>
#include <functional>

namespace Quill {

// A command argument holding a workflow to be saved.
template<>
struct JsonArg<SaveInput> {
    static Result<SaveInput> read(Json const& value) { return save_input_from_json(value); }
};

struct WorkflowCommandOptions {
    // The wall clock of the writes (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
};

// The editing commands: flow_list, flow_get, flow_save, flow_delete, flow_set_project, flow_set_trigger and flow_dir.
void register_workflow_commands(CommandRegistry& registry, WorkflowCommandOptions options = {});

// Workflows as a feature of the application.
Feature workflow_feature();

} // namespace Quill
