// Round trips through the command bridge and the cost of opening a guarded connection.
#include "lib/Runtime.h"
#include "lib/TestBridge.h"
#include "storage/Database.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

using namespace Quill;

namespace {

struct Fixture {
    Fixture()
    {
        registry.add_sync("bench_sync", { "n" }, [](std::int64_t n) -> Result<std::int64_t> { return n + 1; });
        registry.add_async("bench_async", { "n" }, [](std::int64_t n) -> Result<std::int64_t> { return n + 1; });
    }
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

}

static void BM_SyncCommandRoundTrip(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture().bridge.call_raw("bench_sync", R"({"n":1})"));
}
BENCHMARK(BM_SyncCommandRoundTrip);

static void BM_AsyncCommandRoundTrip(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture().bridge.call_raw("bench_async", R"({"n":1})"));
}
BENCHMARK(BM_AsyncCommandRoundTrip);

static void BM_OpenDbAndSelectOne(benchmark::State& state)
{
    Testing::TempDir dir;
    DbHandle handle((dir / "bench.db").string());
    (void)open_db(handle, OPEN_READ_WRITE, true);
    for (auto _ : state) {
        auto connection = open_db(handle, OPEN_READ_WRITE, true);
        benchmark::DoNotOptimize(connection->query_row("SELECT 1", [](Statement& row) { return row.column_int64(0); }));
    }
}
BENCHMARK(BM_OpenDbAndSelectOne);

BENCHMARK_MAIN();
