// The ledgers over generated entries, each against a reference in the same run: `daily_ledger_stats` and the
// default year board of `daily_ledger_board` over 100,000 daily entries against hledger's monthly balance report of
// the same entries (`hledger -f gen.journal balance -M expenses income`), and `ledger_list` of a project with 10,000
// entries against its bare SELECT reading the same rows. Commands run through the dispatcher (task, blocking pool,
// JSON text) up to the answer's bytes. Counters: the reference's milliseconds and the ratio (hledger's time over
// ours for the first two, ours over the SELECT's for the list).
#include "BenchClock.h"
#include "BenchWorkspace.h"
#include "ledger/Commands.h"
#include "ledger/HledgerPeer.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fmt/format.h>

using namespace Quill;
using namespace std::chrono;

namespace {

using Bench::Clock;
using Bench::seconds_since;

constexpr int DAILY_ENTRIES = 100'000;
constexpr int LIST_ENTRIES = 10'000;

struct Workspace : Bench::CommandWorkspace {
    Workspace()
        : CommandWorkspace([](CommandRegistry& registry) {
            register_ledger_commands(registry, { .today = [] { return year(2026) / May / 17; } });
        })
    {
        fill_list_project();
    }

    void fill_list_project()
    {
        auto connection = this->connection();
        (void)connection.execute("INSERT INTO project (uid, name, slug, created_at, updated_at) "
                                 "VALUES ('project:list', 'list', 'list', 1, 1)");
        list_project = connection.last_insert_rowid();
        (void)connection.execute_batch("BEGIN");
        for (int i = 0; i < LIST_ENTRIES; ++i) {
            (void)connection.execute(
                "INSERT INTO ledger_entry (uid, project_id, kind, amount_cents, label, happened_on, created_at, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, 1)",
                fmt::format("list-{}", i), list_project, i % 7 == 0 ? "income" : "expense", i * 37,
                fmt::format("第 {} 笔：材料与人工", i),
                i % 50 == 0 ? "" : fmt::format("2025-{:02}-{:02}", i % 12 + 1, i % 28 + 1));
        }
        (void)connection.execute_batch("COMMIT");
    }

    // The generated daily entries (and their journal), made when a benchmark first needs them, then hledger's monthly
    // report of the same entries, timed once (it takes seconds) and shared by both comparisons.
    double hledger_seconds()
    {
        if (!hledger_time) {
            handle->close_idle();
            if (auto generated = Testing::generate_ledger(QUILL_SOURCE_DIR, handle->path(), DAILY_ENTRIES))
                files = *generated;
            else
                failure = generated.error();
            auto start = Clock::now();
            auto run = Testing::run_program(
                { "hledger", "-f", files.journal.string(), "balance", "-M", "expenses", "income" });
            hledger_time = seconds_since(start);
            if (run.status != 0)
                failure = fmt::format("hledger did not run ({}): {}", run.status, run.output);
        }
        return *hledger_time;
    }

    Answer call(std::string_view name, Json const& arguments) { return bridge.start(name, arguments.dump()).get(); }

    Testing::LedgerFiles files;
    std::int64_t list_project { 0 };
    std::optional<double> hledger_time;
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

void against_hledger(benchmark::State& state, std::string_view command, Json const& arguments)
{
    auto& space = workspace();
    auto reference = space.hledger_seconds();
    if (!space.failure.empty()) {
        state.SkipWithError(space.failure.c_str());
        return;
    }
    double ours = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto answer = space.call(command, arguments);
        auto took = seconds_since(start);
        if (!answer.ok)
            state.SkipWithError(answer.body.c_str());
        ours += took;
        state.SetIterationTime(took);
    }
    state.counters["reference_ms"] = reference * 1e3;
    state.counters["ratio"] = reference / (ours / static_cast<double>(state.iterations()));
}

} // namespace

static void BM_DailyStatsVersusHledger(benchmark::State& state)
{
    against_hledger(state, "daily_ledger_stats", { { "month", "2024-03" } });
}
BENCHMARK(BM_DailyStatsVersusHledger)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

static void BM_DailyYearBoardVersusHledger(benchmark::State& state)
{
    against_hledger(state, "daily_ledger_board", { { "unit", "year" } });
}
BENCHMARK(BM_DailyYearBoardVersusHledger)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One iteration lists the project through the command, then runs the list's SELECT on a guarded connection of the
// same handle, reading every column of every row.
static void BM_LedgerListVersusSelect(benchmark::State& state)
{
    auto& space = workspace();
    Json arguments { { "projectId", space.list_project } };
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto answer = space.call("ledger_list", arguments);
        auto took = seconds_since(start);
        if (!answer.ok)
            state.SkipWithError(answer.body.c_str());
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        {
            auto connection = space.connection();
            auto query
                = *connection.prepare("SELECT id, project_id, kind, amount_cents, label, happened_on FROM ledger_entry "
                                      "WHERE project_id = ?1 AND deleted_at IS NULL "
                                      "ORDER BY CASE WHEN happened_on = '' THEN 0 ELSE 1 END, happened_on, id");
            (void)query.bind(1, space.list_project);
            std::int64_t rows = 0;
            while (*query.step()) {
                benchmark::DoNotOptimize(query.column_int64(0));
                benchmark::DoNotOptimize(query.column_int64(1));
                benchmark::DoNotOptimize(query.column_text_view(2));
                benchmark::DoNotOptimize(query.column_int64(3));
                benchmark::DoNotOptimize(query.column_text_view(4));
                benchmark::DoNotOptimize(query.column_text_view(5));
                ++rows;
            }
            if (rows != LIST_ENTRIES)
                state.SkipWithError("the SELECT did not read every entry");
        }
        reference += seconds_since(start);
    }
    state.counters["reference_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_LedgerListVersusSelect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

BENCHMARK_MAIN();
