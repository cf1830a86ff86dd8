// What the workflow store costs over the bare SQL it runs: listing 500 workflows of 50 steps against three plain
// SELECTs of the same rows with the configs parsed, and saving a 50-step workflow against the same inserts in one
// bare transaction followed by the same three SELECTs of the reload. Both pairs run on one migrated database file.
//
// What the run engine adds per step: a run of a 50-step workflow of text and JSON steps on 20 KB texts with a no-op
// pause, against a bare loop calling the step executor with the same configs and inputs, and against the two
// single-row autocommit UPDATEs of `workflow_run_step` per step that recording a step needs, on the same
// connection. The engine's time minus the bare loop's, divided by the UPDATEs' time, should stay at or below 1.3.
// The same UPDATEs on fresh pending rows, prepared once, are measured beside them as a tighter reference, and on the
// rows of a run just written, as the engine meets them, to show what part of the gap the writes themselves make.
//
// What one scheduler pass costs: 1,000 enabled schedule workflows whose cron never matches (0 0 31 2 *), each
// walked back over the 2,880 minutes of the catch-up window, against a bare loop of the same 1,000 × 2,880
// cron_matches calls over local minutes computed beforehand. The pass should stay within 2× the loop; it runs
// every 30 s on a thread of its own, so its absolute time matters too.
#include "common/System.h"
#include "common/Unicode.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "workflow/Cron.h"
#include "workflow/Engine.h"
#include "workflow/Executor.h"
#include "workflow/Scheduler.h"
#include "workflow/Store.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace Quill;

namespace {

constexpr int WORKFLOWS = 500;

SaveInput fifty_steps(int serial)
{
    SaveInput input;
    input.name = fmt::format("每日整理 {}", serial);
    input.description = "把收件箱里的要点整理成一段话，写进今天的便签";
    input.cron = "30 8 * * *";
    for (int i = 0; i < static_cast<int>(MAX_FLOW_STEPS); ++i) {
        StepInput step;
        step.kind = i % 2 ? "text.replace" : "template.render";
        step.label = fmt::format("第 {} 步", i + 1);
        step.config = Json { { "find", "旧的说法" }, { "replace", fmt::format("新的说法 {}", i) },
            { "template", "今天是 {{date}}，要点如下：{{input}}" },
            { "options", { { "all", true }, { "limit", 20 } } } };
        step.x = i * 120;
        step.y = 40;
        input.steps.push_back(std::move(step));
        if (i > 0)
            input.edges.push_back({ i - 1, i });
    }
    return input;
}

// A migrated database in a folder of its own, filled in one transaction by `fill`.
struct Database {
    explicit Database(std::function<void(Connection const&)> const& fill)
    {
        handle = std::make_shared<DbHandle>((dir / "bench.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        (void)migrate_db(*handle, options);
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, false));
        (void)connection.execute_batch("BEGIN");
        fill(connection);
        (void)connection.execute_batch("COMMIT");
    }
    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
};

Database& database()
{
    static Database instance([](Connection const& connection) {
        for (int i = 0; i < WORKFLOWS; ++i)
            (void)save_workflow(connection, fifty_steps(i));
    });
    return instance;
}

Connection connect()
{
    return std::move(*open_db(*database().handle, OPEN_READ_WRITE, true));
}

struct PlainRows {
    std::vector<std::int64_t> headers;
    std::vector<Json> configs;
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
};

// The reference: the same rows read by three plain SELECTs, the configs parsed with the same reader.
PlainRows plain_selects(Connection const& connection, std::string_view where)
{
    PlainRows rows;
    auto headers = *connection.prepare(fmt::format(
        "SELECT id, uid, name, description, cron, preauth_until, enabled, rev, created_at, updated_at, prompt, "
        "project_id, trigger_kind, launch_mode FROM workflow WHERE {} ORDER BY updated_at DESC, id DESC",
        where));
    while (*headers.step()) {
        rows.headers.push_back(*headers.column_int64(0));
        benchmark::DoNotOptimize(*headers.column_text(2));
        benchmark::DoNotOptimize(*headers.column_text(3));
    }
    auto steps = *connection.prepare(fmt::format("SELECT position, kind, label, config, risk_level, max_retries, x, y "
                                                 "FROM workflow_step WHERE workflow_id IN (SELECT id FROM workflow "
                                                 "WHERE {}) ORDER BY workflow_id, position",
        where));
    while (*steps.step()) {
        benchmark::DoNotOptimize(*steps.column_text(1));
        benchmark::DoNotOptimize(*steps.column_text(2));
        rows.configs.push_back(*parse_json_strict(*steps.column_text(3), { .refuse_duplicate_keys = false }));
    }
    auto edges = *connection.prepare(fmt::format("SELECT from_position, to_position FROM workflow_edge WHERE "
                                                 "workflow_id IN (SELECT id FROM workflow WHERE {}) ORDER BY "
                                                 "workflow_id, to_position",
        where));
    while (*edges.step())
        rows.edges.emplace_back(*edges.column_int64(0), *edges.column_int64(1));
    return rows;
}

} // namespace

