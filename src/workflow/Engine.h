#pragma once

#include "common/Json.h"
#include "common/System.h"
#include "storage/Database.h"
#include "workflow/Template.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// How long the engine waits between the tries of one step: before try i (i >= 1) up to base × 2^(i-1), never more
// than the cap; with jitter a fresh uniform fraction of that.
struct RetryPolicy {
    std::uint64_t base_ms { 500 };
    std::uint64_t cap_ms { 8000 };
    bool jitter { true };
};

// Blocks the calling thread for the given milliseconds.
using PauseFunction = std::function<void(std::uint64_t)>;

struct ImageRequest;
// Generates the picture of an `image.generate` step below the base folder and answers the saved file's path.
using ImageGenerator
    = std::function<ErrorOr<std::string>(ImageRequest const& request, std::filesystem::path const& base_folder)>;

using StepExecutor = std::function<ErrorOr<std::string>(Connection const&, std::filesystem::path const&,
    std::string_view kind, Json const& config, TemplateVariables const& variables)>;

// What a caller hands the engine besides the connection.
struct RunContext {
    // Where the file steps work.
    std::filesystem::path workflows_folder;
    RetryPolicy policy {};
    // The wait between tries. Default: sleep_ms.
    PauseFunction pause {};
    // Unix milliseconds of the writes and of the pre-authorisation window; the local date and time of the step
    // variables are taken from it. Default: now_ms.
    std::function<std::int64_t()> clock {};
    // The work of one step. Default: execute_workflow_step with `generate_image`.
    StepExecutor executor {};
    // The image generator of the image steps. Default: none (those steps are refused).
    ImageGenerator generate_image {};
};

struct RunStepRecord {
    std::int64_t position { 0 };
    std::optional<std::int64_t> parent;
    std::string kind;
    std::string label;
    Json config;
    std::string status;
    std::int64_t risk_level { 0 };
    std::int64_t max_retries { 0 };
    std::int64_t attempts { 0 };
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::optional<std::string> approved_by;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
    std::optional<std::int64_t> elapsed_ms;
};

struct WorkflowRunRecord {
    std::int64_t id { 0 };
    std::int64_t workflow_id { 0 };
    std::string workflow_name;
    std::string trigger;
    std::string status;
    std::int64_t started_at { 0 };
    std::optional<std::int64_t> finished_at;
    std::optional<std::string> error;
    std::vector<RunStepRecord> steps; // by position; the JSON form leaves `steps` out when empty
};

// The longest step output and error the answers show (and a finished run keeps), in characters.
inline constexpr std::size_t RUN_OUTPUT_SHOWN = 4000;
inline constexpr std::size_t RUN_ERROR_KEPT = 2000;

// A step's output is shown cut to RUN_OUTPUT_SHOWN characters and "…".
void to_json(Json& json, RunStepRecord const& step);
void to_json(Json& json, WorkflowRunRecord const& run);

struct DriveOutcome {
    enum class Kind {
        Succeeded,
        Awaiting,
        Failed,
    };
    Kind kind { Kind::Succeeded };
    std::int64_t run_id { 0 };
    std::int64_t position { 0 }; // the waiting or failed step
    std::string error; // Failed: the stored error text

    static DriveOutcome succeeded(std::int64_t run_id) { return { Kind::Succeeded, run_id, 0, {} }; }
    static DriveOutcome awaiting(std::int64_t run_id, std::int64_t position)
    {
        return { Kind::Awaiting, run_id, position, {} };
    }
    static DriveOutcome failed(std::int64_t run_id, std::int64_t position, std::string error)
    {
        return { Kind::Failed, run_id, position, std::move(error) };
    }
};

struct RunStatusReply {
    std::int64_t run_id { 0 };
    std::string status;
    std::optional<std::int64_t> awaiting_position;
    std::optional<std::string> error;
    bool operator==(RunStatusReply const&) const = default;
};

void to_json(Json& json, RunStatusReply const& reply);

RunStatusReply run_status_of(std::int64_t run_id, DriveOutcome const& outcome);

// Writes a new run of the live workflow with a frozen copy of its steps (one transaction) and drives it.
DbResult<std::pair<std::int64_t, DriveOutcome>> start_workflow_run(
    Connection const& connection, std::int64_t workflow_id, std::string_view trigger, RunContext const& context);

namespace engine {

// Carries the run as far as it goes: to its end, to a failed step or to a step that waits for approval. Drives of
// one run within this process follow one another: a second waits for the first to end, then drives what it finds.
DbResult<DriveOutcome> drive(Connection const& connection, std::int64_t run_id, RunContext const& context);

} // namespace engine

// The step error of a run that was left "running" by a process that ended (or by a drive a database failure cut
// short): the step it was in did not finish.
inline constexpr char const* ABANDONED_STEP_ERROR
    = "程序在这一步运行时退出了，这一步没有做完；批准这一步可以重新运行。";

struct AbandonedRun {
    std::int64_t run_id { 0 };
    std::int64_t workflow_id { 0 };
    std::int64_t position { 0 };
    bool operator==(AbandonedRun const&) const = default;
};

// Every run that says "running" but that no drive of this process carries becomes failed at its first unfinished
// step, with ABANDONED_STEP_ERROR, so it shows among the failed runs and a later drive continues it from that step.
// The application lets only one process at a time use an account's database.
DbResult<std::vector<AbandonedRun>> fail_abandoned_runs(Connection const& connection, std::int64_t now);

DbResult<WorkflowRunRecord> load_workflow_run(Connection const& connection, std::int64_t run_id);

// Records who let the step through ("user" or "preauth"); a waiting step becomes pending.
DbResult<void> approve_run_step(
    Connection const& connection, std::int64_t run_id, std::int64_t position, std::string_view who);

DbResult<void> set_run_status(Connection const& connection, std::int64_t run_id, std::string_view status,
    std::optional<std::string> const& error, std::int64_t now = now_ms());

DbResult<void> finish_run_step(Connection const& connection, std::int64_t run_id, std::int64_t position,
    std::string_view status, std::optional<std::string> const& input, std::optional<std::string> const& output,
    std::optional<std::string> const& error, std::int64_t now = now_ms());

// `workflow`, `prev`, `input` (the same text as `prev`), `date` ("%Y-%m-%d") and `time` ("%H:%M").
TemplateVariables step_template_vars(std::string_view workflow_name, std::string_view input, std::tm const& local);

// The kind, then " · " and the trimmed label when it is not blank.
std::string run_step_display_name(std::string_view kind, std::string_view label);

// The wait before try `attempt` (1-based count of earlier tries) for a fraction `fraction` in [0, 1).
std::uint64_t retry_wait_ms(RetryPolicy const& policy, std::uint64_t attempt, double fraction);
// A fresh uniform fraction in [0, 1) from one process-wide generator seeded from the system's random source.
double jitter_fraction();

// The newest runs of every workflow, without steps; the limit is clamped to 1..100.
DbResult<std::vector<WorkflowRunRecord>> list_runs(Connection const& connection, std::int64_t limit);

void sleep_ms(std::uint64_t milliseconds);

} // namespace Quill
