#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "net/HttpClientPair.h"
#include "storage/Database.h"
#include "workflow/Draft.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Drafting a workflow from one sentence: at most two model calls, the second only to repair the first answer.

enum class FlowDraftStage : std::uint8_t {
    Request,
    Parse,
    Check,
    Repair,
    Done,
    Failed,
};

// "request", "parse", "check", "repair", "done" or "failed".
std::string_view flow_draft_stage_name(FlowDraftStage stage);

struct FlowDraftProgress {
    std::uint32_t attempt { 0 }; // 1 or 2; at least 1 in the closing report
    std::uint32_t steps { 0 }; // of the finished draft; 0 except in `done`
    std::uint32_t warnings { 0 }; // of the finished draft; 0 except in `done`
    FlowDraftStage stage { FlowDraftStage::Request };
    bool operator==(FlowDraftProgress const&) const = default;
};

// The payload of the `flow:ai` event: `stage`, `attempt`, `steps`, `warnings`, in this order.
void to_json(Json& json, FlowDraftProgress const& progress);

// One process-wide slot for the progress callback. A report is delivered while the slot's mutex is held, so
// reports of concurrent drafts never interleave inside one event.
using FlowDraftSink = std::function<void(FlowDraftProgress const&)>;
void install_flow_draft_sink(FlowDraftSink sink);
void clear_flow_draft_sink();
void report_flow_draft_progress(FlowDraftProgress const& progress);

inline constexpr std::uint32_t FLOW_DRAFT_INPUT_LIMIT = 2800;
inline constexpr char const* FLOW_DRAFT_TASK = "workflow.build";

// The fixed system prompt of both attempts.
std::string_view flow_draft_system_prompt();

// The user messages before they are cut to FLOW_DRAFT_INPUT_LIMIT; `goal` is trimmed already.
std::string flow_draft_first_message(std::string_view goal);
std::string flow_draft_repair_message(std::string_view goal, std::vector<std::string> const& reasons);

// The reasons, in table order, why a draft misses what the goal's keywords ask for ("便签" wants a note.write
// step, "出图" and its kin an image.generate step, at any position).
std::vector<std::string> unmet_goal_keywords(std::string_view goal, FlowDraft const& draft);

struct DraftOptions {
    // The HTTP client pair of the model calls. Default: ai_http_clients.
    std::function<DbResult<Net::HttpClientPair>()> clients {};
};

// Drafts with the active AI service; `attempt` holds the number of the attempt in progress (0 when the draft
// failed before its first call). One AI call-log row per call made. The error is the text for the user.
Result<FlowDraft> draft_workflow(
    DbHandle const& handle, std::string_view goal, std::uint32_t& attempt, DraftOptions const& options = {});

// draft_workflow, then the closing `done` or `failed` report to the progress slot. The assistant's workflow tool
// drafts through here as well.
Result<FlowDraft> draft_workflow_outcome(
    DbHandle const& handle, std::string_view goal, DraftOptions const& options = {});

} // namespace Quill
