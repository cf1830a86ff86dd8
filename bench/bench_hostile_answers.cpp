// A short command while a hostile answer is being read: `note_list` called again and again through the command
// bridge while `ai_list_models` (the model list, on the blocking pool) reads one hostile answer of each kind from the
// scripted server of the network tests, over and over, against the same calls with nothing else running. Each
// iteration is one `note_list` round trip; p50 and max are in milliseconds.
#include "ai/Commands.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "lib/TestBridge.h"
#include "net/Peers.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "workbench/Commands.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// The application's commands over a fresh database, with a few notes to list.
struct Ground {
    Ground()
    {
        handle = std::make_shared<DbHandle>((dir / "quillstrand.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        if (!migrate_db(*handle, options))
            throw std::runtime_error("migration failed");
        auto state = std::make_shared<MailState>();
        state->set_db(handle);
        app.manage(state);
        register_workbench_commands(registry);
        register_ai_commands(registry);
        for (int i = 0; i < 50; ++i) {
            auto saved = bridge.call("note_save",
                Json { { "id", nullptr }, { "rev", nullptr }, { "title", fmt::format("note {}", i) },
                    { "body", "a note of ordinary length, a line or two of text" } });
            if (!saved)
                throw std::runtime_error(saved.error());
        }
    }

    NoProxyEnv env;
    TempDir dir;
    std::shared_ptr<DbHandle> handle;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
    FakeHttp server;
};

Ground& ground()
{
    static Ground instance;
    return instance;
}

Json pattern(
    std::string prefix, std::string unit, std::uint64_t count, std::string suffix, char const* coding = nullptr)
{
    Json made { { "prefix", prefix }, { "unit", unit }, { "count", count }, { "suffix", suffix } };
    if (coding)
        made["coding"] = coding;
    return Json { { "pattern", made }, { "headers", { { "Content-Type", "application/json" } } } };
}

// The model list's hostile answers, as the hostile answer table serves them (its limit is 16 MiB).
Json hostile_route(int kind)
{
    constexpr std::size_t cap = 16u << 20;
    switch (kind) {
    case 1:
        return Json { { "endless", true } };
    case 2:
        return pattern("", "x", 2ull << 30, "", "gzip");
    case 3:
        return pattern("", "x", 2ull << 30, "", "deflate");
    case 4:
        return pattern("[", "[],", (cap - 16) / 3, "[]]");
    case 5:
        return pattern("", "[", cap - 64, "");
    case 6:
        return pattern("{", R"("k{i}":0,)", cap / 16, R"("end":0})");
    case 7:
        return pattern("", "not json\n", cap / 9, "");
    case 8:
        return Json { { "trickle_forever_ms", 700 }, { "body", "{\"a\":\"" } };
    default:
        return Json::object();
    }
}

char const* const KIND_NAMES[] = { "nothing", "endless", "gzip_bomb", "deflate_bomb", "empty_arrays", "deep_nesting",
    "many_keys", "many_lines", "trickle" };

// Kind 0 is the reference: nothing else runs.
void BM_NoteListWhileAHostileAnswerIsRead(benchmark::State& state)
{
    auto& here = ground();
    auto kind = static_cast<int>(state.range(0));
    state.SetLabel(KIND_NAMES[kind]);
    here.server.set_routes(Json { { "*", hostile_route(kind) } });
    std::atomic<bool> stop { false };
    std::atomic<int> reads { 0 };
    std::thread reader;
    if (kind != 0) {
        reader = std::thread([&] {
            while (!stop) {
                [[maybe_unused]] auto answer = here.bridge.call(
                    "ai_list_models", Json { { "baseUrl", fmt::format("http://127.0.0.1:{}", here.server.port()) } });
                ++reads;
            }
        });
        // The first read under way before the first call.
        std::this_thread::sleep_for(200ms);
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto listed = here.bridge.call("note_list");
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!listed) {
            state.SkipWithError(listed.error().c_str());
            break;
        }
        state.SetIterationTime(elapsed);
        latencies.push_back(elapsed * 1000);
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    if (reader.joinable())
        reader.join();
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
    state.counters["hostile_reads"] = reads.load();
}
BENCHMARK(BM_NoteListWhileAHostileAnswerIsRead)
    ->DenseRange(0, 8)
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
