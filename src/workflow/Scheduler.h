#pragma once

#include "common/Result.h"
#include "storage/Database.h"
#include "workflow/Engine.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Quill {

// Trigger bookkeeping compares local wall-clock keys as text.
inline constexpr std::int64_t CATCH_UP_WINDOW_SECONDS = 172'800;
inline constexpr int CATCH_UP_WALK_LIMIT = 4321;

// "%Y-%m-%dT%H:%M" and "%Y-%m-%d" of a local date-time.
std::string flow_minute_key(std::tm const& local);
std::string flow_day_key(std::tm const& local);

// Guarded updates: true when this caller changed the row, so exactly one process fires one occurrence. A minute
// key is claimed only forward, never over a later one.
DbResult<bool> claim_fired_key(Connection const& connection, std::int64_t workflow_id, std::string_view minute_key);
DbResult<bool> claim_fired_day(Connection const& connection, std::int64_t workflow_id, std::string_view day_key);

// One occurrence that a pass found due; `trigger` is "cron", "catchup", "launch" or "date_change".
struct DueTrigger {
    std::string key;
    std::string trigger;
    std::int64_t workflow_id { 0 };
    bool operator==(DueTrigger const&) const = default;
};

// The due occurrences of the live, enabled workflows at the instant `now_ms`, in the order of the rows. Local time
// is that of the process's zone as TZ names it at the call. Launch triggers count only in the first pass.
DbResult<std::vector<DueTrigger>> due_workflow_triggers(
    Connection const& connection, std::int64_t now_ms, bool first_pass);

// One pass over an open connection: runs left "running" by an ended process become failed
// (`fail_abandoned_runs`), then the due occurrences, each claimed and run to its end one after another, then
// one standard-error line per failed run. A database failure ends the pass with its own line.
// `stop_requested`, when given, is asked before each claim: once it says yes, nothing more is started.
void workflow_scheduler_pass(Connection const& connection, std::int64_t now_ms, bool first_pass,
    RunContext const& context, std::function<bool()> const& stop_requested = {});

// One pass on a connection of its own from the handle; a database that cannot be opened skips the pass.
void workflow_scheduler_round(DbHandle const& handle, std::int64_t now_ms, bool first_pass, RunContext const& context,
    std::function<bool()> const& stop_requested = {});

struct SchedulerOptions {
    // Unix milliseconds of the passes and of the run engine's writes. Default: now_ms.
    std::function<std::int64_t()> clock {};
    // The wait between passes. Default: 30 s.
    std::chrono::milliseconds period { 30'000 };
    // The work of one step. Default: the engine's executor.
    StepExecutor executor {};
    // The picture maker of image steps. Default: none.
    ImageGenerator generate_image {};
};

// The scheduler thread ("workflow-sched"): a pass at once, then one after every period, until stopped. The
// handle is the shared one of the active scope, so each pass serves the scope active at that moment.
class WorkflowScheduler {
public:
    // The error text of the thread creation when the system refuses a thread.
    static Result<std::unique_ptr<WorkflowScheduler>> start(
        DbHandleRef handle, std::filesystem::path workflows_folder, SchedulerOptions options = {});

    WorkflowScheduler(WorkflowScheduler const&) = delete;
    WorkflowScheduler& operator=(WorkflowScheduler const&) = delete;
    // Stops and joins.
    ~WorkflowScheduler();

    // Wakes the thread from its wait (or a retry pause) and lets a run in progress end; joins when the thread
    // ends within `patience`, else leaves it to end with the process. Idempotent.
    void stop(std::chrono::milliseconds patience = std::chrono::milliseconds(2000));
    // The number of finished passes.
    std::uint64_t passes() const;

private:
    struct Shared;
    explicit WorkflowScheduler(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace Quill
