/*
 * Runs workflows step by step and keeps their whole state in the database, so a run can stop and
 * be continued later. start_workflow_run copies a workflow's steps into a new run, and
 * engine::drive continues an existing one; both take a per-run hold and then go through drive_held
 * to drive_loaded. That loop starts at the first unfinished step, feeds each step its parent's
 * output, retries failures and stops at a step that needs approval. approve_run_step only records
 * the approval, so another drive must follow it. fail_abandoned_runs closes runs marked running
 * that nothing in this process is driving.
 */
#include "workflow/Engine.h"

#include "common/Unicode.h"
#include "storage/Shared.h"
#include "workflow/Executor.h"
#include "workflow/Store.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace Quill {

namespace fs = std::filesystem;

void to_json(Json& json, RunStepRecord const& step)
{
    // Only the answer is shortened. The record keeps its full output, which drive_loaded may still
    // have to pass on to a later step.
    std::optional<std::string> output;
    if (step.output)
        output = truncate_with_ellipsis(*step.output, RUN_OUTPUT_SHOWN);
    json = Json { { "position", step.position }, { "parent", step.parent }, { "kind", step.kind },
        { "label", step.label }, { "config", step.config }, { "status", step.status }, { "riskLevel", step.risk_level },
        { "maxRetries", step.max_retries }, { "attempts", step.attempts }, { "input", step.input },
        { "output", output }, { "error", step.error }, { "approvedBy", step.approved_by },
        { "startedAt", step.started_at }, { "finishedAt", step.finished_at }, { "elapsedMs", step.elapsed_ms } };
}

void to_json(Json& json, WorkflowRunRecord const& run)
{
    json = Json { { "id", run.id }, { "workflowId", run.workflow_id }, { "workflowName", run.workflow_name },
        { "trigger", run.trigger }, { "status", run.status }, { "startedAt", run.started_at },
        { "finishedAt", run.finished_at }, { "error", run.error } };
    // Runs from list_runs carry no steps, so their JSON has no "steps" key rather than an empty
    // array that would suggest a run without steps.
    if (!run.steps.empty())
        json["steps"] = run.steps;
}

void to_json(Json& json, RunStatusReply const& reply)
{
    json = Json { { "runId", reply.run_id }, { "status", reply.status },
        { "awaitingPosition", reply.awaiting_position }, { "error", reply.error } };
}

RunStatusReply run_status_of(std::int64_t run_id, DriveOutcome const& outcome)
{
    switch (outcome.kind) {
    case DriveOutcome::Kind::Succeeded:
        return { run_id, "succeeded", std::nullopt, std::nullopt };
    case DriveOutcome::Kind::Awaiting:
        return { run_id, "awaiting_approval", outcome.position, std::nullopt };
    // Breaks out to the final return, so a value outside the enumerators is reported as failed
    // too.
    case DriveOutcome::Kind::Failed:
        break;
    }
    return { run_id, "failed", outcome.position, outcome.error };
}

namespace {

// The left join keeps runs whose workflow has been deleted and gives them a placeholder name. The
// column order is what read_run_row indexes by, and the trailing space lets callers append WHERE
// or ORDER BY directly.
constexpr char const* RUN_COLUMNS = "SELECT r.id, r.workflow_id, COALESCE(w.name, '(已删除的工作流)'), r.trigger, "
                                    "r.status, r.started_at, r.finished_at, r.error "
                                    "FROM workflow_run r LEFT JOIN workflow w ON w.id = r.workflow_id ";

DbResult<WorkflowRunRecord> read_run_row(Statement const& row)
{
    WorkflowRunRecord run;
    run.id = TRY(row.column_int64(0));
    run.workflow_id = TRY(row.column_int64(1));
    run.workflow_name = TRY(row.column_text(2));
    run.trigger = TRY(row.column_text(3));
    run.status = TRY(row.column_text(4));
    run.started_at = TRY(row.column_int64(5));
    run.finished_at = TRY(row.column_optional_int64(6));
    run.error = TRY(row.column_optional_text(7));
    return run;
}

// Drives of one run in this process follow one another, so two approvals sent at once, or an approval while the
// run is still being driven, never execute a step twice.
class DrivenRuns {
public:
    // Ownership of one run for as long as the object lives. The destructor gives it back, so every
    // early return through TRY releases the run; copying is disabled because two copies would
    // release it twice.
    class Hold {
    public:
        Hold(DrivenRuns& owner, std::int64_t run_id)
            : m_owner(owner)
            , m_run_id(run_id)
        {
        }
        Hold(Hold const&) = delete;
        Hold& operator=(Hold const&) = delete;
        ~Hold() { m_owner.release(m_run_id); }

