#pragma once

#include "storage/Database.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "sync/SyncRows.h"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace Quill::Testing {

using SyncFieldValue = std::pair<std::string_view, SyncValue>;

// A record of the shape with the named fields set and every other at its default.
inline SyncRecord sync_rec(SyncRecordShape const& shape, std::initializer_list<SyncFieldValue> fields)
{
    auto record = make_sync_record(shape);
    for (auto const& [key, value] : fields)
        record.set(key, value);
    return record;
}

// The path of a database migrated by the real migrations once per test program; each device starts from a copy.
inline std::filesystem::path const& migrated_template()
{
    static TempDir dir;
    static std::filesystem::path const path = [] {
        auto file = dir / "template.db";
        MigrationOptions options;
        options.clock = [] { return std::int64_t(1'700'000'000'000); };
        options.product_documents_dir = dir / "Documents";
        StderrCapture quiet;
        quiet.start();
        auto migrated = migrate_db(DbHandle(file.string()), options);
        quiet.stop();
        EXPECT_TRUE(migrated) << migrated.error().to_string();
        return file;
    }();
    return path;
}

// One device's account database: a copy of the migrated file, opened through the guarded connection the sync
// driver uses, and the sync log lines of its merges.
class SyncDevice {
public:
    SyncDevice()
    {
        std::filesystem::copy_file(migrated_template(), path());
        auto connection = open_db_path(path().string(), OPEN_READ_WRITE, true);
        EXPECT_TRUE(connection) << connection.error().to_string();
        m_connection = std::move(*connection);
    }

    std::filesystem::path path() const { return m_dir / "quillstrand.db"; }
    Connection const& db() const { return m_connection; }

    DbResult<std::int64_t> try_merge(Payload const& pulled)
    {
        SyncLogSink sink = [this](std::string_view line) { log.emplace_back(line); };
        return sync_merge_db_rows(m_connection, pulled, sink);
    }

    std::int64_t merge(Payload const& pulled)
    {
        auto merged = try_merge(pulled);
        EXPECT_TRUE(merged) << merged.error().to_string();
        return merged.value_or(-1);
    }

    Payload snapshot() const
    {
        auto rows = sync_snapshot_db_rows(m_connection);
        EXPECT_TRUE(rows) << rows.error().to_string();
        return rows.value_or(Payload {});
    }

    template<typename... Args>
    void exec(std::string_view sql, Args const&... args) const
    {
        auto done = m_connection.execute(sql, args...);
        ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
    }

    // Schema changes for a test's own traps go through an unguarded connection.
    void exec_unguarded(std::string_view sql) const
    {
        auto connection = open_db_path(path().string(), OPEN_READ_WRITE, false);
        ASSERT_TRUE(connection);
        auto done = connection->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().to_string();
    }

    template<typename... Args>
    std::int64_t scalar(std::string_view sql, Args const&... args) const
    {
        auto value = m_connection.query_optional(
            sql, [](Statement& row) { return row.column_int64(0); }, args...);
        EXPECT_TRUE(value) << sql << ": " << value.error().to_string();
        return value && *value ? **value : -999;
    }

    template<typename... Args>
    std::optional<std::int64_t> optional_scalar(std::string_view sql, Args const&... args) const
    {
        auto value = m_connection.query_optional(
            sql, [](Statement& row) { return row.column_optional_int64(0); }, args...);
        EXPECT_TRUE(value) << sql << ": " << value.error().to_string();
        return value && *value ? **value : std::nullopt;
    }

    template<typename... Args>
    std::string text(std::string_view sql, Args const&... args) const
    {
        auto value = m_connection.query_optional(
            sql, [](Statement& row) { return row.column_text(0); }, args...);
        EXPECT_TRUE(value) << sql << ": " << value.error().to_string();
        return value && *value ? **value : std::string("<none>");
    }

    std::vector<std::string> log;

private:
    TempDir m_dir;
    Connection m_connection;
};

} // namespace Quill::Testing
