// The cloud sync's document work over an in-memory document of 100,000 records (60,000 notes of about 300 bytes,
// 20,000 plans, 10,000 documents of about 2 KB, 10,000 ledger rows):
// - upload: writing the document, sealing it and base64, against a reference in the same run over the same
//   document bytes: one EVP AES-256-GCM pass plus one zstd level-1 pass. Counter `ratio`: the reference's time over
//   ours (the goal is at least 0.5);
// - download: base64 decoding, opening and reading the document back (counter `reference_ms`: the same reference);
// - the key derivation at the production parameters (a guard: under one second).
#include "SyncBench.h"
#include "common/Crypto.h"
#include "sync/SyncDocument.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace Quill;
using Bench::Clock;
using Bench::seal_and_zstd_seconds;
using Bench::seconds_since;
using Bench::sync_filler;

namespace {

Payload const& large_document()
{
    static Payload const payload = [] {
        Payload p;
        p.updated_at = 1'700'000'000'000;
        for (int i = 0; i < 60'000; ++i) {
            auto note = make_sync_record(SYNC_NOTE_REC);
            note.set("uid", fmt::format("note-{:08}", i));
            note.set("title", fmt::format("笔记 {}", i));
            note.set("body", sync_filler(300, i));
            note.set("created_at", std::int64_t(1'700'000'000'000 + i));
            note.set("updated_at", std::int64_t(1'700'000'000'000 + i));
            note.set("rev", std::int64_t(1));
            p.notes.push_back(std::move(note));
        }
        for (int i = 0; i < 20'000; ++i) {
            auto plan = make_sync_record(SYNC_PLAN_REC);
            plan.set("uid", fmt::format("plan-{:08}", i));
            plan.set("title", sync_filler(40, i));
            plan.set("status", std::string(i % 3 ? "open" : "done"));
            plan.set("due_at", std::int64_t(1'700'000'000'000 + i));
            p.plans.push_back(std::move(plan));
        }
        for (int i = 0; i < 10'000; ++i) {
            auto document = make_sync_record(SYNC_DOC_REC);
            document.set("uid", fmt::format("doc-{:08}", i));
            document.set("title", sync_filler(30, i));
            document.set("body", sync_filler(2000, i));
            document.set("format", std::string("markdown"));
            p.documents.push_back(std::move(document));
        }
        for (int i = 0; i < 10'000; ++i) {
            auto row = make_sync_record(SYNC_LEDGER_REC);
            row.set("uid", fmt::format("ledger-{:08}", i));
            row.set("project_uid", std::string("project-1"));
            row.set("kind", std::string("expense"));
            row.set("amount_cents", std::int64_t(i * 13));
            row.set("label", sync_filler(20, i));
            row.set("happened_on", std::string("2026-05-17"));
            p.ledger.push_back(std::move(row));
        }
        return p;
    }();
    return payload;
}

SyncKey const& bench_key()
{
    static SyncKey const key(std::string(32, 'b'));
    return key;
}

std::string const& document_bytes()
{
    static std::string const bytes = *sync_payload_to_json(large_document(), bench_key(), std::nullopt);
    return bytes;
}

void BM_SyncUpload(benchmark::State& state)
{
    auto const& payload = large_document();
    auto const& bytes = document_bytes();
    double ours = 0;
    double reference = 0;
    double writing = 0;
    double sealing = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto text = sync_payload_to_json(payload, bench_key(), std::nullopt);
        writing += seconds_since(start);
        auto sealed_at = Clock::now();
        auto sealed = sync_seal(bench_key(), *text);
        sealing += seconds_since(sealed_at);
        auto encoded = base64_encode(*sealed);
        benchmark::DoNotOptimize(encoded.data());
        ours += seconds_since(start);
        reference += seal_and_zstd_seconds(bytes, bench_key());
    }
    // Where our time goes: writing the text, sealing it, the rest is base64.
    state.counters["write_ms"] = writing * 1000 / double(state.iterations());
    state.counters["seal_ms"] = sealing * 1000 / double(state.iterations());
    state.counters["document_mb"] = double(bytes.size()) / 1e6;
    state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
    state.counters["reference_ms"] = reference * 1000 / double(state.iterations());
    state.counters["ratio"] = reference / ours;
}
BENCHMARK(BM_SyncUpload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SyncDownload(benchmark::State& state)
{
    auto const& bytes = document_bytes();
    auto text = base64_encode(*sync_seal(bench_key(), bytes));
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto sealed = base64_decode_strict(text);
        auto opened = sync_open(bench_key(), *sealed);
        auto payload = sync_payload_from_json(*opened);
        if (!payload || payload->notes.size() != 60'000)
            state.SkipWithError("the document did not read back");
        ours += seconds_since(start);
        reference += seal_and_zstd_seconds(bytes, bench_key());
    }
    state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
    state.counters["reference_ms"] = reference * 1000 / double(state.iterations());
    state.counters["ratio"] = reference / ours;
}
BENCHMARK(BM_SyncDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SyncDeriveKey(benchmark::State& state)
{
    for (auto _ : state) {
        auto key = sync_derive_kek("correct horse", "0123456789abcdef");
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_SyncDeriveKey)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
