#include "storage/Database.h"
#include "storage/Migrations.h"
#include "sync/SyncDocument.h"
#include "sync/SyncRows.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

std::filesystem::path g_folder;

void remove_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

// One migrated database for the whole run; each input is merged inside a transaction that is rolled back.
Quill::Connection& database()
{
    static Quill::Connection connection = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "fuzz-sync-merge-XXXXXX").string();
        if (!mkdtemp(folder.data()))
            __builtin_trap();
        g_folder = folder;
        std::atexit(remove_folder);
        auto path = (g_folder / "quillstrand.db").string();
        Quill::MigrationOptions options;
        options.product_documents_dir = g_folder / "documents";
        if (!Quill::migrate_db(Quill::DbHandle(path), options))
            __builtin_trap();
        auto opened = Quill::open_db_path(path, Quill::OPEN_READ_WRITE, true);
        if (!opened)
            __builtin_trap();
        return std::move(*opened);
    }();
    return connection;
}

} // namespace

// A pulled document that reads is merged into a healthy database: a refused record is only skipped, so the merge
// itself never fails there; the snapshot afterwards reads, and the full-text indexes stay whole.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto payload = Quill::sync_payload_from_json(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!payload)
        return 0;
    auto& connection = database();
    if (!connection.execute_batch("BEGIN IMMEDIATE"))
        __builtin_trap();
    Quill::SyncLogSink log = [](std::string_view) {};
    // Twice: the second merge meets the rows of the first.
    for (int round = 0; round < 2; ++round) {
        if (!Quill::sync_merge_db_rows(connection, *payload, log))
            __builtin_trap();
    }
    if (!Quill::sync_snapshot_db_rows(connection))
        __builtin_trap();
    for (auto const* check : { "INSERT INTO note_fts(note_fts) VALUES ('integrity-check')",
             "INSERT INTO plan_fts(plan_fts) VALUES ('integrity-check')",
             "INSERT INTO document_fts(document_fts) VALUES ('integrity-check')" }) {
        if (!connection.execute_batch(check))
            __builtin_trap();
    }
    if (!connection.execute_batch("ROLLBACK"))
        __builtin_trap();
    return 0;
}
