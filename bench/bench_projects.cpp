// Projects against the work they cannot avoid, in the same run: `project_list` over 200 projects with 20,000 plans
// and 20,000 documents against the raw PROJECT_COLUMNS query stepped to the end; `migrate_project_zones` over 300
// project folders that are already migrated (the start-up case) against `find <Projects> -maxdepth 2 -type d`;
// and `doc_export` of 1,000 Markdown documents of 1 to 200 KB through the bridge against pandoc rewriting every
// tenth of the same bodies as Markdown in one process (bytes per second). Each reports the reference's figure and the
// ratio.
#include "BenchClock.h"
#include "BenchWorkspace.h"
#include "common/System.h"
#include "data_scope/DataScope.h"
#include "docs/Commands.h"
#include "docs/Store.h"
#include "lib/TestBridge.h"
#include "projects/Commands.h"
#include "projects/Store.h"
#include "projects/ZoneMigration.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <random>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::Clock;
using Bench::seconds_since;

struct Workspace : Bench::CommandWorkspace {
    Workspace()
        : CommandWorkspace([](CommandRegistry& registry) {
            register_docs_commands(registry);
            register_projects_commands(registry);
        })
    {
    }
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

std::string markdown_body(std::mt19937& random, std::size_t size)
{
    std::string body = "# 标题\n\n";
    while (body.size() < size) {
        switch (random() % 4) {
        case 0:
            body += fmt::format("## 第 {} 节\n\n", random() % 100);
            break;
        case 1:
            body += fmt::format("- 要点 {}：**重点** and `code` item\n", random() % 1000);
            break;
        default:
            body += fmt::format("这是正文的一段，含有 *强调* 和 [链接](https://example.org/{}) 以及 English words.\n\n",
                random() % 1000);
        }
    }
    return body;
}

} // namespace