    private:
        DrivenRuns& m_owner;
        std::int64_t m_run_id;
    };

    // Blocks until no other drive holds the run. The hold is not recursive: a thread that already
    // has it and asks again, for instance from inside a step's executor, would wait forever.
    std::unique_ptr<Hold> acquire(std::int64_t run_id)
    {
        std::unique_lock guard(m_lock);
        m_released.wait(guard, [&] { return !m_runs.contains(run_id); });
        m_runs.insert(run_id);
        return std::make_unique<Hold>(*this, run_id);
    }

    // Nothing when a drive of the run is under way.
    std::unique_ptr<Hold> try_acquire(std::int64_t run_id)
    {
        std::lock_guard guard(m_lock);
        if (!m_runs.insert(run_id).second)
            return nullptr;
        return std::make_unique<Hold>(*this, run_id);
    }

private:
    void release(std::int64_t run_id)
    {
        {
            std::lock_guard guard(m_lock);
            m_runs.erase(run_id);
        }
        // Wakes all waiters because they may be waiting for different runs. Waking just one could
        // pick a thread whose run is still held and leave the right one asleep.
        m_released.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_released;
    // Ids of the runs held right now. It lives in memory only, so it says nothing about drives in
    // another process or before a restart.
    std::set<std::int64_t> m_runs;
};

DrivenRuns& driven_runs()
{
    static DrivenRuns runs;
    return runs;
}

std::int64_t now_of(RunContext const& context)
{
    return context.clock ? context.clock() : now_ms();
}

// A time that cannot be converted becomes an all-zero tm, which step_template_vars prints as
// 1900-01-00 and 00:00 instead of failing the run.
std::tm local_tm(std::int64_t ms)
{
    return local_date_from_ms(ms).value_or(std::tm {});
}

bool is_terminal(std::string_view status)
{
    return status == "succeeded" || status == "failed" || status == "cancelled";
}

// Overwrites started_at on every try and clears the previous error. The elapsed time computed at
// the end therefore covers the last try only, without earlier tries or the pauses between them.
constexpr std::string_view STEP_RUNNING_SQL = "UPDATE workflow_run_step SET status = 'running', attempts = ?3, "
                                              "started_at = ?4, error = NULL WHERE run_id = ?1 AND position = ?2";
// A step closed without ever having started, as can happen to an abandoned run, gets a null
// elapsed time.
constexpr std::string_view STEP_FINISHED_SQL
    = "UPDATE workflow_run_step SET status = ?3, input = ?4, output = ?5, error = ?6, finished_at = ?7, elapsed_ms = "
      "CASE WHEN started_at IS NULL THEN NULL ELSE ?7 - started_at END WHERE run_id = ?1 AND position = ?2";

// An output is stored whole only while a step still to run reads it, so a step continued in a later drive (after
// an approval, a failure or a crash) reads exactly what it would have read in one drive. Every other output is cut
// to what the answers show: a leaf's at once, a parent's once its last reader succeeded, and what is left when the
// run succeeds (it is never driven again). A run of many large steps thus keeps about two outputs whole at any
// time, and the pages each cut frees are used again by the next step's output instead of growing the file.
DbResult<void> cut_step_output(Connection const& connection, std::int64_t run_id, std::int64_t position)
{
    // Cutting twice does no harm: a cut text is one character over the limit, so a second pass
    // takes the same prefix and appends the same ellipsis.
    TRY(connection.execute(fmt::format("UPDATE workflow_run_step SET output = substr(output, 1, {0}) || '…' "
                                       "WHERE run_id = ?1 AND position = ?2 AND length(output) > {0}",
                               RUN_OUTPUT_SHOWN),
        run_id, position));
    return {};
}

// Closes the run first and then cuts every output still over the limit, since no step is left to
// read one.
DbResult<void> finish_succeeded(Connection const& connection, std::int64_t run_id, std::int64_t now)
{
    TRY(set_run_status(connection, run_id, "succeeded", std::nullopt, now));
    TRY(connection.execute(fmt::format("UPDATE workflow_run_step SET output = substr(output, 1, {0}) || '…' "
                                       "WHERE run_id = ?1 AND length(output) > {0}",
                               RUN_OUTPUT_SHOWN),
        run_id));
    return {};
}

// MIN over no matching rows still gives one row holding NULL, so nullopt means that everything is
// finished. With the statuses succeeded, skipped, failed at positions 0, 1, 2 the answer is 2: a
// failed step counts as unfinished and is tried again by the next drive.
DbResult<std::optional<std::int64_t>> first_unfinished_position(Connection const& connection, std::int64_t run_id)
{
    return connection.query_row(
        "SELECT MIN(position) FROM workflow_run_step WHERE run_id = ?1 AND status <> 'succeeded' AND "
        "status <> 'skipped'",
        [](Statement& row) { return row.column_optional_int64(0); }, run_id);
}

// Drives a run the caller holds, loaded with its workflow's live row.
DbResult<DriveOutcome> drive_loaded(Connection const& connection, WorkflowRunRecord const& run,
    WorkflowRecord const& workflow, RunContext const& context)
{
    auto const run_id = run.id;
    // Taken once for the whole drive. The date and time variables and the preauthorization check
    // use this moment for every step, so a drive that crosses midnight does not mix two dates.
    auto const drive_started = now_of(context);
    auto const local = local_tm(drive_started);
    bool const preauth_open = workflow.preauth_until && *workflow.preauth_until > drive_started;

    TRY(set_run_status(connection, run_id, "running", std::nullopt, drive_started));
    auto const first_unfinished = TRY(first_unfinished_position(connection, run_id));
    // Reached when an earlier drive finished its last step but stopped before closing the run.
    if (!first_unfinished) {
        TRY(finish_succeeded(connection, run_id, now_of(context)));
        return DriveOutcome::succeeded(run_id);
    }

    // The fallback lambda refers to the caller's context, which is fine because the executor is
    // used only within this call.
    StepExecutor const executor = context.executor
        ? context.executor
        : StepExecutor([&](Connection const& on, fs::path const& folder, std::string_view kind, Json const& config,
                           TemplateVariables const& variables) {
              return execute_workflow_step(on, folder, kind, config, variables, context.generate_image);
          });
    PauseFunction const& pause = context.pause ? context.pause : PauseFunction(sleep_ms);
    // How many steps still to run read each step's output; only those outputs are held, and only until then.
    std::map<std::int64_t, std::size_t> readers_left;
    // If steps 1 and 2 both read step 0, a fresh run starts with a count of 2 for step 0. A drive
    // resumed at step 2 counts 1, because step 1 has already read it.
    for (auto const& step : run.steps) {
        if (step.position >= *first_unfinished && step.parent)
            ++readers_left[*step.parent];
    }
    std::map<std::int64_t, std::string> outputs;
    for (auto const& step : run.steps) {
        // Finished steps are not run again. Their stored output is loaded only if a step still to
        // run reads it.
        if (step.position < *first_unfinished) {
            if (readers_left.contains(step.position))
                outputs[step.position] = step.output.value_or(std::string());
            continue;
        }
        // Stays empty for a step without a parent, and also when the parent's output is not held,
        // for example because the parent has a higher position and has not run yet.
        std::string input;
        if (step.parent) {
            if (auto found = outputs.find(*step.parent); found != outputs.end())
                input = found->second;
        }

        // Levels up to 2 run without asking. Level 3 passes on its own while the preauthorization
        // window is open, and anything higher always needs a recorded approval. An approval
        // survives in the row, so a step that failed after being approved does not ask again.
        if (step.risk_level > 2 && !step.approved_by) {
            if (step.risk_level == 3 && preauth_open) {
                TRY(approve_run_step(connection, run_id, step.position, "preauth"));
            } else {
                TRY(connection.execute(
                    "UPDATE workflow_run_step SET status = 'awaiting_approval' WHERE run_id = ?1 AND position = ?2",
                    run_id, step.position));
                TRY(set_run_status(connection, run_id, "awaiting_approval", std::nullopt, now_of(context)));
                // Returning ends the drive and releases the hold. The step is still unfinished in
                // the database, so the drive after the approval starts exactly here.
                return DriveOutcome::awaiting(run_id, step.position);
            }
        }

        auto const variables = step_template_vars(workflow.name, input, local);
        // Retries come on top of the first try and are limited to 0 through 5: a setting of 9
        // gives 6 tries, and a negative one gives 1.
        auto const tries = static_cast<std::uint64_t>(std::clamp<std::int64_t>(step.max_retries, 0, 5)) + 1;
        // Being optional, it tells a step that succeeded with empty text from one that failed.
        std::optional<std::string> output;
        std::string last_error;
        for (std::uint64_t attempt = 0; attempt < tries; ++attempt) {
            // The wait comes before a retry only, so neither the first try nor the last failure is
            // followed by a pointless pause.
            if (attempt > 0)
                pause(retry_wait_ms(context.policy, attempt, context.policy.jitter ? jitter_fraction() : 1.0));
            // The lambda turns a failure to mark the step as running into a failed try, which is
            // retried and recorded, instead of letting TRY leave the whole drive.
            auto result = [&]() -> ErrorOr<std::string> {
                // Written before the executor starts, so a crash leaves a trace of the try. The
                // count goes on across drives: a step already tried twice writes 3 on its first
                // try here.
                TRY(connection.execute(STEP_RUNNING_SQL, run_id, step.position,
                    step.attempts + static_cast<std::int64_t>(attempt) + 1, now_of(context)));
                return executor(connection, context.workflows_folder, step.kind, step.config, variables);
            }();
            if (result) {
                output = std::move(*result);
                break;
            }
            last_error = result.error().to_string();
            // Refused input and a revision conflict are faults another try cannot mend.
            if (result.error().is_final())
                break;
        }

        // finish_run_step stores this name in the step's input column; the text the step received
        // is not written to its row.
        auto const display_name = run_step_display_name(step.kind, step.label);
        if (output) {
            bool const read_later = readers_left.contains(step.position);
            // The step is recorded as succeeded before its parent's output is cut. In the reverse
            // order, a crash in between would leave this step to run again with a shortened input.
            TRY(finish_run_step(connection, run_id, step.position, "succeeded", display_name,
                read_later ? *output : truncate_with_ellipsis(*output, RUN_OUTPUT_SHOWN), std::nullopt,
                now_of(context)));
            if (read_later)
                outputs[step.position] = std::move(*output);
            if (step.parent) {
                // Counts down only after a success. When a step fails or waits for approval, its
                // parent's output stays whole in the database for the next drive.
                if (auto reader = readers_left.find(*step.parent);
                    reader != readers_left.end() && --reader->second == 0) {
                    readers_left.erase(reader);
                    outputs.erase(*step.parent);
                    TRY(cut_step_output(connection, run_id, *step.parent));
                }
            }
            continue;
        }
        // The same shortened text goes to the step, the run and the outcome, so all three show one
        // message.
        auto const error = truncate_with_ellipsis(last_error, RUN_ERROR_KEPT);
        TRY(finish_run_step(
            connection, run_id, step.position, "failed", display_name, std::nullopt, error, now_of(context)));
        TRY(set_run_status(connection, run_id, "failed", error, now_of(context)));
        // Later steps stay pending. Driving the run again resumes at the failed step and does not
        // repeat the ones before it.
        return DriveOutcome::failed(run_id, step.position, error);
    }
    TRY(finish_succeeded(connection, run_id, now_of(context)));
    return DriveOutcome::succeeded(run_id);
}

// Expects the caller to hold the run. The status is read only after the hold is obtained, so a
// drive that had to wait sees what the previous one left behind.
DbResult<DriveOutcome> drive_held(Connection const& connection, std::int64_t run_id, RunContext const& context)
{
    auto const run = TRY(load_workflow_run(connection, run_id));
    if (run.status == "succeeded" || run.status == "cancelled")
        return DriveOutcome::succeeded(run_id);
    auto const workflow = TRY(load_workflow_header(connection, run.workflow_id));
    return drive_loaded(connection, run, workflow, context);
}

} // namespace

DbResult<std::pair<std::int64_t, DriveOutcome>> start_workflow_run(
    Connection const& connection, std::int64_t workflow_id, std::string_view trigger, RunContext const& context)
{
    auto workflow = TRY(load_workflow(connection, workflow_id));
    // Refused before anything is written, so an empty workflow leaves no run behind.
    if (workflow.steps.empty())
        return std::unexpected(Error::invalid("这条工作流没有步骤，跑起来什么也不会发生。"));

    // The run and all its steps, or nothing: a later drive must never find half a run.
    auto transaction = TRY(Transaction::begin(connection));
    TRY(connection.execute(
        "INSERT INTO workflow_run (workflow_id, trigger, status, started_at) VALUES (?1, ?2, 'running', ?3)",
        workflow_id, trigger, now_of(context)));
    auto const run_id = connection.last_insert_rowid();
    auto insert = TRY(connection.prepare(
        "INSERT INTO workflow_run_step (run_id, position, parent, kind, label, config, status, risk_level, "
        "max_retries, attempts, approved_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?8, 0, NULL)"));
    // Copies the steps as they are now. Later edits to the workflow do not change this run's
    // kinds, settings or risk levels; only the workflow's own row is read again for each drive.
    for (auto const& step : workflow.steps) {
        std::optional<std::int64_t> parent;
        // A step has one parent in a run: the first edge that ends at it wins, and further edges
        // to the same step are ignored.
        for (auto const& edge : workflow.edges) {
            if (edge.to == step.position) {
                parent = edge.from;
                break;
            }
        }
        TRY(insert.reset());
        TRY(insert.bind_all(run_id, step.position, parent, step.kind, step.label, json_compact(step.config),
            step.risk_level, step.max_retries));
        while (TRY(insert.step())) { }
    }
    // Held before the commit: the run is never seen "running" without this process driving it.
    auto hold = driven_runs().acquire(run_id);
    TRY(transaction.commit());

    auto outcome = TRY(drive_held(connection, run_id, context));
    return std::pair { run_id, std::move(outcome) };
}

// Waits if the run is already being driven, then continues from its stored state. This is also how
// a failed run is tried again or an approved one resumed.
DbResult<DriveOutcome> engine::drive(Connection const& connection, std::int64_t run_id, RunContext const& context)
{
    auto hold = driven_runs().acquire(run_id);
    return drive_held(connection, run_id, context);
}

// Looks only at runs marked running; those awaiting approval are left alone. The result lists just
// the runs failed here, not those found complete and closed as succeeded.
DbResult<std::vector<AbandonedRun>> fail_abandoned_runs(Connection const& connection, std::int64_t now)
{
    // The ids are collected first so that the SELECT is finished before the loop starts changing
    // the same table.
    std::vector<std::pair<std::int64_t, std::int64_t>> open;
    {
        auto rows = TRY(connection.prepare("SELECT id, workflow_id FROM workflow_run WHERE status = 'running'"));
        while (TRY(rows.step()))
            open.emplace_back(TRY(rows.column_int64(0)), TRY(rows.column_int64(1)));
    }
    std::vector<AbandonedRun> failed;
    for (auto const& [run_id, workflow_id] : open) {
        // A run this process is driving is alive; once held, a drive that ends meanwhile has moved it on.
        auto hold = driven_runs().try_acquire(run_id);
        if (!hold)
            continue;
        auto transaction = TRY(Transaction::begin(connection));
        auto const status = TRY(connection.query_row(
            "SELECT status FROM workflow_run WHERE id = ?1", [](Statement& row) { return row.column_text(0); },
            run_id));
        // The status from the first query may be out of date: a drive could have ended between
        // that query and the hold.
        if (status != "running")
            continue;
        auto const position = TRY(first_unfinished_position(connection, run_id));
        // All steps were done and only the closing update was missing, so the run counts as a
        // success.
        if (!position) {
            TRY(finish_succeeded(connection, run_id, now));
        } else {
            auto const display_name = TRY(connection.query_row(
                "SELECT kind, label FROM workflow_run_step WHERE run_id = ?1 AND position = ?2",
                [](Statement& row) -> DbResult<std::string> {
                    return run_step_display_name(TRY(row.column_text(0)), TRY(row.column_text(1)));
                },
                run_id, *position));
            std::string const error = ABANDONED_STEP_ERROR;
            // The step and the run are failed in one transaction. The elapsed time runs from the
            // step's last start to `now`, so it includes the time nobody was working on it.
            TRY(finish_run_step(connection, run_id, *position, "failed", display_name, std::nullopt, error, now));
            TRY(set_run_status(connection, run_id, "failed", error, now));
            failed.push_back({ run_id, workflow_id, *position });
        }
        TRY(transaction.commit());
    }
    return failed;
}

// Returns the steps in ascending position, which drive_loaded relies on to run parents before the
// steps that read them. One unreadable step configuration fails the whole load.
DbResult<WorkflowRunRecord> load_workflow_run(Connection const& connection, std::int64_t run_id)
{
    auto found = TRY(connection.query_optional(
        std::string(RUN_COLUMNS) + "WHERE r.id = ?1", [](Statement& row) { return read_run_row(row); }, run_id));
    if (!found)
        return std::unexpected(Error::message("这次运行不存在。"));
    auto run = std::move(*found);
    auto rows = TRY(connection.prepare(
        "SELECT position, parent, kind, label, config, status, risk_level, max_retries, attempts, input, output, "
        "error, approved_by, started_at, finished_at, elapsed_ms FROM workflow_run_step WHERE run_id = ?1 "
        "ORDER BY position ASC"));
    TRY(rows.bind(1, run_id));
    while (TRY(rows.step())) {
        RunStepRecord step;
        step.position = TRY(rows.column_int64(0));
        step.parent = TRY(rows.column_optional_int64(1));
        step.kind = TRY(rows.column_text(2));
        step.label = TRY(rows.column_text(3));
        auto config = parse_json_strict(TRY(rows.column_text(4)), { .refuse_duplicate_keys = false });
        if (!config)
            return std::unexpected(
                Error::message(fmt::format("第 {} 步的冻结参数不是合法 JSON：{}", step.position + 1, config.error())));
        step.config = std::move(*config);
        step.status = TRY(rows.column_text(5));
        step.risk_level = TRY(rows.column_int64(6));
        step.max_retries = TRY(rows.column_int64(7));
        step.attempts = TRY(rows.column_int64(8));
        step.input = TRY(rows.column_optional_text(9));
        step.output = TRY(rows.column_optional_text(10));
        step.error = TRY(rows.column_optional_text(11));
        step.approved_by = TRY(rows.column_optional_text(12));
        step.started_at = TRY(rows.column_optional_int64(13));
        step.finished_at = TRY(rows.column_optional_int64(14));
        step.elapsed_ms = TRY(rows.column_optional_int64(15));
        run.steps.push_back(std::move(step));
    }
    return run;
}

// Only a waiting step goes back to pending. In any other state just the approver is recorded,
// which is how drive_loaded preauthorizes a step that never had to wait.
DbResult<void> approve_run_step(
    Connection const& connection, std::int64_t run_id, std::int64_t position, std::string_view who)
{
    if (who != "user" && who != "preauth")
        return std::unexpected(Error::invalid(fmt::format("未知的批准来源：{}", error_excerpt(who))));
    auto const changed = TRY(connection.execute(
        "UPDATE workflow_run_step SET approved_by = ?3, status = CASE WHEN status = 'awaiting_approval' THEN "
        "'pending' ELSE status END WHERE run_id = ?1 AND position = ?2",
        run_id, position, who));
    // No row matched, so the run has no step at this position.
    if (changed == 0)
        return std::unexpected(Error::message("这一步不在这次运行里。"));
    return {};
}

// The error column is replaced on every call, so setting a run back to running clears its old
// message. finished_at changes only for a terminal status and otherwise keeps its value.
DbResult<void> set_run_status(Connection const& connection, std::int64_t run_id, std::string_view status,
    std::optional<std::string> const& error, std::int64_t now)
{
    TRY(connection.execute("UPDATE workflow_run SET status = ?2, error = ?3, finished_at = CASE WHEN ?4 = 1 THEN ?5 "
                           "ELSE finished_at END WHERE id = ?1",
        run_id, status, error, is_terminal(status) ? 1 : 0, now));
    return {};
}

// Writes all result columns at once, so a failure passed without an output also clears one left
// from before.
DbResult<void> finish_run_step(Connection const& connection, std::int64_t run_id, std::int64_t position,
    std::string_view status, std::optional<std::string> const& input, std::optional<std::string> const& output,
    std::optional<std::string> const& error, std::int64_t now)
{
    TRY(connection.execute(STEP_FINISHED_SQL, run_id, position, status, input, output, error, now));
    return {};
}

// `input` and `prev` are two names for the same text. In the tm, years count from 1900 and months
// from 0, so 126, 0, 5 becomes 2026-01-05.
TemplateVariables step_template_vars(std::string_view workflow_name, std::string_view input, std::tm const& local)
{
    return TemplateVariables {
        { "date", fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) },
        { "input", std::string(input) },
        { "prev", std::string(input) },
        { "time", fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min) },
        { "workflow", std::string(workflow_name) },
    };
}

