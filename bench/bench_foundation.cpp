// Round trips through the command bridge and the cost of opening a guarded connection.
#include "commands_decl/AppDb.h"
#include "common/Json.h"
#include "common/Unicode.h"
#include "lib/Runtime.h"
#include "lib/TestBridge.h"
#include "storage/Database.h"
#include "storage/MailState.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

using namespace Quill;

namespace {

struct Fixture {
    Fixture()
    {
        registry.add_sync("bench_sync", { "n" }, [](std::int64_t n) -> Result<std::int64_t> { return n + 1; });
        registry.add_async("bench_async", { "n" }, [](std::int64_t n) -> Result<std::int64_t> { return n + 1; });
        auto state = std::make_shared<MailState>();
        state->set_db(std::make_shared<DbHandle>((dir / "bench.db").string()));
        app.manage(state);
        registry.add_sync("bench_db_sync", {}, [](AppDb db) {
            return db.run({}, [](Connection& connection) {
                return connection.query_row("SELECT 1", [](Statement& row) { return row.column_int64(0); });
            });
        });
        registry.add_async("bench_db_async", {}, [](AppDb db) {
            return db.run({ .failure_prefix = "失败：" }, [](Connection& connection) {
                return connection.query_row("SELECT 1", [](Statement& row) { return row.column_int64(0); });
            });
        });
        // The same two commands written out by hand (the managed state, the handle, the connection, the blocking
        // pool), as a reference for what the parameter costs on top.
        registry.add_sync("bench_db_sync_by_hand", { "state" }, [](State<MailState> state) -> ErrorOr<std::int64_t> {
            auto handle = TRY(app_db_handle(*state));
            auto connection = TRY(open_db(*handle, OPEN_READ_WRITE, true));
            return connection.query_row("SELECT 1", [](Statement& row) { return row.column_int64(0); });
        });
        registry.add_async("bench_db_async_by_hand", { "state" }, [](State<MailState> state) -> ErrorOr<std::int64_t> {
            auto handle = TRY(app_db_handle(*state));
            auto outcome = Runtime::shared().block_on([&]() -> ErrorOr<std::int64_t> {
                auto connection = TRY(open_db(*handle, OPEN_READ_WRITE, true));
                return connection.query_row("SELECT 1", [](Statement& row) { return row.column_int64(0); });
            });
            if (!outcome)
                return std::unexpected(Error::message("失败：" + outcome.error()));
            return std::move(*outcome);
        });
    }
    Testing::TempDir dir;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

} // namespace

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

// A command that opens a guarded connection to the active database and reads one row.
static void BM_SyncDbCommand(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture().bridge.call_raw("bench_db_sync", "{}"));
}
BENCHMARK(BM_SyncDbCommand);

static void BM_AsyncDbCommand(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture().bridge.call_raw("bench_db_async", "{}"));
}
BENCHMARK(BM_AsyncDbCommand);

static void BM_SyncDbCommandByHand(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture().bridge.call_raw("bench_db_sync_by_hand", "{}"));
}
BENCHMARK(BM_SyncDbCommandByHand);

static void BM_AsyncDbCommandByHand(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture().bridge.call_raw("bench_db_async_by_hand", "{}"));
}
BENCHMARK(BM_AsyncDbCommandByHand);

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

// Reading one object of N members against the reference of reading the same N key/value pairs as an array of
// two-element arrays: the ratio stays flat as N grows when object members are placed in constant time.
static std::string wide_text(std::int64_t members, bool as_object)
{
    std::string text(1, as_object ? '{' : '[');
    for (std::int64_t i = 0; i < members; ++i) {
        auto key = "\"key" + std::to_string(i) + "\"";
        text += as_object ? key + ":" + std::to_string(i) + "," : "[" + key + "," + std::to_string(i) + "],";
    }
    text.back() = as_object ? '}' : ']';
    return text;
}

static void BM_ReadWideObject(benchmark::State& state)
{
    auto text = wide_text(state.range(0), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_json_strict(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadWideObject)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();

static void BM_ReadPairArrayReference(benchmark::State& state)
{
    auto text = wide_text(state.range(0), false);
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_json_strict(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadPairArrayReference)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();

// The UTF-8 check, the scalar count, a cut in the middle and the JSON string writer over 1 MiB of mixed Chinese and
// ASCII text, as a chapter or a long mail body meets them.
static void BM_TextChecks1MiB(benchmark::State& state)
{
    std::string text;
    while (text.size() < (1u << 20))
        text += "Quillstrand keeps the day's work in one window. 计划、便签、邮件和订阅都在这里。\n";
    for (auto _ : state) {
        bool valid = Quill::is_valid_utf8(text);
        auto count = Quill::scalar_count(text);
        auto middle = Quill::byte_offset_of_scalar(text, count / 2);
        std::string written;
        (void)Quill::append_json_string(written, text);
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(middle);
        benchmark::DoNotOptimize(written.data());
    }
}
BENCHMARK(BM_TextChecks1MiB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
