/*
 * Puts workflows behind named commands and a background scheduler, leaving storage, step execution
 * and drafting to the functions it calls. An edit runs inside a database callback: input is
 * checked first, written through the store, and the stored record goes back to the caller. A
 * change of trigger takes the same save path, after the loaded record has been rebuilt as a save
 * input. Starting and approving a run both build one run context before touching the run, then
 * reply with the run's status. The clock, pause, folder and image maker come from the options,
 * with defaults filled in at registration, and the scheduler is shared between its start and the
 * exit hook.
 */
#include "workflow/Commands.h"

#include "commands_decl/AppDb.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "workflow/Cron.h"
#include "workflow/Drafting.h"
#include "workflow/Paths.h"
#include "workflow/Scheduler.h"
#include "workflow/Steps.h"
#include "workflow/Store.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace Quill {

namespace {

using Clock = std::function<std::int64_t()>;

// The step and graph checks refuse input: their texts travel unchanged, as the `invalid` kind.
DbResult<void> refused_unless(Result<void> checked)
{
    if (!checked)
        return std::unexpected(Error::invalid(std::move(checked).error()));
    return {};
}

// Checks everything that can be checked before the first write, so a refused list of steps, graph
// or project leaves the stored workflow as it was. The project is handled apart from the input
// because filing is a separate store call.
DbResult<WorkflowRecord> save_from_interface(
    Connection const& connection, SaveInput input, std::optional<std::int64_t> project_id, Clock const& clock)
{
    TRY(refused_unless(validate_flow_steps(input.steps)));
    // Before the graph check, which grows with the square of the step count: a list of a few hundred thousand
    // steps from a broken client would otherwise keep this worker busy for minutes.
    TRY(check_flow_step_count(input.steps.size()));
    TRY(refused_unless(check_flow_graph(input)));
    // Looked up before the save: otherwise a project deleted in the meantime would be noticed only
    // after the workflow had been written. Without a project id the lookup is skipped.
    if (project_id && !TRY(project_is_live(connection, *project_id)))
        return std::unexpected(Error::invalid(fmt::format("要挂到的项目已不存在（id={}），刷新后再试。", *project_id)));
    auto saved = TRY(save_workflow(connection, input, clock()));
    // No project given means the filing is left alone, not cleared. A workflow already in the
    // requested project needs no second write: with project 7 requested and 7 stored, the saved
    // record is returned directly.
    if (!project_id || saved.project_id == project_id)
        return saved;
    // A second write: when filing fails, the save above stays.
    TRY(set_workflow_project(connection, saved.id, project_id, clock()));
    // Read again because `saved` was taken before the filing and still carries the earlier
    // project.
    return load_workflow(connection, saved.id);
}

// Loads, rebuilds and saves in one callback. The save carries the revision just loaded, so the
// caller supplies none.
DbResult<WorkflowRecord> set_trigger(Connection const& connection, std::int64_t id, std::string const& trigger_kind,
    std::optional<std::string> const& launch_mode, std::optional<std::string> const& cron, Clock const& clock)
{
    auto loaded = TRY(load_workflow(connection, id));
    // Absent optional arguments become empty strings. An empty cron is refused only for a
    // schedule, so the other kinds can leave it out.
    auto input = TRY(retrigger_input(std::move(loaded), trigger_kind, launch_mode.value_or(std::string()),
        cron.value_or(std::string()), "改成定时触发要同时给出 cron，例如 `30 8 * * *`。"));
    return save_workflow(connection, input, clock());
}

// Also printed by the scheduler start directly in front of another sentence, so it has to stay a
// complete sentence with its own full stop.
constexpr char const* NO_DOCUMENTS_TEXT = "找不到「文稿」目录，无法确定工作流文件夹。";

Result<std::string> flow_dir()
{
    auto folder = workflows_dir();
    if (!folder)
        return fail(NO_DOCUMENTS_TEXT);
    // A path is raw bytes here and need not be valid UTF-8, while the reply is text; the lossy
    // conversion gives a displayable string even then.
    return utf8_lossy(folder->native());
}

using FolderFunction = std::function<std::optional<std::filesystem::path>()>;

DbResult<RunOverview> run_overview(Connection const& connection)
{
    RunOverview overview;
    // COUNT(*) yields one row even on an empty table, so having no waiting runs reads as 0 and not
    // as a missing row.
    overview.awaiting = TRY(connection.query_row("SELECT COUNT(*) FROM workflow_run WHERE status = 'awaiting_approval'",
        [](Statement& row) { return row.column_int64(0); }));
    // A limit of 1 fetches just the newest run. With no runs at all the list is empty and `last`
    // stays unset.
    auto newest = TRY(list_runs(connection, 1));
    if (!newest.empty())
        overview.last = std::move(newest.front());
    return overview;
}

} // namespace

