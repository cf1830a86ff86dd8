// Lists of 10,000 notes and plans, and the rate of note saves, on a migrated database file.
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "workbench/NoteStore.h"
#include "workbench/PlanStore.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace Quill;

namespace {

struct Database {
    Database()
    {
        handle = std::make_shared<DbHandle>((dir / "bench.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        (void)migrate_db(*handle, options);
        auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, true));
        (void)connection.execute_batch("BEGIN");
        for (int i = 0; i < 10'000; ++i)
            (void)save_note(connection, std::nullopt, std::nullopt, std::nullopt, fmt::format("便签正文 {} 第二行内容", i));
        (void)connection.execute_batch("COMMIT");
        // Each plan save runs its own transaction.
        for (int i = 0; i < 10'000; ++i) {
            (void)save_plan(connection, std::nullopt, std::nullopt, fmt::format("计划 {}", i), "备注", i % 3 ? std::optional<std::int64_t>(1'700'000'000'000 + i) : std::nullopt,
                i % 100, i % 7 ? "open" : "done");
        }
    }
    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
};

Database& database()
{
    static Database instance;
    return instance;
}

}

static void BM_NoteList10k(benchmark::State& state)
{
    auto connection = std::move(*open_db(*database().handle, OPEN_READ_WRITE, true));
    for (auto _ : state)
        benchmark::DoNotOptimize(load_notes(connection));
}
BENCHMARK(BM_NoteList10k)->Unit(benchmark::kMillisecond);

static void BM_PlanList10k(benchmark::State& state)
{
    auto connection = std::move(*open_db(*database().handle, OPEN_READ_WRITE, true));
    for (auto _ : state)
        benchmark::DoNotOptimize(load_plans(connection));
}
BENCHMARK(BM_PlanList10k)->Unit(benchmark::kMillisecond);

// One save per connection, as the command does it.
static void BM_NoteSave(benchmark::State& state)
{
    for (auto _ : state) {
        auto connection = std::move(*open_db(*database().handle, OPEN_READ_WRITE, true));
        benchmark::DoNotOptimize(save_note(connection, std::nullopt, std::nullopt, std::string("标题"), "新的便签"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoteSave);

BENCHMARK_MAIN();
