// Search and the trash's purge on a generated corpus: 100,000 documents, 10,000 notes and 10,000 plans of mixed
// Chinese and ASCII text, about 1 KB each, plus twenty 1 MB documents. The corpus is built once into the build
// folder and reused. `run_search` is measured against the same three statements run raw on the same connection
// (prepared once, stepped to the end, every column read): index mode for 1, 2 and 3 terms, scan mode for a
// two-character term. `search_all` is timed through the bridge for its p50 and p95, and one purge (with its VACUUM)
// on a copy of the corpus grown to 500 MB.
#include "BenchClock.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"
#include "docs/Commands.h"
#include "lib/TestBridge.h"
#include "search/Commands.h"
#include "search/Search.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fmt/format.h>
#include <random>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::Clock;
using Bench::seconds_since;

constexpr char const* CJK_WORDS[] = { "报销单", "发票号", "项目计划", "会议纪要", "周报", "预算", "合同", "客户",
    "需求文档", "设计稿", "上线", "复盘", "供应商", "采购", "季度目标", "用户反馈", "测试用例", "里程碑", "风险",
    "审批流程", "数据看板", "招聘", "培训", "差旅", "年会" };
constexpr char const* ASCII_WORDS[] = { "release", "budget", "meeting", "design", "server", "client", "invoice",
    "roadmap", "sprint", "backlog", "deploy", "review", "Q3", "KPI", "draft", "report", "vendor", "contract" };

std::string text_of(std::mt19937& random, std::size_t bytes)
{
    std::string text;
    std::uniform_int_distribution<int> pick(0, 99);
    while (text.size() < bytes) {
        int roll = pick(random);
        if (roll < 55)
            text += CJK_WORDS[random() % std::size(CJK_WORDS)];
        else if (roll < 90)
            text += ASCII_WORDS[random() % std::size(ASCII_WORDS)];
        else
            text += fmt::format("{}", random() % 10000);
        text += roll % 7 == 0 ? "\n" : (roll % 3 == 0 ? "，" : " ");
    }
    return text;
}

fs::path corpus_path()
{
    return fs::path(QUILL_BINARY_DIR) / "bench-data" / "search-corpus.db";
}

void insert_rows(Connection const& connection, char const* sql, int count, std::mt19937& random, std::size_t bytes,
    char const* uid_prefix)
{
    auto statement = *connection.prepare(sql);
    for (int index = 0; index < count; ++index) {
        (void)statement.reset();
        (void)statement.bind_all(fmt::format("{}{}", uid_prefix, index), text_of(random, 24),
            text_of(random, bytes / 2 + random() % bytes), std::int64_t(1'700'000'000'000) + index * 1000);
        (void)statement.step();
    }
}