// Takes the record by value because its texts and step configurations are moved into the result.
// It touches no database: the caller loads before and saves after.
ErrorOr<SaveInput> retrigger_input(WorkflowRecord loaded, std::string_view trigger_kind, std::string_view launch_mode,
    std::string_view cron, std::string_view missing_cron)
{
    // Checked ahead of parse_trigger_kind, so an unknown word is refused here by name. The
    // comparison is exact: `Schedule` or `manual ` with a trailing space is refused. The text is
    // shortened before it is quoted back.
    if (std::find(FLOW_TRIGGER_KINDS.begin(), FLOW_TRIGGER_KINDS.end(), trigger_kind) == FLOW_TRIGGER_KINDS.end())
        return std::unexpected(Error::invalid(fmt::format(
            "触发方式只能是 manual / schedule / launch / date_change，收到的是 `{}`。", error_excerpt(trigger_kind))));
    // Filled only for a schedule. For the other kinds it stays empty, which drops any cron the
    // caller sent along and clears one stored earlier.
    std::string cron_text;
    if (trigger_kind == "schedule") {
        // Trimming comes before the emptiness test: `  30 8 * * * ` is stored as `30 8 * * *`,
        // while a cron of nothing but blanks gets the `missing_cron` refusal instead of a parse
        // error.
        cron_text = trim_white_space(cron);
        if (cron_text.empty())
            return std::unexpected(Error::invalid(std::string(missing_cron)));
        if (auto parsed = parse_cron(cron_text); !parsed)
            return std::unexpected(Error::invalid(fmt::format("cron 表达式不合法：{}", parsed.error())));
    }
    // The kind and launch mode saved below are taken from this result, not from the raw arguments.
    auto const trigger = parse_trigger_kind(trigger_kind, launch_mode, cron_text);

    SaveInput input;
    input.id = loaded.id;
    // Keeps the save tied to the revision that was loaded. Every field of the input has to be
    // carried over here; one left out would be saved with its default and lose the stored value.
    input.rev = loaded.rev;
    input.name = std::move(loaded.name);
    input.description = std::move(loaded.description);
    input.enabled = loaded.enabled;
    input.preauth_until = loaded.preauth_until;
    input.cron = std::move(cron_text);
    input.trigger_kind = trigger.kind;
    input.launch_mode = trigger.launch_mode;
    input.steps.reserve(loaded.steps.size());
    // Steps keep their order and edges are copied with their ends unchanged, so the graph stays
    // the same.
    for (auto& step : loaded.steps) {
        input.steps.push_back({ std::move(step.kind), std::move(step.label), std::move(step.config), step.risk_level,
            step.max_retries, step.x, step.y });
    }
    for (auto const& edge : loaded.edges)
        input.edges.push_back({ edge.from, edge.to });
    return input;
}

DbResult<RunContext> workflow_run_context(std::function<std::optional<std::filesystem::path>()> const& folder,
    PauseFunction const& pause, std::function<std::int64_t()> const& clock, ImageGenerator const& generate_image)
{
    // An empty function object must not be called, hence the test. A function that is set but
    // returns nothing is an error; it does not fall back to workflows_dir.
    auto found = folder ? folder() : workflows_dir();
    if (!found)
        return std::unexpected(Error::message(NO_DOCUMENTS_TEXT));
    return RunContext { .workflows_folder = std::move(*found),
        .policy = { .base_ms = 500, .cap_ms = 8000, .jitter = true },
        .pause = pause,
        .clock = clock,
        .executor = {},
        .generate_image = generate_image };
}

