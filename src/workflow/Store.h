#pragma once

#include "common/Json.h"
#include "common/System.h"
#include "storage/Database.h"
#include "workflow/SaveInput.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The most steps one workflow may have.
inline constexpr std::size_t MAX_FLOW_STEPS = 50;
// The longest pre-authorisation window: 30 days.
inline constexpr std::int64_t MAX_PREAUTH_MS = 2'592'000'000;
inline constexpr std::size_t MAX_FLOW_NAME_CHARACTERS = 80;

// The ways a workflow can be started.
inline constexpr std::array<std::string_view, 4> FLOW_TRIGGER_KINDS = { "manual", "schedule", "launch", "date_change" };

inline constexpr char const* WORKFLOW_GONE_TEXT = "这个工作流不存在或已被删除。";

struct FlowStepRecord {
    std::int64_t position { 0 };
    std::string kind;
    std::string label;
    Json config; // an object with its keys in byte order at every depth
    std::int64_t risk_level { 0 };
    std::int64_t max_retries { 0 };
    std::int64_t x { -1 };
    std::int64_t y { -1 };
};

struct FlowEdgeRecord {
    std::int64_t from { 0 };
    std::int64_t to { 0 };
};

// One live workflow as the store reads it and the commands answer it.
struct WorkflowRecord {
    std::int64_t id { 0 };
    std::string uid;
    std::string name;
    std::string description;
    std::string cron;
    std::string trigger_kind;
    std::string launch_mode;
    std::optional<std::int64_t> preauth_until;
    bool enabled { true };
    std::int64_t rev { 1 };
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
    std::string prompt;
    std::optional<std::int64_t> project_id;
    std::vector<FlowStepRecord> steps; // by position
    std::vector<FlowEdgeRecord> edges; // by `to`
};

void to_json(Json& json, FlowStepRecord const& step);
void to_json(Json& json, FlowEdgeRecord const& edge);
void to_json(Json& json, WorkflowRecord const& workflow);

struct FlowTrigger {
    std::string kind; // manual, schedule, launch or date_change
    std::string launch_mode; // once_per_day or every_launch; once_per_day unless the kind is launch
};

// Normalises the trigger fields: an empty kind follows the cron (schedule when there is one, else manual), an
// unknown kind becomes manual, an unknown launch mode once_per_day. Never fails.
FlowTrigger parse_trigger_kind(std::string_view trigger_kind, std::string_view launch_mode, std::string_view cron);

// One line describing how a workflow is triggered, for the assistant's answers.
std::string flow_trigger_summary(std::string_view trigger_kind, std::string_view launch_mode, std::string_view cron);

// Refuses more than MAX_FLOW_STEPS steps, as the save does. Callers that check the graph first run this before,
// since the graph check grows with the square of the step count.
DbResult<void> check_flow_step_count(std::size_t count);

// Creates (no `id`) or updates (with `id` and the stored `rev`) a workflow and rewrites its steps and edges, after
// checking the header and every step; the steps are stored in the order given, which the caller's graph check has
// made topological. The writes form one transaction (a savepoint when the connection is already inside one): a
// failure leaves the workflow exactly as it was. Answers the workflow as stored. Refusals are `invalid`, a missing
// or deleted workflow `message`, a stale `rev` `conflict`.
DbResult<WorkflowRecord> save_workflow(
    Connection const& connection, SaveInput const& input, std::int64_t now = now_ms());

// The revision of the live workflow, none when there is no such live workflow.
DbResult<std::optional<std::int64_t>> workflow_current_rev(Connection const& connection, std::int64_t id);

// The live workflow with its steps and edges; a missing or deleted one, and a stored config that is not JSON, are
// `message` errors.
DbResult<WorkflowRecord> load_workflow(Connection const& connection, std::int64_t id);
// The live workflow's own row, without steps and edges (a run drive needs only its name and window).
DbResult<WorkflowRecord> load_workflow_header(Connection const& connection, std::int64_t id);
DbResult<std::vector<FlowStepRecord>> load_workflow_steps(Connection const& connection, std::int64_t id);
DbResult<std::vector<FlowEdgeRecord>> load_workflow_edges(Connection const& connection, std::int64_t id);

// Every live workflow, most recently updated first (then higher id first), each with its steps and edges.
DbResult<std::vector<WorkflowRecord>> list_workflows(Connection const& connection);

// Files the live workflow under a live project, or under none; raises its revision without comparing it.
DbResult<void> set_workflow_project(Connection const& connection, std::int64_t workflow_id,
    std::optional<std::int64_t> project_id, std::int64_t now = now_ms());

DbResult<bool> project_is_live(Connection const& connection, std::int64_t project_id);

// Soft-deletes the live workflow: `deleted_at` and `updated_at` become `now`, the revision goes up; its steps, edges
// and runs stay.
DbResult<void> delete_workflow(Connection const& connection, std::int64_t id, std::int64_t now = now_ms());

} // namespace Quill
