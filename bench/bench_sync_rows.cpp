// The table-backed sections of the cloud sync on database files migrated by the real migrations:
// - first merge: a pulled document of 10,000 notes (~300 bytes), 2,000 documents (~2 KB) and 10,000 ledger rows
//   (with their 20 projects) into an empty database, against the same rows written by a plain prepared INSERT loop in
//   one transaction into another empty database. Counter `ratio`: the reference's time over ours (goal ≥ 0.5);
// - identical merge: the same document merged again (nothing changes), against the same number of indexed
//   `SELECT … WHERE uid = ?` lookups. Counter `ratio`: ours over the reference's (goal ≤ 1.5);
// - snapshot: `sync_snapshot_db_rows` over 100,000 rows against stepping the same SELECTs and reading every column
//   raw. Counter `ratio`: ours over the reference's (goal ≤ 1.3).
#include "SyncBench.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "sync/SyncRows.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fmt/format.h>

using namespace Quill;
using Bench::Clock;
using Bench::seconds_since;
using Bench::sync_filler;

namespace {

constexpr std::int64_t BASE_TIME = 1'700'000'000'000;

Quill::Testing::TempDir& scratch()
{
    static Quill::Testing::TempDir dir;
    return dir;
}

std::filesystem::path const& migrated_template()
{
    static std::filesystem::path const path = [] {
        auto file = scratch() / "template.db";
        MigrationOptions options;
        options.product_documents_dir = scratch() / "documents";
        if (auto migrated = migrate_db(DbHandle(file.string()), options); !migrated)
            fmt::print(stderr, "migration failed: {}\n", migrated.error().to_string());
        return file;
    }();
    return path;
}

Connection fresh_database(std::string const& name)
{
    auto path = scratch() / name;
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    std::filesystem::copy_file(migrated_template(), path);
    return std::move(*open_db_path(path.string(), OPEN_READ_WRITE, true));
}

Payload const& merge_document()
{
    static Payload const payload = [] {
        Payload p;
        for (int i = 0; i < 20; ++i) {
            auto project = make_sync_record(SYNC_PROJECT_REC);
            project.set("uid", fmt::format("project-{:04}", i));
            project.set("name", fmt::format("Project {}", i));
            project.set("status", std::string("active"));
            project.set("updated_at", BASE_TIME + i);
            p.projects.push_back(std::move(project));
        }
        for (int i = 0; i < 10'000; ++i) {
            auto note = make_sync_record(SYNC_NOTE_REC);
            note.set("uid", fmt::format("note-{:08}", i));
            note.set("title", fmt::format("笔记 {}", i));
            note.set("body", sync_filler(300, i));
            note.set("created_at", BASE_TIME + i);
            note.set("updated_at", BASE_TIME + i);
            note.set("rev", std::int64_t(1));
            p.notes.push_back(std::move(note));
        }
        for (int i = 0; i < 2'000; ++i) {
            auto document = make_sync_record(SYNC_DOC_REC);
            document.set("uid", fmt::format("doc-{:08}", i));
            document.set("title", sync_filler(30, i));
            document.set("body", sync_filler(2000, i));
            document.set("format", std::string("markdown"));
            document.set("project_uid", fmt::format("project-{:04}", i % 20));
            document.set("updated_at", BASE_TIME + i);
            p.documents.push_back(std::move(document));
        }
        for (int i = 0; i < 10'000; ++i) {
            auto entry = make_sync_record(SYNC_LEDGER_REC);
            entry.set("uid", fmt::format("ledger-{:08}", i));
            entry.set("project_uid", fmt::format("project-{:04}", i % 20));
            entry.set("kind", std::string(i % 2 ? "expense" : "income"));
            entry.set("amount_cents", std::int64_t(100 + i));
            entry.set("label", sync_filler(20, i));
            entry.set("happened_on", std::string("2026-05-01"));
            entry.set("updated_at", BASE_TIME + i);
            p.ledger.push_back(std::move(entry));
        }
        return p;
    }();
    return payload;
}

SyncLogSink const& quiet_log()
{
    static SyncLogSink const sink = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
    return sink;
}

// The same rows by the shortest road: one transaction, one prepared INSERT per table.
double reference_inserts(Connection const& connection, Payload const& payload)
{
    auto start = Clock::now();
    (void)connection.execute_batch("BEGIN IMMEDIATE");
    auto project
        = *connection.prepare("INSERT INTO project (uid, name, slug, summary, status, folder, created_at, "
                              "updated_at, rev, workspace_id) VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, ?7, ?8, ?9)");
    for (auto const& row : payload.projects) {
        (void)project.bind_all(row.text("uid"), row.text("name"), row.text("uid"), row.text("summary"),
            row.text("status"), row.integer("created_at"), row.integer("updated_at"), row.integer("rev"),
            row.text("workspace_id"));
        (void)project.step();
        (void)project.reset();
    }
    std::unordered_map<std::string, std::int64_t> projects;
    {
        auto map = *connection.prepare("SELECT uid, id FROM project");
        while (*map.step())
            projects.emplace(*map.column_text(0), *map.column_int64(1));
    }
    auto note = *connection.prepare("INSERT INTO note (uid, title, body, pinned, created_at, updated_at, rev, "
                                    "workspace_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (auto const& row : payload.notes) {
        (void)note.bind_all(row.text("uid"), row.text("title"), row.text("body"), row.integer("pinned"),
            row.integer("created_at"), row.integer("updated_at"), row.integer("rev"), row.text("workspace_id"));
        (void)note.step();
        (void)note.reset();
    }
    auto document = *connection.prepare("INSERT INTO document (uid, title, body, folder, format, project_id, "
                                        "created_at, updated_at, rev, workspace_id) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    for (auto const& row : payload.documents) {
        (void)document.bind_all(row.text("uid"), row.text("title"), row.text("body"), row.text("folder"),
            row.text("format"), projects[row.text("project_uid")], row.integer("created_at"), row.integer("updated_at"),
            row.integer("rev"), row.text("workspace_id"));
        (void)document.step();
        (void)document.reset();
    }
    auto ledger = *connection.prepare("INSERT INTO ledger_entry (uid, project_id, kind, amount_cents, label, "
                                      "happened_on, created_at, updated_at, rev) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8)");
    for (auto const& row : payload.ledger) {
        (void)ledger.bind_all(row.text("uid"), projects[row.text("project_uid")], row.text("kind"),
            row.integer("amount_cents"), row.text("label"), row.text("happened_on"), row.integer("updated_at"),
            row.integer("rev"));
        (void)ledger.step();
        (void)ledger.reset();
    }
    (void)connection.execute_batch("COMMIT");
    return seconds_since(start);
}

// One indexed lookup by uid for every record of the document.
double reference_lookups(Connection const& connection, Payload const& payload)
{
    auto start = Clock::now();
    // In one read transaction, so that no lookup pays for opening its own.
    (void)connection.execute_batch("BEGIN");
    auto lookup = [&](char const* sql, std::vector<SyncRecord> const& rows) {
        auto statement = *connection.prepare(sql);
        for (auto const& row : rows) {
            (void)statement.bind(1, row.text("uid"));
            if (*statement.step())
                benchmark::DoNotOptimize(sqlite3_column_int64(statement.raw(), 1));
            (void)statement.reset();
        }
    };
    lookup("SELECT id, updated_at, rev FROM project WHERE uid = ?1", payload.projects);
    lookup("SELECT id, updated_at, rev, title, deleted_at FROM note WHERE uid = ?1", payload.notes);
    lookup("SELECT id, updated_at, rev FROM document WHERE uid = ?1", payload.documents);
    lookup("SELECT updated_at, rev FROM ledger_entry WHERE uid = ?1", payload.ledger);
    (void)connection.execute_batch("COMMIT");
    return seconds_since(start);
}

void BM_SyncRowsFirstMerge(benchmark::State& state)
{
    auto const& payload = merge_document();
    double ours = 0;
    double reference = 0;
    std::int64_t written = 0;
    for (auto _ : state) {
        {
            auto connection = fresh_database("ours.db");
            auto start = Clock::now();
            written = sync_merge_db_rows(connection, payload, quiet_log()).value_or(-1);
            ours += seconds_since(start);
        }
        {
            auto connection = fresh_database("reference.db");
            reference += reference_inserts(connection, payload);
        }
    }
    state.counters["rows"] = double(written);
    state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
    state.counters["reference_ms"] = reference * 1000 / double(state.iterations());
    state.counters["ratio"] = reference / ours;
}
BENCHMARK(BM_SyncRowsFirstMerge)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SyncRowsIdenticalMerge(benchmark::State& state)
{
    auto const& payload = merge_document();
    auto connection = fresh_database("identical.db");
    (void)sync_merge_db_rows(connection, payload, quiet_log());
    double ours = 0;
    double reference = 0;
    std::int64_t written = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        written = sync_merge_db_rows(connection, payload, quiet_log()).value_or(-1);
        ours += seconds_since(start);
        reference += reference_lookups(connection, payload);
    }
    state.counters["rows"] = double(written);
    state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
    state.counters["reference_ms"] = reference * 1000 / double(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_SyncRowsIdenticalMerge)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

constexpr std::string_view SNAPSHOT_QUERIES[] = {
    "SELECT uid, name, summary, status, workspace_id, created_at, updated_at, rev, deleted_at FROM project",
    "SELECT id, uid FROM project",
    "SELECT uid, title, body, pinned, workspace_id, created_at, updated_at, rev, deleted_at FROM note",
    "SELECT uid, title, note, due_at, progress, status, project_id, completed_at, workspace_id, created_at, "
    "updated_at, rev, deleted_at FROM plan",
    "SELECT uid, title, body, folder, format, project_id, workspace_id, created_at, updated_at, rev, deleted_at "
    "FROM document",
    "SELECT e.uid, COALESCE(p.uid, ''), e.kind, e.amount_cents, e.label, e.happened_on, e.updated_at, e.rev, "
    "e.deleted_at FROM ledger_entry e LEFT JOIN project p ON p.id = e.project_id WHERE e.uid IS NOT NULL AND "
    "e.uid <> ''",
};

// Steps every query and reads every column as the snapshot does, without making records.
double reference_snapshot(Connection const& connection)
{
    auto start = Clock::now();
    std::size_t bytes = 0;
    for (auto sql : SNAPSHOT_QUERIES) {
        auto statement = *connection.prepare(sql);
        int columns = statement.column_count();
        while (*statement.step()) {
            for (int column = 0; column < columns; ++column) {
                if (sqlite3_column_type(statement.raw(), column) == SQLITE_TEXT) {
                    benchmark::DoNotOptimize(sqlite3_column_text(statement.raw(), column));
                    bytes += std::size_t(sqlite3_column_bytes(statement.raw(), column));
                } else {
                    benchmark::DoNotOptimize(sqlite3_column_int64(statement.raw(), column));
                }
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
    return seconds_since(start);
}

void BM_SyncRowsSnapshot(benchmark::State& state)
{
    auto connection = fresh_database("snapshot.db");
    {
        // 100,000 rows: 60,000 notes, 20,000 plans, 10,000 documents, 10,000 ledger rows.
        Payload rows = merge_document();
        rows.notes.clear();
        for (int i = 0; i < 60'000; ++i) {
            auto note = make_sync_record(SYNC_NOTE_REC);
            note.set("uid", fmt::format("note-{:08}", i));
            note.set("body", sync_filler(300, i));
            note.set("updated_at", BASE_TIME + i);
            rows.notes.push_back(std::move(note));
        }
        for (int i = 0; i < 20'000; ++i) {
            auto plan = make_sync_record(SYNC_PLAN_REC);
            plan.set("uid", fmt::format("plan-{:08}", i));
            plan.set("title", sync_filler(40, i));
            plan.set("status", std::string("open"));
            plan.set("due_at", BASE_TIME + i);
            rows.plans.push_back(std::move(plan));
        }
        for (int i = 2'000; i < 10'000; ++i) {
            auto document = rows.documents[std::size_t(i % 2'000)];
            document.set("uid", fmt::format("doc-{:08}", i));
            rows.documents.push_back(std::move(document));
        }
        (void)sync_merge_db_rows(connection, rows, quiet_log());
    }
    double ours = 0;
    double reference = 0;
    std::size_t records = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto snapshot = sync_snapshot_db_rows(connection);
        ours += seconds_since(start);
        records
            = snapshot->notes.size() + snapshot->plans.size() + snapshot->documents.size() + snapshot->ledger.size();
        reference += reference_snapshot(connection);
    }
    state.counters["rows"] = double(records);
    state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
    state.counters["reference_ms"] = reference * 1000 / double(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_SyncRowsSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
