#pragma once

#include "context/Context.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "lib/JsonArg.h"

namespace Quill {

// A view-context request as a command argument (`context_capture`, the assistant's turn commands).
template<>
struct JsonArg<ContextRequest> {
    static Result<ContextRequest> read(Json const& value) { return read_context_request(value); }
};

void register_context_commands(CommandRegistry& registry);

// The view-context capture as a feature of the application.
Feature context_feature();

} // namespace Quill
