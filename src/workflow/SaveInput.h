#pragma once

#include "common/Json.h"
#include "common/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

// One step of a workflow as the interface or the assistant sends it to be saved.
struct StepInput {
    std::string kind;
    std::string label;
    Json config; // any JSON value; the store insists on an object
    std::int64_t risk_level { 0 };
    std::int64_t max_retries { 0 };
    std::int64_t x { -1 };
    std::int64_t y { -1 };
};

// One edge: 0-based indexes into the step list, upstream first.
struct EdgeInput {
    std::int64_t from { 0 };
    std::int64_t to { 0 };
};

// A whole workflow to be saved: header, steps and edges.
struct SaveInput {
    std::optional<std::int64_t> id;
    std::string name;
    std::string description;
    std::string cron;
    std::string trigger_kind;
    std::string launch_mode;
    bool enabled { true };
    std::optional<std::int64_t> preauth_until;
    std::vector<StepInput> steps;
    std::vector<EdgeInput> edges;
    std::optional<std::int64_t> rev;
    std::optional<std::string> prompt;
};

// Reads a workflow as the interface and the assistant send it. Absent keys take the defaults above, other keys are
// ignored, integers are strict signed 64-bit values (never a fraction or a numeric string), an edge is {from, to}
// or [from, to]. A missing `name`, step `kind` or edge `from` / `to`, and a member of the wrong type, are refused
// with a text naming the field (steps[2].riskLevel). A step's `config` may be any JSON value: the store judges it.
Result<SaveInput> save_input_from_json(Json const& value);

} // namespace Quill
