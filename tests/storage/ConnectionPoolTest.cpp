#include "storage/Database.h"
#include "storage/StatementCache.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Quill;
using Quill::Testing::TempDir;

namespace fs = std::filesystem;

namespace {

std::int64_t scalar(Connection const& connection, std::string const& sql)
{
    auto value = connection.query_row(sql, [](Statement& row) { return row.column_int64(0); });
    EXPECT_TRUE(value) << sql << ": " << value.error().to_string();
    return value ? *value : -1;
}

class IdleConnections : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = std::make_shared<DbHandle>((dir / "pool.db").string());
        auto setup = open_db(*handle, OPEN_READ_WRITE, false);
        ASSERT_TRUE(setup);
        // `note` is a table the guard lets through; `other` is not.
        ASSERT_TRUE(setup->execute_batch("CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT);"
                                         "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                         "CREATE TABLE item (parent_id INTEGER REFERENCES parent(id));"
                                         "CREATE TABLE other (x);"
                                         "CREATE VIRTUAL TABLE item_fts USING fts5(x);"));
    }

    Connection open(int flags, bool guarded)
    {
        auto connection = open_db(*handle, flags, guarded);
        EXPECT_TRUE(connection) << connection.error().to_string();
        return connection ? std::move(*connection) : Connection();
    }

    TempDir dir;
    DbHandleRef handle;
};

struct Kind {
    int flags;
    bool guarded;
};
Kind const KINDS[] = {
    { OPEN_READ_WRITE, true },
    { OPEN_READ_WRITE, false },
    { OPEN_READ_ONLY, true },
    { OPEN_READ_ONLY, false },
};

} // namespace

