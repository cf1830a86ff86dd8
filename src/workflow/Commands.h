#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "lib/JsonArg.h"
#include "net/HttpClientPair.h"
#include "workflow/Engine.h"
#include "workflow/SaveInput.h"
#include "workflow/Store.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace Quill {

// A command argument holding a workflow to be saved.
template<>
struct JsonArg<SaveInput> {
    static Result<SaveInput> read(Json const& value) { return save_input_from_json(value); }
};

struct WorkflowCommandOptions {
    // The wall clock of the writes (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
    // The wait between the tries of a step. Default: sleep_ms.
    PauseFunction pause {};
    // The folder the file steps work in. Default: workflows_dir.
    std::function<std::optional<std::filesystem::path>()> folder {};
    // The HTTP client pair of drafting's model calls. Default: ai_http_clients.
    std::function<DbResult<Net::HttpClientPair>()> ai_clients {};
    // The picture maker of image steps (flow_run, flow_approve and the scheduler). Default: none.
    ImageGenerator generate_image {};
};

// What flow_recent answers: the number of runs waiting for approval and the newest run.
struct RunOverview {
    std::int64_t awaiting { 0 };
    std::optional<WorkflowRunRecord> last;
};

void to_json(Json& json, RunOverview const& overview);

// The loaded workflow with another trigger, as a save at the loaded revision that changes nothing else. The kind must
// be one of the four exactly (compared byte for byte); a schedule needs a cron that parses, and `missing_cron` is the
// refusal without one (the editor and the assistant word it differently); the other kinds store no cron. Refusals
// are `invalid`.
ErrorOr<SaveInput> retrigger_input(WorkflowRecord loaded, std::string_view trigger_kind, std::string_view launch_mode,
    std::string_view cron, std::string_view missing_cron);

// What a run hands the engine: the workflows folder (`folder`, or workflows_dir when empty; none is a `message`
// error), the retry policy every caller uses (500 ms base, 8000 ms cap, jitter), the pause, clock and image maker.
DbResult<RunContext> workflow_run_context(std::function<std::optional<std::filesystem::path>()> const& folder,
    PauseFunction const& pause, std::function<std::int64_t()> const& clock, ImageGenerator const& generate_image);

// The editing commands (flow_list, flow_get, flow_save, flow_delete, flow_set_project, flow_set_trigger, flow_dir),
// the run commands (flow_run, flow_runs, flow_run_get, flow_approve, flow_recent) and drafting (flow_ai_draft, which
// reports its progress as `flow:ai` events).
void register_workflow_commands(CommandRegistry& registry, WorkflowCommandOptions options = {});

// Workflows as a feature of the application: the commands, and the scheduler thread that setup starts once the
// database is ready (not in the site-probe mode) and the exit stops. The options serve both.
Feature workflow_feature(WorkflowCommandOptions options = {});

} // namespace Quill
