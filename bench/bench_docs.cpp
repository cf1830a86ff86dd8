// The document commands against the database and file work they cannot avoid, in the same run: `doc_save` of 10 KB,
// 200 KB and 2 MB bodies (a changed and an unchanged body) against the bare guarded UPDATE of the same row (its
// full-text triggers included) plus one write of the body to a file, and `doc_list` over 200 documents of 100 KB
// against the bare list SELECT reading the same rows. Each benchmark reports the reference's figure and the ratio.
#include "BenchClock.h"
#include "BenchWorkspace.h"
#include "common/Files.h"
#include "common/System.h"
#include "data_scope/DataScope.h"
#include "docs/Commands.h"
#include "docs/Store.h"
#include "lib/TestBridge.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <fmt/format.h>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::Clock;
using Bench::seconds_since;

// Markdown-like text of `size` bytes, its first line varied by `seed`.
std::string body_of(std::size_t size, int seed)
{
    std::string body = fmt::format("# 标题 {}\n", seed);
    while (true) {
        auto line = fmt::format("第 {} 行：Lorem ipsum dolor sit amet, 文档正文的一行。\n", body.size());
        if (body.size() + line.size() > size)
            break;
        body += line;
    }
    body.resize(size, 'x');
    return body;
}

struct Workspace : Bench::CommandWorkspace {
    Workspace()
        : CommandWorkspace([](CommandRegistry& registry) { register_docs_commands(registry); })
    {
    }
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

} // namespace

// range(0): body bytes; range(1): 1 when every save changes the body. One iteration saves through the command (JSON
// and dispatch included), then runs the reference on a second row of the same size.
static void BM_DocSaveVersusUpdateAndWrite(benchmark::State& state)
{
    auto& space = workspace();
    auto size = static_cast<std::size_t>(state.range(0));
    bool changing = state.range(1) == 1;
    std::string const bodies[] = { body_of(size, 1), body_of(size, 2) };
    auto created = *space.bridge.call("doc_save", { { "title", "" }, { "body", bodies[0] }, { "folder", "bench" } });
    auto id = created["id"].get<std::int64_t>();
    auto rev = created["rev"].get<std::int64_t>();
    auto reference_id = insert_document(space.connection(), "", bodies[0], "bench")->id;
    std::int64_t reference_rev = 1;
    auto reference_file = space.dir.path() / fmt::format("reference-{}.md", size);

    double ours = 0, reference = 0;
    int round = 0;
    for (auto _ : state) {
        auto const& body = bodies[changing ? (++round % 2) : 0];
        auto start = Clock::now();
        auto saved = space.bridge.call(
            "doc_save", { { "id", id }, { "rev", rev }, { "title", "" }, { "body", body }, { "folder", "bench" } });
        auto took = seconds_since(start);
        if (!saved)
            state.SkipWithError(saved.error().c_str());
        rev = (*saved)["rev"].get<std::int64_t>();
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        {
            auto connection = space.connection();
            (void)connection.execute("UPDATE document SET title = ?2, body = ?3, folder = ?4, updated_at = ?5, "
                                     "rev = rev + 1 WHERE id = ?1 AND rev = ?6 AND deleted_at IS NULL",
                reference_id, title_or_first_line("", body), body, "bench", now_ms(), reference_rev);
            ++reference_rev;
            (void)replace_file(reference_file, body);
        }
        reference += seconds_since(start);
    }
    state.counters["reference_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_DocSaveVersusUpdateAndWrite)
    ->ArgsProduct({ { 10'000, 200'000, 2'000'000 }, { 1, 0 } })
    ->ArgNames({ "bytes", "changed" })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 200 documents of 100 KB: `doc_list` (excerpts, counts, JSON) against the list SELECT reading every column.
static void BM_DocListVersusSelect(benchmark::State& state)
{
    auto& space = workspace();
    {
        auto connection = space.connection();
        (void)connection.execute("DELETE FROM document");
        (void)connection.execute_batch("BEGIN");
        for (int i = 0; i < 200; ++i)
            (void)insert_document(connection, "", body_of(100'000, i), "");
        (void)connection.execute_batch("COMMIT");
    }
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto listed = space.bridge.call("doc_list", Json::object());
        auto took = seconds_since(start);
        if (!listed || listed->size() != 200)
            state.SkipWithError("doc_list did not answer 200 entries");
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        {
            auto connection = space.connection();
            auto query = *connection.prepare(
                std::string(DOCUMENT_LIST_SELECT) + "WHERE d.deleted_at IS NULL ORDER BY d.updated_at DESC LIMIT 200");
            std::size_t bytes = 0;
            while (*query.step()) {
                for (int column : { 1, 2, 3, 4 })
                    bytes += query.column_text(column)->size();
                benchmark::DoNotOptimize(query.column_optional_text(8));
            }
            benchmark::DoNotOptimize(bytes);
        }
        reference += seconds_since(start);
    }
    state.counters["reference_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_DocListVersusSelect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

BENCHMARK_MAIN();