TEST_F(IdleConnections, ReusesTheSameConnectionOnlyForTheSameKind)
{
    // The schema was created through an unguarded connection, which is not kept.
    EXPECT_EQ(handle->idle_count(), 0u);

    std::vector<Connection> first;
    std::vector<sqlite3*> raw;
    for (auto kind : KINDS) {
        first.push_back(open(kind.flags, kind.guarded));
        raw.push_back(first.back().raw());
    }
    first.clear();
    EXPECT_EQ(handle->idle_count(), std::size(KINDS));

    // In another order, each kind gets back its own connection, not reopened, and behaves as its kind.
    for (int index : { 3, 1, 2, 0 }) {
        auto kind = KINDS[index];
        auto connection = open(kind.flags, kind.guarded);
        EXPECT_EQ(connection.raw(), raw[index]) << index;
        bool writes_note = connection.execute("INSERT INTO note (body) VALUES ('x')").has_value();
        bool writes_other = connection.execute("INSERT INTO other (x) VALUES (1)").has_value();
        EXPECT_EQ(writes_note, kind.flags == OPEN_READ_WRITE) << index;
        EXPECT_EQ(writes_other, kind.flags == OPEN_READ_WRITE && !kind.guarded) << index;
        EXPECT_EQ(scalar(connection, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(scalar(connection, "PRAGMA busy_timeout"), 5000);
    }
    EXPECT_EQ(handle->idle_count(), std::size(KINDS));

    // Two at once: the second is a new connection; both are kept.
    auto one = open(OPEN_READ_WRITE, true);
    auto two = open(OPEN_READ_WRITE, true);
    EXPECT_NE(one.raw(), two.raw());
}

TEST_F(IdleConnections, OnlyACleanConnectionIsKeptAndTheNextUserSeesAFreshOne)
{
    struct Case {
        char const* name;
        bool guarded;
        // Runs on the connection before it is dropped; may hand back a statement that outlives it.
        std::function<Statement(Connection&)> use;
        bool kept;
    };
    auto run = [](char const* sql) {
        return [sql](Connection& connection) {
            EXPECT_TRUE(connection.execute_batch(sql)) << sql;
            return Statement();
        };
    };
    Case const cases[] = {
        { "plain work", true, run("INSERT INTO note (body) VALUES ('a'); SELECT * FROM note;"), true },
        { "open transaction", true, run("BEGIN; INSERT INTO note (body) VALUES ('lost');"), false },
        { "open read transaction", false, run("BEGIN; SELECT * FROM note;"), false },
        { "busy statement", true,
            [](Connection& connection) {
                auto statement = connection.prepare("SELECT id FROM note");
                EXPECT_TRUE(statement && *statement->step());
                return std::move(*statement);
            },
            false },
        // Idle statements are no obstacle: full-text tables keep theirs for the connection's life.
        { "statement left unstepped", true,
            [](Connection& connection) { return std::move(*connection.prepare("SELECT 1")); }, true },
        { "full-text write and search", true,
            run("INSERT INTO item_fts (x) VALUES ('alpha beta'); SELECT * FROM item_fts WHERE item_fts MATCH 'alpha';"),
            true },
        { "foreign keys off", false, run("PRAGMA foreign_keys = OFF"), false },
        { "allowed pragma on a guarded connection", true, run("PRAGMA synchronous = FULL"), false },
        { "temporary table", false, run("CREATE TEMP TABLE scratch (x)"), false },
        { "attached database", false, run("ATTACH ':memory:' AS side"), false },
        { "busy time-out through the C API", false,
            [](Connection& connection) {
                sqlite3_busy_timeout(connection.raw(), 1);
                return Statement();
            },
            true },
        { "statement cache", true,
            [](Connection& connection) {
                enable_statement_cache(connection);
                EXPECT_TRUE(connection.execute("INSERT INTO note (body) VALUES ('cached')"));
                return Statement();
            },
            true },
    };
    for (auto const& c : cases) {
        handle->close_idle();
        {
            auto connection = open(OPEN_READ_WRITE, c.guarded);
            auto outliving = c.use(connection);
            connection = Connection();
            EXPECT_EQ(handle->idle_count(), c.kept ? 1u : 0u) << c.name;
        }
        EXPECT_EQ(handle->idle_count(), c.kept ? 1u : 0u) << c.name;

        auto next = open(OPEN_READ_WRITE, c.guarded);
        EXPECT_TRUE(sqlite3_get_autocommit(next.raw())) << c.name;
        for (auto* statement = sqlite3_next_stmt(next.raw(), nullptr); statement;
             statement = sqlite3_next_stmt(next.raw(), statement))
            EXPECT_FALSE(sqlite3_stmt_busy(statement)) << c.name << ": " << sqlite3_sql(statement);
        EXPECT_EQ(next.last_insert_rowid(), 0) << c.name;
        EXPECT_EQ(scalar(next, "PRAGMA foreign_keys"), 1) << c.name;
        EXPECT_EQ(scalar(next, "PRAGMA synchronous"), 1) << c.name;
        EXPECT_EQ(scalar(next, "PRAGMA busy_timeout"), 5000) << c.name;
        EXPECT_EQ(scalar(next, "SELECT count(*) FROM temp.sqlite_master"), 0) << c.name;
        EXPECT_EQ(scalar(next, "SELECT count(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp')"), 0)
            << c.name;
        EXPECT_EQ(scalar(next, "SELECT count(*) FROM note WHERE body = 'lost'"), 0) << c.name;
        // Foreign keys are enforced for the next user whatever the previous one did.
        EXPECT_FALSE(next.execute("INSERT INTO item (parent_id) VALUES (42)")) << c.name;
    }
}

TEST_F(IdleConnections, TheOldFileIsClosedAndCheckpointedWhenThePathMovesOrTheFileGoes)
{
    auto wal = [](fs::path const& path) { return fs::path(path.string() + "-wal"); };
    auto const first = dir / "pool.db";
    auto const second = dir / "second.db";
    {
        auto connection = open(OPEN_READ_WRITE, true);
        ASSERT_TRUE(connection.execute("INSERT INTO note (body) VALUES ('first file')"));
    }
    EXPECT_EQ(handle->idle_count(), 1u);
    EXPECT_TRUE(fs::exists(wal(first)));

    // A connection in use across the switch finishes on the old file and is not kept afterwards.
    auto in_use = open(OPEN_READ_WRITE, true);
    handle->set_path(second.string());
    EXPECT_EQ(handle->idle_count(), 0u);
    ASSERT_TRUE(in_use.execute("INSERT INTO note (body) VALUES ('late write')"));
    in_use = Connection();
    EXPECT_EQ(handle->idle_count(), 0u);
    EXPECT_FALSE(fs::exists(wal(first)));

    // The old file holds everything without its log; new opens reach the new file.
    auto old_file = open_db_path(first.string(), OPEN_READ_ONLY, false);
    ASSERT_TRUE(old_file);
    EXPECT_EQ(scalar(*old_file, "SELECT count(*) FROM note"), 2);
    old_file = Connection();
    {
        auto connection = open(OPEN_READ_WRITE, false);
        EXPECT_FALSE(connection.execute("SELECT * FROM note"));
        ASSERT_TRUE(connection.execute("CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT)"));
    }
    EXPECT_TRUE(fs::exists(second));

    // close_idle leaves the file whole for a copy by path.
    {
        auto connection = open(OPEN_READ_WRITE, true);
        ASSERT_TRUE(connection.execute("INSERT INTO note (body) VALUES ('second file')"));
    }
    EXPECT_TRUE(fs::exists(wal(second)));
    handle->close_idle();
    EXPECT_FALSE(fs::exists(wal(second)));

    // A file deleted under the handle: the idle connection of the gone file is not handed out.
    {
        auto connection = open(OPEN_READ_WRITE, true);
        EXPECT_EQ(scalar(connection, "SELECT count(*) FROM note"), 1);
    }
    EXPECT_EQ(handle->idle_count(), 1u);
    for (auto suffix : { "", "-wal", "-shm" })
        fs::remove(second.string() + suffix);
    {
        auto connection = open(OPEN_READ_WRITE, false);
        EXPECT_FALSE(connection.execute("SELECT * FROM note"));
        ASSERT_TRUE(connection.execute("CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT)"));
    }
    EXPECT_EQ(handle->idle_count(), 0u);

    // The handle's end closes what it kept.
    {
        auto connection = open(OPEN_READ_WRITE, true);
        ASSERT_TRUE(connection.execute("INSERT INTO note (body) VALUES ('last')"));
    }
    EXPECT_TRUE(fs::exists(wal(second)));
    handle.reset();
    EXPECT_FALSE(fs::exists(wal(second)));
}

TEST_F(IdleConnections, ManyThreadsOpeningAndDroppingAtOnce)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 100;
    std::mutex lock;
    std::set<sqlite3*> in_use;
    std::atomic<int> shared_hand_outs { 0 };
    std::atomic<int> failures { 0 };
    auto worker = [&](int thread) {
        for (int round = 0; round < ROUNDS; ++round) {
            bool writer = (round + thread) % 2 == 0;
            auto connection = open_db(*handle, writer ? OPEN_READ_WRITE : OPEN_READ_ONLY, true);
            if (!connection) {
                ++failures;
                continue;
            }
            {
                std::lock_guard guard(lock);
                if (!in_use.insert(connection->raw()).second)
                    ++shared_hand_outs;
            }
            if (!sqlite3_get_autocommit(connection->raw()))
                ++failures;
            bool done = false;
            if (writer) {
                auto transaction = Transaction::begin(*connection);
                done = transaction && connection->execute("INSERT INTO note (body) VALUES (?1)", thread)
                    && transaction->commit();
            } else {
                done = connection
                           ->query_row("SELECT count(*) FROM note", [](Statement& row) { return row.column_int64(0); })
                           .has_value();
            }
            if (!done)
                ++failures;
            {
                std::lock_guard guard(lock);
                in_use.erase(connection->raw());
            }
        }
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread)
        threads.emplace_back(worker, thread);
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(shared_hand_outs, 0);
    EXPECT_LE(handle->idle_count(), 8u); // a few per kind, two kinds
    auto check = open(OPEN_READ_ONLY, false);
    EXPECT_EQ(scalar(check, "SELECT count(*) FROM note"), THREADS * ROUNDS / 2);
}
