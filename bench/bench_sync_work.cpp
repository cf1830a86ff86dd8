// The cloud sync's rounds over a database of 100,000 synced rows (90,000 notes of about 300 bytes, 10,000 documents
// of about 2 KB) against the fake cloud service of the tests:
// - push body: from the built snapshot to the PUT body (writing the document, sealing, base64, the JSON body),
//   against one EVP AES-256-GCM pass plus one zstd level-1 pass over the same document bytes in the same run.
//   Counter `ratio`: the reference's time over ours (goal at least 0.5);
// - push round: the whole round (fetch, open and merge the identical cloud copy, snapshot, seal, PUT);
// - pull: fetching, opening and merging an identical cloud copy (the merge is lookups only);
// - unlock of a second device: production key derivation, the merge of the whole document into an empty database,
//   the snapshot and the upload.
#include "SyncBench.h"
#include "common/Crypto.h"
#include "common/System.h"
#include "net/Peers.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "sync/FakeCloud.h"
#include "sync/SyncDrivers.h"
#include "sync/SyncTestSupport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace Quill;
using Bench::Clock;
using Bench::seal_and_zstd_seconds;
using Bench::seconds_since;
using Bench::sync_filler;

namespace {

constexpr char const* PASSWORD = "correct horse";

Testing::TempDir& scratch()
{
    static Testing::TempDir dir;
    return dir;
}

Testing::FakeCloud& cloud()
{
    static Testing::FakeCloud server;
    static bool known = [] {
        server.post("/__token", Json { { "token", "bench" } });
        return true;
    }();
    (void)known;
    return server;
}

// A migrated database file, filled with rows when asked.
std::string database(std::string const& name, bool filled)
{
    auto path = scratch() / name;
    MigrationOptions options;
    options.product_documents_dir = scratch() / "documents";
    (void)migrate_db(DbHandle(path.string()), options);
    if (!filled)
        return path.string();
    auto connection = std::move(*open_db_path(path.string(), OPEN_READ_WRITE, true));
    (void)connection.execute_batch("BEGIN");
    auto note = *connection.prepare(
        "INSERT INTO note (uid, title, body, created_at, updated_at, rev) VALUES (?1, ?2, ?3, ?4, ?4, 1)");
    for (int i = 0; i < 90'000; ++i) {
        (void)note.bind_all(fmt::format("note-{:08}", i), fmt::format("笔记 {}", i), sync_filler(300, i),
            std::int64_t(1'700'000'000'000 + i));
        while (*note.step()) { }
        (void)note.reset();
    }
    auto document = *connection.prepare(
        "INSERT INTO document (uid, title, body, created_at, updated_at, rev) VALUES (?1, ?2, ?3, ?4, ?4, 1)");
    for (int i = 0; i < 10'000; ++i) {
        (void)document.bind_all(
            fmt::format("doc-{:08}", i), sync_filler(30, i), sync_filler(2000, i), std::int64_t(1'700'000'000'000 + i));
        while (*document.step()) { }
        (void)document.reset();
    }
    (void)connection.execute_batch("COMMIT");
    return path.string();
}

struct Device {
    explicit Device(std::string const& path)
    {
        env.keys = keys;
        env.cloud.base = cloud().url("");
        env.session = [] { return std::optional<SyncSession>(SyncSession { "bench", "u1" }); };
        env.db = std::make_shared<DbHandle>(path);
        env.dirty = std::make_shared<Testing::MemoryDirtyFlag>();
        env.now_ms = [] { return now_ms(); };
        env.emit = [](std::string_view, Json const&) -> Result<void> { return {}; };
        env.log = [](std::string_view) {};
        env.error_line = env.log;
    }
    std::shared_ptr<Testing::MemoryKeyStore> keys = std::make_shared<Testing::MemoryKeyStore>();
    SyncEnv env;
};

// The first device: its rows in the cloud, its keys stored.
Device& first_device()
{
    static Device device(database("first.db", true));
    static bool unlocked = [] { return bool(sync_unlock(device.env, PASSWORD, *device.env.session())); }();
    if (!unlocked)
        fmt::print(stderr, "the first unlock failed\n");
    return device;
}

void BM_SyncPushBody(benchmark::State& state)
{
    auto& device = first_device();
    auto dek = *sync_read_dek(*device.keys);
    auto connection = std::move(*open_db(*device.env.db, OPEN_READ_ONLY, true));
    auto snapshot = *sync_build_snapshot(connection, now_ms());
    auto bytes = *sync_payload_to_json(snapshot, *dek, std::nullopt);
    double ours = 0;
    double reference = 0;
    double parts[4] = {};
    for (auto _ : state) {
        auto start = Clock::now();
        auto text = sync_payload_to_json(snapshot, *dek, std::nullopt);
        parts[0] += seconds_since(start);
        auto step = Clock::now();
        auto sealed = sync_seal(*dek, *text);
        parts[1] += seconds_since(step);
        step = Clock::now();
        auto blob = base64_encode(*sealed);
        parts[2] += seconds_since(step);
        step = Clock::now();
        Json body = Json::object();
        body["salt"] = "c2FsdA==";
        body["wrappedKey"] = "d3JhcA==";
        body["blob"] = std::move(blob);
        body["ifVersion"] = 1;
        auto sent = body.dump();
        parts[3] += seconds_since(step);
        benchmark::DoNotOptimize(sent.data());
        ours += seconds_since(start);
        reference += seal_and_zstd_seconds(bytes, *dek);
    }
    // Where the time goes: writing the document, sealing it, base64, the request body.
    char const* names[] = { "write_ms", "seal_ms", "base64_ms", "body_ms" };
    for (int i = 0; i < 4; ++i)
        state.counters[names[i]] = parts[i] * 1000 / double(state.iterations());
    state.counters["document_mb"] = double(bytes.size()) / 1e6;
    state.counters["rows"] = double(snapshot.notes.size() + snapshot.documents.size());
    state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
    state.counters["reference_ms"] = reference * 1000 / double(state.iterations());
    state.counters["ratio"] = reference / ours;
}
BENCHMARK(BM_SyncPushBody)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SyncPushRound(benchmark::State& state)
{
    auto& device = first_device();
    for (auto _ : state) {
        device.env.dirty->mark();
        auto round = sync_push_round(device.env, *device.env.session());
        if (!round || *round != PushRound::Stored)
            state.SkipWithError("the push round did not store");
    }
}
BENCHMARK(BM_SyncPushRound)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SyncPullIdentical(benchmark::State& state)
{
    auto& device = first_device();
    for (auto _ : state) {
        auto pulled = sync_pull_merge(device.env, *device.env.session());
        if (!pulled || *pulled != 0)
            state.SkipWithError("the pull merged rows");
    }
}
BENCHMARK(BM_SyncPullIdentical)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SyncUnlockSecondDevice(benchmark::State& state)
{
    first_device();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Device second(database(fmt::format("second-{}.db", round++), false));
        state.ResumeTiming();
        auto merged = sync_unlock(second.env, PASSWORD, *second.env.session());
        if (!merged || *merged != 100'000)
            state.SkipWithError("the second unlock did not merge every row");
    }
}
BENCHMARK(BM_SyncUnlockSecondDevice)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