// A label of nothing but white space counts as missing, which leaves the kind alone without a
// dangling separator.
std::string run_step_display_name(std::string_view kind, std::string_view label)
{
    auto const trimmed = trim_white_space(label);
    if (trimmed.empty())
        return std::string(kind);
    return fmt::format("{} · {}", kind, trimmed);
}

// Doubles the base for each retry up to the cap, then scales by the fraction. With a base of 500,
// a cap of 3000 and a fraction of 1.0, attempts 1 to 4 wait 500, 1000, 2000 and 3000. Attempt 0
// gives the cap.
std::uint64_t retry_wait_ms(RetryPolicy const& policy, std::uint64_t attempt, double fraction)
{
    std::uint64_t delay = policy.cap_ms;
    if (attempt >= 1) {
        auto const shift = attempt - 1;
        // Shifting by 64 or more is undefined, and a smaller shift could push high bits out and
        // yield a tiny delay. Either case keeps the cap.
        if (shift < 64 && policy.base_ms <= (std::numeric_limits<std::uint64_t>::max() >> shift)) {
            auto const doubled = policy.base_ms << shift;
            if (doubled < policy.cap_ms)
                delay = doubled;
        }
    }
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(delay) * fraction));
}

// Gives a value from 0 up to but not including 1. The shift keeps the top 53 bits, as many as a
// double holds exactly: a draw of 2^63 becomes 2^52 and then 0.5.
double jitter_fraction()
{
    static std::mutex lock;
    static std::mt19937_64 generator { [] {
        std::random_device source;
        return (static_cast<std::uint64_t>(source()) << 32) ^ source();
    }() };
    // The generator is shared by all drives and changes its state on each draw, so concurrent
    // retries must take turns.
    std::lock_guard guard(lock);
    return static_cast<double>(generator() >> 11) * 0x1p-53;
}

DbResult<std::vector<WorkflowRunRecord>> list_runs(Connection const& connection, std::int64_t limit)
{
    // Keeps the limit between 1 and 100: 0 or -5 asks for one run, 500 for a hundred. SQLite would
    // read a negative limit as no limit.
    auto const clamped = limit < 2 ? 1 : std::min<std::int64_t>(limit, 100);
    // Runs started in the same millisecond are ordered by id, so the list does not change between
    // calls.
    auto rows = TRY(connection.prepare(std::string(RUN_COLUMNS) + "ORDER BY r.started_at DESC, r.id DESC LIMIT ?1"));
    TRY(rows.bind(1, clamped));
    std::vector<WorkflowRunRecord> runs;
    while (TRY(rows.step()))
        runs.push_back(TRY(read_run_row(rows)));
    return runs;
}

// The default pause between tries. It blocks the driving thread, and the run stays held meanwhile.
void sleep_ms(std::uint64_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace Quill