// The corpus file, built the first time only (a finished build leaves a marker beside it).
fs::path corpus()
{
    auto path = corpus_path();
    auto marker = fs::path(path).replace_extension("done");
    if (fs::exists(marker))
        return path;
    fs::create_directories(path.parent_path());
    for (auto suffix : { "", "-wal", "-shm" })
        fs::remove(path.string() + suffix);
    DbHandle handle(path.string());
    MigrationOptions options;
    options.product_documents_dir = path.parent_path() / "documents";
    (void)migrate_db(handle, options);
    auto connection = *open_db(handle, OPEN_READ_WRITE, false);
    std::mt19937 random(20261216);
    (void)connection.execute_batch("BEGIN");
    insert_rows(connection,
        "INSERT INTO document (uid, title, body, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)", 100'000, random,
        1000, "doc:");
    insert_rows(connection,
        "INSERT INTO document (uid, title, body, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)", 20, random,
        1'000'000, "doc:large-");
    insert_rows(connection, "INSERT INTO note (uid, title, body, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
        10'000, random, 1000, "note:");
    insert_rows(connection, "INSERT INTO plan (uid, title, note, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
        10'000, random, 1000, "plan:");
    (void)connection.execute_batch("COMMIT");
    (void)connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    Testing::write_text(marker, "");
    return path;
}

// The three statements run_search runs, prepared once and stepped raw.
struct RawStatements {
    std::vector<Statement> statements;
    bool scan { false };
    // The bound text, which the statements read in place.
    std::string parameter;
};

RawStatements prepare_reference(Connection const& connection, std::vector<std::string> const& terms)
{
    RawStatements raw;
    raw.scan = std::ranges::any_of(terms, [](auto const& term) { return scalar_count(term) <= 2; });
    if (!raw.scan) {
        for (auto const* sql :
            { "SELECT p.id, p.uid, p.title, p.title || ' ' || p.note, p.updated_at, bm25(plan_fts) AS score FROM "
              "plan_fts JOIN plan AS p ON p.id = plan_fts.rowid WHERE plan_fts MATCH ?1 AND p.deleted_at IS NULL "
              "ORDER BY score LIMIT 20",
                "SELECT n.id, n.uid, n.title, n.body, n.updated_at, bm25(note_fts) AS score FROM note_fts JOIN note "
                "AS n ON n.id = note_fts.rowid WHERE note_fts MATCH ?1 AND n.deleted_at IS NULL ORDER BY score "
                "LIMIT 20",
                "SELECT d.id, d.uid, d.title, d.title || ' ' || d.body, d.updated_at, bm25(document_fts) AS score "
                "FROM document_fts JOIN document AS d ON d.id = document_fts.rowid WHERE document_fts MATCH ?1 AND "
                "d.deleted_at IS NULL ORDER BY score LIMIT 20" }) {
            auto statement = *connection.prepare(sql);
            std::vector<std::string_view> views(terms.begin(), terms.end());
            raw.parameter = fts_match_expression(views);
            (void)statement.bind(1, raw.parameter);
            raw.statements.push_back(std::move(statement));
        }
        return raw;
    }
    // One term only, as the scan benchmark asks.
    for (auto const* sql : { "SELECT id, uid, title, title || ' ' || note, updated_at FROM plan WHERE (title LIKE ?1 "
                             "ESCAPE '\\' OR note LIKE ?1 ESCAPE '\\') AND deleted_at IS NULL ORDER BY updated_at "
                             "DESC LIMIT 20",
             "SELECT id, uid, title, body, updated_at FROM note WHERE (body LIKE ?1 ESCAPE '\\') AND deleted_at IS "
             "NULL ORDER BY updated_at DESC LIMIT 20",
             "SELECT id, uid, title, title || ' ' || body, updated_at FROM document WHERE (title LIKE ?1 ESCAPE '\\' "
             "OR body LIKE ?1 ESCAPE '\\') AND deleted_at IS NULL ORDER BY updated_at DESC LIMIT 20" }) {
        auto statement = *connection.prepare(sql);
        raw.parameter = like_pattern(terms.at(0));
        (void)statement.bind(1, raw.parameter);
        raw.statements.push_back(std::move(statement));
    }
    return raw;
}

std::size_t step_reference(RawStatements& raw)
{
    std::size_t bytes = 0;
    for (auto& statement : raw.statements) {
        // A reset also clears the binding (as run_search binds afresh for every search).
        (void)statement.reset();
        (void)statement.bind(1, raw.parameter);
        while (true) {
            auto stepped = statement.step();
            if (!stepped) {
                fmt::print(stderr, "reference: {}\n", stepped.error().to_string());
                break;
            }
            if (!*stepped)
                break;
            benchmark::DoNotOptimize(statement.column_int64(0));
            for (int column : { 1, 2, 3 })
                bytes += statement.column_text(column)->size();
            benchmark::DoNotOptimize(statement.column_int64(4));
            if (!raw.scan)
                benchmark::DoNotOptimize(statement.column_double(5));
        }
    }
    return bytes;
}

std::vector<std::string> const& query_terms(int which)
{
    static std::vector<std::vector<std::string>> const queries = {
        { "报销单" },
        { "报销单", "发票号" },
        { "报销单", "发票号", "invoice" },
        { "周报" },
    };
    return queries.at(which);
}

} // namespace

// range(0): the query (0-2: one to three index terms, 3: a two-character term that takes the scan).
static void BM_RunSearchVersusRawStatements(benchmark::State& state)
{
    auto handle = DbHandle(corpus().string());
    auto connection = *open_db(handle, OPEN_READ_WRITE, true);
    auto const& terms = query_terms(static_cast<int>(state.range(0)));
    std::string query;
    for (auto const& term : terms)
        query += term + " ";
    auto reference = prepare_reference(connection, terms);
    step_reference(reference); // warm the page cache for both

    double ours = 0, raw = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto found = run_search(connection, query, 20);
        auto took = seconds_since(start);
        if (!found)
            state.SkipWithError(found.error().to_string().c_str());
        hits = found ? found->size() : 0;
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        benchmark::DoNotOptimize(step_reference(reference));
        raw += seconds_since(start);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["reference_ms"] = raw * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_RunSearchVersusRawStatements)
    ->DenseRange(0, 3)
    ->ArgName("query")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// search_all through the bridge over a mix of index and scan queries; p50 and p95 of the calls.
static void BM_SearchAllLatency(benchmark::State& state)
{
    App app;
    auto mail_state = std::make_shared<MailState>();
    mail_state->set_db(std::make_shared<DbHandle>(corpus().string()));
    app.manage(mail_state);
    CommandRegistry registry;
    register_search_commands(registry);
    TestBridge bridge { app, registry };
    char const* queries[]
        = { "报销单", "报销单 发票号", "周报", "invoice 季度目标", "Q3 预算", "用户反馈 release", "测试用例", "KPI" };
    std::vector<double> times;
    for (auto _ : state) {
        for (auto const* query : queries) {
            auto start = Clock::now();
            auto answer = bridge.call("search_all", { { "query", query } });
            times.push_back(seconds_since(start) * 1e3);
            if (!answer)
                state.SkipWithError(answer.error().c_str());
        }
    }
    std::ranges::sort(times);
    state.counters["p50_ms"] = times[times.size() / 2];
    state.counters["p95_ms"] = times[times.size() * 95 / 100];
}
BENCHMARK(BM_SearchAllLatency)->Unit(benchmark::kMillisecond)->Iterations(10);

// doc_purge of one trashed 1 MB document, VACUUM included, on a copy of the corpus grown to 500 MB.
static void BM_PurgeWithVacuum(benchmark::State& state)
{
    Testing::ScopedHome home;
    Testing::TempDir dir;
    auto path = dir.path() / "purge.db";
    fs::copy_file(corpus(), path);
    {
        auto connection = *open_db_path(path.string(), OPEN_READ_WRITE, false);
        std::mt19937 random(7);
        (void)connection.execute_batch("BEGIN");
        // Bulk that the FTS index does not carry, so growing the file is quick: the trash list's own table.
        auto filler = *connection.prepare("INSERT INTO recent_file (path, ts) VALUES (?1, 1)");
        std::string block = text_of(random, 64'000);
        for (int index = 0; fs::file_size(path) + std::int64_t(index) * 66'000 < 500'000'000; ++index) {
            (void)filler.reset();
            (void)filler.bind(1, fmt::format("{}-{}", index, block));
            (void)filler.step();
        }
        (void)connection.execute_batch("COMMIT");
        (void)connection.execute("UPDATE document SET deleted_at = 1 WHERE uid = 'doc:large-0'");
        (void)connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    auto size_before = fs::file_size(path);
    auto id = *open_db_path(path.string(), OPEN_READ_ONLY, false)
                   ->query_row("SELECT id FROM document WHERE uid = 'doc:large-0'",
                       [](Statement& row) { return row.column_int64(0); });
    set_active_account_id("bench");
    App app;
    auto mail_state = std::make_shared<MailState>();
    mail_state->set_db(std::make_shared<DbHandle>(path.string()));
    app.manage(mail_state);
    CommandRegistry registry;
    register_docs_commands(registry);
    TestBridge bridge { app, registry };
    bridge.timeout = std::chrono::minutes(10);
    for (auto _ : state) {
        auto start = Clock::now();
        auto answer = bridge.call("doc_purge", { { "id", id } });
        state.SetIterationTime(seconds_since(start));
        if (!answer)
            state.SkipWithError(answer.error().c_str());
    }
    state.counters["database_mb"] = static_cast<double>(size_before) / 1e6;
    set_active_account_id(std::nullopt);
}
BENCHMARK(BM_PurgeWithVacuum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