static void BM_ListWorkflows(benchmark::State& state)
{
    auto connection = connect();
    for (auto _ : state) {
        auto listed = list_workflows(connection);
        if (!listed || listed->size() != WORKFLOWS)
            state.SkipWithError("list failed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListWorkflows)->Unit(benchmark::kMillisecond);

static void BM_ListWorkflowsReference(benchmark::State& state)
{
    auto connection = connect();
    for (auto _ : state) {
        auto rows = plain_selects(connection, "deleted_at IS NULL");
        if (rows.configs.size() != WORKFLOWS * MAX_FLOW_STEPS)
            state.SkipWithError("reference read failed");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListWorkflowsReference)->Unit(benchmark::kMillisecond);

static void BM_SaveWorkflow(benchmark::State& state)
{
    auto connection = connect();
    auto const input = fifty_steps(WORKFLOWS);
    for (auto _ : state) {
        auto saved = save_workflow(connection, input);
        if (!saved)
            state.SkipWithError("save failed");
        benchmark::DoNotOptimize(saved);
    }
}
BENCHMARK(BM_SaveWorkflow)->Unit(benchmark::kMicrosecond);

static void BM_SaveWorkflowReference(benchmark::State& state)
{
    auto connection = connect();
    auto const input = fifty_steps(WORKFLOWS);
    // Benchmark calls this function several times over one database: the uids go on counting.
    static std::int64_t serial = 0;
    for (auto _ : state) {
        (void)connection.execute_batch("BEGIN IMMEDIATE");
        (void)connection.execute(
            "INSERT INTO workflow (uid, name, description, cron, preauth_until, enabled, last_fired_key, created_at, "
            "updated_at, rev, deleted_at, prompt, trigger_kind, launch_mode) "
            "VALUES (?1, ?2, ?3, ?4, NULL, 1, '', ?5, ?5, 1, NULL, '', 'schedule', 'once_per_day')",
            fmt::format("flow:reference-{}", ++serial), input.name, input.description, input.cron, now_ms());
        auto const id = connection.last_insert_rowid();
        auto insert_step
            = *connection.prepare("INSERT INTO workflow_step (workflow_id, position, kind, label, config, "
                                  "risk_level, max_retries, x, y) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        for (std::size_t i = 0; i < input.steps.size(); ++i) {
            auto const& step = input.steps[i];
            (void)insert_step.reset();
            (void)insert_step.bind_all(id, static_cast<std::int64_t>(i), step.kind, step.label,
                json_compact(step.config), step.risk_level, step.max_retries, step.x, step.y);
            (void)insert_step.step();
        }
        auto insert_edge = *connection.prepare(
            "INSERT INTO workflow_edge (workflow_id, from_position, to_position) VALUES (?1, ?2, ?3)");
        for (auto const& edge : input.edges) {
            (void)insert_edge.reset();
            (void)insert_edge.bind_all(id, edge.from, edge.to);
            (void)insert_edge.step();
        }
        auto rows = plain_selects(connection, fmt::format("id = {}", id));
        if (rows.configs.size() != MAX_FLOW_STEPS)
            state.SkipWithError("reference save failed");
        benchmark::DoNotOptimize(rows);
        (void)connection.execute_batch("COMMIT");
    }
}
BENCHMARK(BM_SaveWorkflowReference)->Unit(benchmark::kMicrosecond);

namespace {

// A JSON object of about 20 KB: the text every step of the run works on.
std::string twenty_kilobytes()
{
    Json object = Json::object();
    for (int i = 0; object.dump().size() < 20'000; ++i)
        object[fmt::format("段落{:03}", i)] = "今天的要点：整理收件箱，回复三封信，把周报写完。";
    return json_compact(object);
}

SaveInput run_workflow()
{
    SaveInput input;
    input.name = "跑一遍";
    StepInput first;
    first.kind = "template.render";
    first.config = Json { { "template", twenty_kilobytes() } };
    input.steps.push_back(std::move(first));
    for (int i = 1; i < static_cast<int>(MAX_FLOW_STEPS); ++i) {
        StepInput step;
        switch (i % 3) {
        case 0:
            step.kind = "json.set";
            step.config = Json { { "key", fmt::format("k{}", i) }, { "value", "{{date}} {{time}}" } };
            break;
        case 1:
            step.kind = "text.replace";
            step.config = Json { { "find", "周报" }, { "replace", "月报" } };
            break;
        default:
            step.kind = "json.format";
            step.config = Json { { "mode", "compact" } };
            break;
        }
        input.steps.push_back(std::move(step));
        input.edges.push_back({ i - 1, i });
    }
    return input;
}

std::int64_t run_workflow_id()
{
    static std::int64_t id = [] {
        auto connection = connect();
        return save_workflow(connection, run_workflow())->id;
    }();
    return id;
}

// The application's executor and clock, with a pause that does not wait.
RunContext quiet_context()
{
    return { .workflows_folder = database().dir / "workflows",
        .policy = {},
        .pause = [](std::uint64_t) {},
        .clock = {},
        .executor = {} };
}

} // namespace

static void BM_EngineRun(benchmark::State& state)
{
    auto connection = connect();
    auto const id = run_workflow_id();
    auto const context = quiet_context();
    for (auto _ : state) {
        auto started = start_workflow_run(connection, id, "manual", context);
        if (!started || started->second.kind != DriveOutcome::Kind::Succeeded)
            state.SkipWithError("run failed");
    }
    state.counters["per_step_us"] = benchmark::Counter(static_cast<double>(MAX_FLOW_STEPS),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineRun)->Unit(benchmark::kMillisecond);

static void BM_EngineBareLoop(benchmark::State& state)
{
    auto connection = connect();
    auto const workflow = *load_workflow(connection, run_workflow_id());
    std::tm local {};
    for (auto _ : state) {
        std::string prev;
        for (auto const& step : workflow.steps) {
            auto const variables = step_template_vars(workflow.name, prev, local);
            auto output
                = execute_workflow_step(connection, database().dir / "workflows", step.kind, step.config, variables);
            if (!output)
                state.SkipWithError("step failed");
            prev = std::move(*output);
        }
        benchmark::DoNotOptimize(prev);
    }
}
BENCHMARK(BM_EngineBareLoop)->Unit(benchmark::kMillisecond);

static void BM_EngineStepUpdatesReference(benchmark::State& state)
{
    auto connection = connect();
    auto const id = run_workflow_id();
    // One run with its steps to update.
    auto const context = quiet_context();
    auto const run_id = start_workflow_run(connection, id, "manual", context)->first;
    // The stored output is whole, as the engine stores it while a run can still be driven.
    auto const& output = twenty_kilobytes();
    for (auto _ : state) {
        for (std::int64_t position = 0; position < static_cast<std::int64_t>(MAX_FLOW_STEPS); ++position) {
            (void)connection.execute("UPDATE workflow_run_step SET status = 'running', attempts = ?3, started_at = ?4, "
                                     "error = NULL WHERE run_id = ?1 AND position = ?2",
                run_id, position, std::int64_t { 1 }, now_ms());
            (void)connection.execute("UPDATE workflow_run_step SET status = 'succeeded', input = ?3, output = ?4, "
                                     "error = NULL, finished_at = ?5 WHERE run_id = ?1 AND position = ?2",
                run_id, position, "json.set", output, now_ms());
        }
    }
}
BENCHMARK(BM_EngineStepUpdatesReference)->Unit(benchmark::kMillisecond);
namespace {

// The two writes the engine makes for every step, prepared once, each step written as a succeeded "json.set" with
// the 20 KB text as its output.
class PreparedStepWrites {
public:
    explicit PreparedStepWrites(Connection const& connection)
        : m_running(*connection.prepare("UPDATE workflow_run_step SET status = 'running', attempts = ?3, "
                                        "started_at = ?4, error = NULL WHERE run_id = ?1 AND position = ?2"))
        , m_finished(*connection.prepare(
              "UPDATE workflow_run_step SET status = ?3, input = ?4, output = ?5, error = ?6, finished_at = ?7, "
              "elapsed_ms = CASE WHEN started_at IS NULL THEN NULL ELSE ?7 - started_at END WHERE run_id = ?1 AND "
              "position = ?2"))
        , m_output(twenty_kilobytes())
    {
    }

    void write_steps(std::int64_t run_id)
    {
        for (std::int64_t position = 0; position < static_cast<std::int64_t>(MAX_FLOW_STEPS); ++position) {
            write(m_running, run_id, position, std::int64_t { 1 }, now_ms());
            write(m_finished, run_id, position, "succeeded", "json.set", m_output, nullptr, now_ms());
        }
    }

private:
    static void write(Statement& statement, auto const&... args)
    {
        (void)statement.reset();
        (void)statement.bind_all(args...);
        while (statement.step().value_or(false)) { }
    }

    Statement m_running;
    Statement m_finished;
    std::string m_output;
};

} // namespace

// A tighter reference than the one above, for judging what the engine adds: the reference above updates rows that
// already hold an output, so each of its "running" writes rewrites the whole row with its overflow pages and each
// statement is prepared anew, while a run's writes meet fresh pending rows and the engine prepares its two writes
// once. Here the rows are put back to the pending state of a new run between iterations (not timed), the two
// writes are prepared once, and the second is the engine's own statement.
static void BM_EngineStepUpdatesOnFreshRows(benchmark::State& state)
{
    auto connection = connect();
    auto const run_id = start_workflow_run(connection, run_workflow_id(), "manual", quiet_context())->first;
    PreparedStepWrites writes(connection);
    for (auto _ : state) {
        state.PauseTiming();
        (void)connection.execute("UPDATE workflow_run_step SET status = 'pending', attempts = 0, input = NULL, "
                                 "output = NULL, error = NULL, started_at = NULL, finished_at = NULL, elapsed_ms = "
                                 "NULL WHERE run_id = ?1",
            run_id);
        state.ResumeTiming();
        writes.write_steps(run_id);
    }
}
BENCHMARK(BM_EngineStepUpdatesOnFreshRows)->Unit(benchmark::kMillisecond);
// Not a reference for the target, a measure of its floor: the same two prepared writes on the rows of a run written
// just before (not timed) as a run is started, one transaction for the run and its steps. The rows above are put
// back in place and their pages reused, so every checkpoint copies the same few pages; a new run's rows fill new
// pages that grow the file, as every run the engine starts does.
static void BM_EngineStepUpdatesOnNewRunRows(benchmark::State& state)
{
    auto connection = connect();
    auto const template_run = start_workflow_run(connection, run_workflow_id(), "manual", quiet_context())->first;
    PreparedStepWrites writes(connection);
    for (auto _ : state) {
        state.PauseTiming();
        (void)connection.execute_batch("BEGIN IMMEDIATE");
        (void)connection.execute("INSERT INTO workflow_run (workflow_id, trigger, status, started_at) VALUES (?1, "
                                 "'manual', 'running', ?2)",
            run_workflow_id(), now_ms());
        auto const run_id = connection.last_insert_rowid();
        (void)connection.execute(
            "INSERT INTO workflow_run_step (run_id, position, parent, kind, label, config, status, risk_level, "
            "max_retries, attempts, approved_by) SELECT ?1, position, parent, kind, label, config, 'pending', "
            "risk_level, max_retries, 0, NULL FROM workflow_run_step WHERE run_id = ?2 ORDER BY position",
            run_id, template_run);
        (void)connection.execute_batch("COMMIT");
        state.ResumeTiming();
        writes.write_steps(run_id);
    }
}
BENCHMARK(BM_EngineStepUpdatesOnNewRunRows)->Unit(benchmark::kMillisecond);

namespace {

constexpr int SCHEDULED = 1000;
constexpr std::int64_t PASS_AT = 1'797'400'000'000; // 2026-12-15, mid-morning in Europe

// Workflows that the scheduler walks back over the whole window: their cron never matches.
Database& scheduled()
{
    static Database instance([](Connection const& connection) {
        for (int i = 0; i < SCHEDULED; ++i) {
            (void)connection.execute("INSERT INTO workflow (uid, name, cron, enabled, created_at, updated_at, "
                                     "trigger_kind) VALUES (?1, '从不', '0 0 31 2 *', 1, 0, 0, 'schedule')",
                fmt::format("flow:bench-{}", i));
            (void)connection.execute(
                "INSERT INTO workflow_step (workflow_id, position, kind) VALUES (?1, 0, 'text.trim')",
                connection.last_insert_rowid());
        }
    });
    return instance;
}

} // namespace

static void BM_SchedulerPass(benchmark::State& state)
{
    auto connection = std::move(*open_db(*scheduled().handle, OPEN_READ_WRITE, true));
    RunContext const context { .workflows_folder = scheduled().dir / "workflows",
        .policy = {},
        .pause = [](std::uint64_t) {},
        .clock = [] { return PASS_AT; },
        .executor = {} };
    for (auto _ : state) {
        workflow_scheduler_pass(connection, PASS_AT, false, context);
        benchmark::ClobberMemory();
    }
    auto const runs = *connection.query_row(
        "SELECT COUNT(*) FROM workflow_run", [](Statement& row) { return row.column_int64(0); });
    if (runs != 0)
        state.SkipWithError("a workflow that never matches was run");
}
BENCHMARK(BM_SchedulerPass)->Unit(benchmark::kMillisecond);

static void BM_SchedulerPassReference(benchmark::State& state)
{
    auto const never = *parse_cron("0 0 31 2 *");
    std::vector<std::pair<std::chrono::year_month_day, int>> minutes;
    for (int back = 1; back <= 2880; ++back) {
        std::time_t const at = PASS_AT / 1000 - 60 * back;
        std::tm local {};
        localtime_r(&at, &local);
        minutes.emplace_back(std::chrono::year_month_day { std::chrono::year { local.tm_year + 1900 },
                                 std::chrono::month { static_cast<unsigned>(local.tm_mon + 1) },
                                 std::chrono::day { static_cast<unsigned>(local.tm_mday) } },
            local.tm_hour * 60 + local.tm_min);
    }
    for (auto _ : state) {
        int matched = 0;
        for (int workflow = 0; workflow < SCHEDULED; ++workflow) {
            for (auto const& [date, minute] : minutes)
                matched += cron_matches(never, date, minute) ? 1 : 0;
            benchmark::DoNotOptimize(matched);
        }
    }
}
BENCHMARK(BM_SchedulerPassReference)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // As the application's main does: the engine's figures depend on it.
    keep_freed_memory_for_reuse();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
