#pragma once

#include "common/Json.h"

#include <string>

namespace Quill {

// One tool a model may call: its name, the description the model reads and the JSON schema of its arguments. The
// assistant's own tools and the tools an MCP server announced share this form.
struct ToolDef {
    std::string name {};
    std::string description {};
    Json schema {};
    bool operator==(ToolDef const&) const = default;
};

} // namespace Quill