void to_json(Json& json, RunOverview const& overview)
{
    // Both keys are always written, so a reader finds `last` as null when there has been no run.
    json = Json { { "awaiting", overview.awaiting }, { "last", nullptr } };
    if (overview.last)
        json["last"] = *overview.last;
}

void register_workflow_commands(CommandRegistry& registry, WorkflowCommandOptions options)
{
    // The handlers below capture copies of these, since they are called after this function has
    // returned.
    Clock clock = options.clock ? std::move(options.clock) : Clock(now_ms);
    PauseFunction pause = options.pause ? std::move(options.pause) : PauseFunction(sleep_ms);
    FolderFunction folder = options.folder ? std::move(options.folder) : FolderFunction(workflows_dir);

    registry.add_async("flow_list", {}, [](AppDb db) {
        return db.run({ .failure_prefix = "读取工作流失败：" },
            [](Connection& connection) { return list_workflows(connection); });
    });
    registry.add_async("flow_get", { "id" }, [](std::int64_t id, AppDb db) {
        return db.run({ .failure_prefix = "读取工作流失败：" },
            [&](Connection& connection) { return load_workflow(connection, id); });
    });
    registry.add_async("flow_save", { "input", "projectId" },
        [clock](SaveInput input, std::optional<std::int64_t> project_id, AppDb db) {
            return db.run({ .failure_prefix = "保存工作流失败：" }, [&](Connection& connection) {
                // The move empties the captured input, so this callback is good for a single call.
                return save_from_interface(connection, std::move(input), project_id, clock);
            });
        });
    registry.add_async("flow_delete", { "id" }, [clock](std::int64_t id, AppDb db) {
        return db.run({ .failure_prefix = "删除工作流失败：" },
            [&](Connection& connection) { return delete_workflow(connection, id, clock()); });
    });
    registry.add_async("flow_set_project", { "id", "projectId" },
        [clock](std::int64_t id, std::optional<std::int64_t> project_id, AppDb db) {
            return db.run(
                { .failure_prefix = "调整工作流归属失败：" }, [&](Connection& connection) -> DbResult<WorkflowRecord> {
                    TRY(set_workflow_project(connection, id, project_id, clock()));
                    return load_workflow(connection, id);
                });
        });
    registry.add_async("flow_set_trigger", { "id", "triggerKind", "launchMode", "cron" },
        [clock](std::int64_t id, std::string trigger_kind, std::optional<std::string> launch_mode,
            std::optional<std::string> cron, AppDb db) {
            return db.run({ .failure_prefix = "改触发方式失败：" }, [&](Connection& connection) {
                return set_trigger(connection, id, trigger_kind, launch_mode, cron, clock);
            });
        });
    registry.add_sync("flow_dir", {}, [] { return flow_dir(); });

    ImageGenerator const generate_image = options.generate_image;
    registry.add_async("flow_run", { "id" }, [folder, pause, clock, generate_image](std::int64_t id, AppDb db) {
        return db.run(
            { .failure_prefix = "运行工作流失败：" }, [&](Connection& connection) -> DbResult<RunStatusReply> {
                // Built before the run is started, so a missing folder fails the command without
                // starting one.
                auto const context = TRY(workflow_run_context(folder, pause, clock, generate_image));
                auto const [run_id, outcome] = TRY(start_workflow_run(connection, id, "manual", context));
                return run_status_of(run_id, outcome);
            });
    });
    registry.add_async("flow_runs", { "limit" }, [](std::optional<std::int64_t> limit, AppDb db) {
        return db.run({ .failure_prefix = "读取运行记录失败：" },
            [&](Connection& connection) { return list_runs(connection, limit.value_or(20)); });
    });
    registry.add_async("flow_run_get", { "runId" }, [](std::int64_t run_id, AppDb db) {
        return db.run({ .failure_prefix = "读取运行记录失败：" },
            [&](Connection& connection) { return load_workflow_run(connection, run_id); });
    });
    registry.add_async("flow_approve", { "runId", "position" },
        [folder, pause, clock, generate_image](std::int64_t run_id, std::int64_t position, AppDb db) {
            return db.run(
                { .failure_prefix = "继续运行失败：" }, [&](Connection& connection) -> DbResult<RunStatusReply> {
                    // Comes before the approval for the same reason: without a folder the command
                    // fails while the step is still waiting.
                    auto const context = TRY(workflow_run_context(folder, pause, clock, generate_image));
                    TRY(approve_run_step(connection, run_id, position, "user"));
                    // Approving records the decision; this call is what carries the run onward,
                    // and its outcome becomes the reply.
                    auto const outcome = TRY(engine::drive(connection, run_id, context));
                    return run_status_of(run_id, outcome);
                });
        });
    registry.add_async("flow_ai_draft", { "goal" },
        [draft_options = DraftOptions { .clients = options.ai_clients }](std::string goal, AppDb db, App& app) {
            // Drafting is given the database handle instead of an open connection, unlike the
            // other commands here.
            return db.run_with_handle(
                { .failure_prefix = "生成草稿失败：" }, [&](DbHandle const& handle) -> ErrorOr<FlowDraft> {
                    // The sink holds `app` by reference, so it must not stay installed after this
                    // handler returns.
                    install_flow_draft_sink([&app](FlowDraftProgress const& progress) {
                        // The interface only shows the progress: a report that cannot be delivered is dropped.
                        try {
                            app.emit("flow:ai", Json(progress));
                        } catch (...) {
                        }
                    });
                    // The slot is emptied whatever the outcome, a throw included.
                    struct ClearSink {
                        ~ClearSink() { clear_flow_draft_sink(); }
                    } clear_sink;
                    auto drafted = draft_workflow_outcome(handle, goal, draft_options);
                    // A drafting failure arrives as plain text and is passed on as a `message`
                    // error.
                    if (!drafted)
                        return std::unexpected(Error::message(std::move(drafted).error()));
                    return std::move(*drafted);
                });
        });
    registry.add_async("flow_recent", {}, [](AppDb db) {
        return db.run({ .failure_prefix = "读取工作流概况失败：" },
            [](Connection& connection) { return run_overview(connection); });
    });
}

