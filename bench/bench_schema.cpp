// What the migration runner costs at start-up: a new account's database built from nothing, and the verified backup
// taken before an upgrade of a large one.
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fmt/format.h>

using namespace Quill;
namespace fs = std::filesystem;

static void BM_MigrateEmptyFileToLatest(benchmark::State& state)
{
    Testing::TempDir dir;
    MigrationOptions options;
    options.product_documents_dir = dir / "Documents" / "velmorune";
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DbHandle handle((dir / fmt::format("run-{}", round++) / "quillstrand.db").string());
        state.ResumeTiming();
        auto caps = migrate_db(handle, options);
        if (!caps)
            state.SkipWithError(caps.error().to_string().c_str());
    }
}
BENCHMARK(BM_MigrateEmptyFileToLatest)->Unit(benchmark::kMillisecond);

// Every start-up after the first: nothing pending, only the checks, the repair probe and the sample-data query.
static void BM_MigrateCurrentDatabase(benchmark::State& state)
{
    Testing::TempDir dir;
    MigrationOptions options;
    options.product_documents_dir = dir / "Documents" / "velmorune";
    DbHandle handle((dir / "quillstrand.db").string());
    if (auto first = migrate_db(handle, options); !first)
        state.SkipWithError(first.error().to_string().c_str());
    for (auto _ : state) {
        auto caps = migrate_db(handle, options);
        if (!caps)
            state.SkipWithError(caps.error().to_string().c_str());
    }
}
BENCHMARK(BM_MigrateCurrentDatabase)->Unit(benchmark::kMillisecond);

namespace {

// About 200 MB of assistant messages in a database at the current version.
struct LargeDatabase {
    LargeDatabase()
    {
        MigrationOptions options;
        options.product_documents_dir = dir / "Documents" / "velmorune";
        DbHandle handle(path.string());
        auto caps = migrate_db(handle, options);
        if (!caps)
            std::fprintf(stderr, "%s\n", caps.error().to_string().c_str());
        auto opened = open_db(handle, OPEN_READ_WRITE, false);
        if (!opened)
            return;
        connection = std::move(*opened);
        (void)connection.execute_batch(R"sql(
            BEGIN;
            INSERT INTO agent_thread (uid, created_at, updated_at) VALUES ('bench', 1, 1);
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000)
            INSERT INTO agent_message (thread_id, role, content, created_at)
            SELECT 1, 'user', hex(randomblob(4000)), i FROM n;
            COMMIT;
            PRAGMA wal_checkpoint(TRUNCATE);
        )sql");
        std::error_code error;
        bytes = static_cast<std::int64_t>(fs::file_size(path, error));
    }
    Testing::TempDir dir;
    fs::path path { dir / "quillstrand.db" };
    Connection connection;
    std::int64_t bytes { 0 };
};

} // namespace

static void BM_VerifiedBackupOf200MegabyteDatabase(benchmark::State& state)
{
    LargeDatabase database;
    auto backups = database.dir / "backups";
    std::int64_t ms = 0;
    for (auto _ : state) {
        auto backup = make_verified_backup(database.connection, backups, SCHEMA_VERSION, ++ms);
        if (!backup) {
            state.SkipWithError(backup.error().to_string().c_str());
            break;
        }
        state.PauseTiming();
        fs::remove(*backup);
        state.ResumeTiming();
    }
    state.counters["database_mb"] = static_cast<double>(database.bytes) / 1e6;
}
BENCHMARK(BM_VerifiedBackupOf200MegabyteDatabase)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
