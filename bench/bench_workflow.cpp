// What the workflow store costs over the bare SQL it runs: listing 500 workflows of 50 steps against three plain
// SELECTs of the same rows with the configs parsed, and saving a 50-step workflow against the same inserts in one
// bare transaction followed by the same three SELECTs of the reload. Both pairs run on one migrated database file.
#include "storage/Migrations.h"
#include "support/TestSupport.h"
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

struct Database {
    Database()
    {
        handle = std::make_shared<DbHandle>((dir / "bench.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        (void)migrate_db(*handle, options);
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, true));
        (void)connection.execute_batch("BEGIN");
        for (int i = 0; i < WORKFLOWS; ++i)
            (void)save_workflow(connection, fifty_steps(i));
        (void)connection.execute_batch("COMMIT");
    }
    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
};

Database& database()
{
    static Database instance;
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

BENCHMARK_MAIN();