Feature workflow_feature(WorkflowCommandOptions options)
{
    Feature feature { .name = "workflow" };
    // The options are copied here and again for the scheduler, because each callback outlives this
    // function.
    feature.register_commands = [options](CommandRegistry& registry) { register_workflow_commands(registry, options); };

    // The scheduler thread, owned here so that the exit can stop it.
    auto scheduler = std::make_shared<std::unique_ptr<WorkflowScheduler>>();
    // Both the start and the exit callback hold this shared slot. It stays empty until a scheduler
    // has started.
    feature.background_services = {
        { .name = "workflow-scheduler",
            .start =
                [scheduler, options](App&, DbHandleRef handle) {
                    // Resolved when the service starts, not when the feature is built.
                    FolderFunction folder = options.folder ? options.folder : FolderFunction(workflows_dir);
                    auto found = folder();
                    // A missing folder is tolerated: the notice goes to stderr, the slot stays
                    // empty and the application goes on without scheduled runs.
                    if (!found) {
                        std::fprintf(stderr, "[workflow] %s定时工作流这次不会运行。\n", NO_DOCUMENTS_TEXT);
                        return;
                    }
                    auto started = WorkflowScheduler::start(std::move(handle), std::move(*found),
                        { .clock = options.clock, .executor = {}, .generate_image = options.generate_image });
                    // Unlike a missing folder, a scheduler that cannot start ends the whole
                    // process with status 101.
                    if (!started) {
                        std::fprintf(stderr, "起不来调度线程：%s\n", started.error().c_str());
                        std::exit(101);
                    }
                    *scheduler = std::move(*started);
                },
            .normal_mode_only = true },
    };
    feature.on_exit = [scheduler](App&) {
        // The slot is empty when the service was not started or found no folder, so the exit has
        // nothing to stop then.
        if (*scheduler)
            (*scheduler)->stop();
    };
    return feature;
}

} // namespace Quill