static void BM_ProjectListVersusRawQuery(benchmark::State& state)
{
    auto& space = workspace();
    {
        auto connection = space.connection();
        (void)connection.execute_batch("BEGIN");
        for (int index = 0; index < 200; ++index)
            (void)connection.execute("INSERT INTO project (uid, name, slug, status, created_at, updated_at) VALUES "
                                     "(?1, ?2, ?2, ?3, 1, ?4)",
                fmt::format("prj:{}", index), fmt::format("项目 {}", index), index % 4 == 0 ? "paused" : "active",
                index);
        for (int index = 0; index < 20'000; ++index) {
            (void)connection.execute("INSERT INTO plan (uid, title, status, due_at, created_at, updated_at, "
                                     "project_id) VALUES (?1, 't', ?2, ?3, 1, 1, ?4)",
                fmt::format("plan:{}", index), index % 3 == 0 ? "done" : "open",
                index % 5 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(now_ms() + index - 10'000),
                index % 201 == 200 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(index % 200 + 1));
            (void)connection.execute("INSERT INTO document (uid, title, body, created_at, updated_at, project_id) "
                                     "VALUES (?1, 'd', 'x', 1, 1, ?2)",
                fmt::format("doc:{}", index), index % 200 + 1);
        }
        (void)connection.execute_batch("COMMIT");
    }
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto listed = space.bridge.call("project_list", Json::object());
        auto took = seconds_since(start);
        if (!listed || listed->size() != 200)
            state.SkipWithError("project_list did not answer 200 projects");
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        {
            auto connection = space.connection();
            auto query = *connection.prepare(fmt::format(
                "SELECT {} FROM project p WHERE p.deleted_at IS NULL AND (?1 = 1 OR p.status IN ('active','paused')) "
                "ORDER BY CASE p.status WHEN 'active' THEN 0 WHEN 'paused' THEN 1 WHEN 'done' THEN 2 ELSE 3 END, "
                "p.updated_at DESC",
                PROJECT_COLUMNS));
            (void)query.bind_all(0, now_ms());
            while (*query.step())
                for (int column = 0; column < 15; ++column)
                    benchmark::DoNotOptimize(sqlite3_column_int64(query.raw(), column));
        }
        reference += seconds_since(start);
    }
    state.counters["reference_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_ProjectListVersusRawQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

static void BM_ZoneMigrationVersusFind(benchmark::State& state)
{
    Testing::TempDir dir;
    auto db = std::make_shared<DbHandle>((dir.path() / "zones.db").string());
    (void)migrate_db(*db);
    auto root = dir.path() / "Projects";
    {
        auto connection = *open_db(*db, OPEN_READ_WRITE, true);
        for (int index = 0; index < 300; ++index) {
            auto folder = root / fmt::format("项目 {}", index);
            (void)ensure_zone_dirs(folder);
            (void)connection.execute("INSERT INTO project (uid, name, slug, folder, created_at, updated_at) VALUES "
                                     "(?1, ?2, ?2, ?3, 1, 1)",
                fmt::format("prj:{}", index), fmt::format("项目 {}", index), folder.string());
        }
    }
    auto find = fmt::format("find '{}' -maxdepth 2 -type d > /dev/null", root.string());
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            auto connection = *open_db(*db, OPEN_READ_WRITE, true);
            auto count = migrate_project_zones(connection);
            if (!count || *count != 0)
                state.SkipWithError("the migration found work in a migrated tree");
        }
        auto took = seconds_since(start);
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        if (std::system(find.c_str()) != 0)
            state.SkipWithError("find failed");
        reference += seconds_since(start);
    }
    state.counters["reference_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_ZoneMigrationVersusFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

static void BM_ExportVersusPandoc(benchmark::State& state)
{
    auto& space = workspace();
    std::mt19937 random(45);
    auto created = (*space.bridge.call("project_create", { { "name", "导出基准" } }))["project"];
    auto project = created["id"];
    fs::path zone = fs::path(created["folder"].get<std::string>()) / "03-执行";
    std::vector<std::int64_t> ids;
    std::size_t exported_bytes = 0;
    std::string pandoc_bodies;
    {
        auto connection = space.connection();
        for (int index = 0; index < 1000; ++index) {
            auto body = markdown_body(random, 1000 + random() % 199'000);
            auto id = insert_document(connection, fmt::format("导出 {}", index), body, "03-执行")->id;
            (void)set_document_project(connection, id, project.get<std::int64_t>());
            ids.push_back(id);
            exported_bytes += body.size();
            // pandoc takes minutes over all 100 MB in one document, so it rewrites every tenth body; the figures
            // compare bytes per second.
            if (index % 10 == 0) {
                pandoc_bodies += body;
                pandoc_bodies += "\n\n";
            }
        }
    }
    auto input = space.dir.path() / "pandoc-in.md";
    Testing::write_text(input, pandoc_bodies);
    auto pandoc = fmt::format(
        "pandoc -f markdown -t markdown '{}' -o '{}'", input.string(), (space.dir.path() / "pandoc-out.md").string());

    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (auto id : ids) {
            auto path = space.bridge.call("doc_export", { { "id", id } });
            if (!path)
                state.SkipWithError(path.error().c_str());
        }
        auto took = seconds_since(start);
        ours += took;
        state.SetIterationTime(took);
        // The next round writes new files, as a first export does.
        fs::remove_all(zone);

        start = Clock::now();
        if (std::system(pandoc.c_str()) != 0)
            state.SkipWithError("pandoc failed");
        reference += seconds_since(start);
    }
    auto runs = static_cast<double>(state.iterations());
    auto ours_rate = static_cast<double>(exported_bytes) * runs / ours / 1e6;
    auto pandoc_rate = static_cast<double>(pandoc_bodies.size()) * runs / reference / 1e6;
    state.counters["exported_mb"] = static_cast<double>(exported_bytes) / 1e6;
    state.counters["pandoc_mb"] = static_cast<double>(pandoc_bodies.size()) / 1e6;
    state.counters["ours_mb_per_s"] = ours_rate;
    state.counters["pandoc_mb_per_s"] = pandoc_rate;
    state.counters["throughput_ratio"] = ours_rate / pandoc_rate;
}
BENCHMARK(BM_ExportVersusPandoc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
