#pragma once

#include "common/Result.h"
#include "workflow/SaveInput.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// One entry of the step-kind vocabulary.
struct FlowStepKind {
    std::string_view name;
    bool implemented;
    int min_risk; // L0..L4
    std::optional<std::string_view> input; // "text" or "json"; none: the step takes nothing from upstream
    std::string_view output; // "text" or "json"
    std::string_view default_label;
};

struct FlowStepPorts {
    std::optional<std::string_view> input;
    std::string_view output;
};

// The 25 known kinds in their fixed order: the 23 implemented ones first, then the two that are refused.
std::span<FlowStepKind const> flow_step_kinds();

// The entry for an exact kind name (already trimmed), or null.
FlowStepKind const* find_flow_step_kind(std::string_view kind);

// Minimum risk level of an (already trimmed) kind; 4 for a kind outside the vocabulary.
int flow_step_min_risk(std::string_view kind);

// Port types of an (already trimmed) kind; "text" in and out for a kind outside the vocabulary.
FlowStepPorts flow_step_ports(std::string_view kind);

// Label given to a drafted step that has none; "未知步骤" outside the implemented kinds.
std::string_view flow_step_default_label(std::string_view kind);

// The implemented kind names in table order joined by " / ", as the error texts list them.
std::string const& implemented_flow_step_list();

// Checks kinds and minimum risk levels; the first problem is returned as a message.
Result<void> validate_flow_steps(std::vector<StepInput> const& steps);

// Checks the edges and puts the steps into an order where every upstream comes first, renumbering the edges to
// the new positions. On failure the input is left untouched.
Result<void> check_flow_graph(SaveInput& input);

} // namespace Quill
