/*
 * Gives schema tests a database in a temporary folder, with helpers to build it at an old version,
 * migrate it and read values back. Test cases usually call build_at_version, write rows with exec,
 * let that connection go, call migrate and reopen the file with open_plain. GoogleTest creates a
 * new fixture object for each test, so neither the folder nor the captured log passes from one to
 * the next. The query helpers record a failure and return a placeholder, so a test continues after
 * a bad query.
 */
#pragma once

#include "storage/Database.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Quill::Testing {

// A database file in a temporary folder, opened the way the migration runner opens it.
class SchemaTest : public ::testing::Test {
protected:
    std::string db_path() const { return (m_dir / "data" / "quillstrand.db").string(); }
    // The runner works this folder out from the database path; it is not handed over as an option.
    std::filesystem::path backups_dir() const { return m_dir / "data" / "backups"; }
    TempDir const& dir() const { return m_dir; }

    DbHandle handle() const { return DbHandle(db_path()); }

    Connection open_plain() const
    {
        // SQLite can create a database file but not the folder around it.
        std::filesystem::create_directories(m_dir / "data");
        auto connection = open_db_path(db_path(), OPEN_READ_WRITE, false);
        EXPECT_TRUE(connection) << connection.error().to_string();
        return std::move(*connection);
    }

    Connection open_guarded() const
    {
        auto connection = open_db_path(db_path(), OPEN_READ_WRITE, true);
        EXPECT_TRUE(connection) << connection.error().to_string();
        return std::move(*connection);
    }

    // Runs scripts 1..version directly, as an installation of that version would have left the file.
    void build_at_version(std::int64_t version) const
    {
        auto connection = open_plain();
        for (auto const& script : MIGRATIONS) {
            // Stopping at the first higher version relies on MIGRATIONS being in ascending order.
            if (script.version > version)
                break;
            if (script.rebuilds_table()) {
                ASSERT_TRUE(connection.execute_batch("PRAGMA foreign_keys = OFF"));
            }
            auto applied = connection.execute_batch(fmt::format("BEGIN;{}COMMIT;", script.sql));
            // A failed assertion leaves only this helper; the calling test carries on with a
            // half-built file.
            ASSERT_TRUE(applied) << "script " << script.version << ": " << applied.error().to_string();
            ASSERT_TRUE(connection.execute_batch("PRAGMA foreign_keys = ON"));
        }
    }

    // Runs the runner with a fixed clock and the Documents folder inside the temporary folder.
    DbResult<DbCaps> migrate(MigrationOptions options = {}) const
    {
        // Fills in only what the caller left unset, so a test can pass its own clock and keep the
        // other default.
        if (!options.clock)
            options.clock = [] { return std::int64_t(1700000000000); };
        if (!options.product_documents_dir)
            options.product_documents_dir = m_dir / "Documents" / "velmorune";
        StderrCapture quiet;
        quiet.start();
        auto result = migrate_db(handle(), options);
        m_log = quiet.stop();
        return result;
    }

    std::string const& log() const { return m_log; }

    // Returns -1 after a failure, which a count cannot produce, so a failed query does not pass
    // for an empty table.
    static std::int64_t scalar(Connection const& connection, std::string const& sql)
    {
        auto value = connection.query_row(sql, [](Statement& row) { return row.column_int64(0); });
        EXPECT_TRUE(value) << sql << ": " << value.error().to_string();
        return value ? *value : -1;
    }

    static std::string text(Connection const& connection, std::string const& sql)
    {
        auto value = connection.query_row(sql, [](Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(value) << sql << ": " << value.error().to_string();
        return value ? *value : std::string();
    }

    static std::vector<std::string> texts(Connection const& connection, std::string const& sql)
    {
        std::vector<std::string> values;
        auto statement = connection.prepare(sql);
        EXPECT_TRUE(statement) << sql << ": " << statement.error().to_string();
        if (!statement)
            return values;
        while (true) {
            auto row = statement->step();
            EXPECT_TRUE(row) << sql;
            if (!row || !*row)
                break;
            auto value = statement->column_optional_text(0);
            // Writes NULL as "<null>", so that it differs from an empty string in the expected
            // lists.
            values.push_back(value && *value ? **value : std::string("<null>"));
        }
        return values;
    }

    static void exec(Connection const& connection, std::string const& sql)
    {
        auto done = connection.execute_batch(sql);
        ASSERT_TRUE(done) << done.error().to_string() << "\n" << sql;
    }

private:
    TempDir m_dir;
    // Mutable because migrate is const and still stores what the last run wrote to stderr.
    mutable std::string m_log;
};

} // namespace Quill::Testing
