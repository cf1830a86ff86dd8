#include "storage/Database.h"
#include "storage/MailState.h"
#include "storage/Pref.h"
#include "storage/StatementCache.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <vector>

using namespace Quill;
using Quill::Testing::StderrCapture;
using Quill::Testing::TempDir;

namespace {

class GuardedDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = std::make_shared<DbHandle>((dir / "test.db").string());
        auto setup = open_db(*handle, OPEN_READ_WRITE, false);
        ASSERT_TRUE(setup) << setup.error().to_string();
        ASSERT_TRUE(setup->execute_batch(R"(
            CREATE TABLE plan (id INTEGER PRIMARY KEY, title TEXT NOT NULL);
            CREATE VIRTUAL TABLE plan_fts USING fts5(title, content='plan', content_rowid='id');
            CREATE TRIGGER plan_ai AFTER INSERT ON plan BEGIN
                INSERT INTO plan_fts(rowid, title) VALUES (new.id, new.title);
            END;
            CREATE VIRTUAL TABLE item_fts USING fts5(x);
            CREATE TABLE note (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);
            CREATE TABLE pref (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);
            CREATE TABLE other (x);
            CREATE TABLE plan_extra (x);
            CREATE TABLE short (x);
        )"));
        auto guarded = open_db(*handle, OPEN_READ_WRITE, true);
        ASSERT_TRUE(guarded);
        connection = std::move(*guarded);
    }

    TempDir dir;
    DbHandleRef handle;
    Connection connection;
};

} // namespace

TEST_F(GuardedDatabase, AuthorizerVerdicts)
{
    struct Case {
        char const* sql;
        bool allowed;
    };
    Case const cases[] = {
        { "SELECT * FROM plan", true },
        { "INSERT INTO plan (title) VALUES ('a')", true },
        { "UPDATE plan SET title = 'b'", true },
        { "DELETE FROM plan", true },
        { "INSERT INTO note (body) VALUES ('x')", true }, // writes sqlite_sequence too
        { "INSERT INTO plan_fts_data (id, block) VALUES (1000, x'00')", true },
        { "INSERT INTO item_fts_config (k, v) VALUES ('k', 1)", true },
        { "INSERT INTO plan_extra (x) VALUES (1)", false },
        { "INSERT INTO other (x) VALUES (1)", false },
        { "INSERT INTO short (x) VALUES (1)", false },
        { "CREATE TEMP TABLE t (x)", false },
        { "CREATE TABLE t2 (x)", false },
        { "CREATE INDEX i ON plan(title)", false },
        { "DROP TABLE other", false },
        { "ALTER TABLE plan ADD COLUMN y", false },
        { "ATTACH DATABASE ':memory:' AS a", false },
        { "PRAGMA foreign_keys = ON", true },
        { "PRAGMA Journal_Mode = wal", true },
        { "PRAGMA user_version", true },
        { "PRAGMA integrity_check", true },
        { "PRAGMA table_info(plan)", false },
        { "PRAGMA cache_size = 100", false },
        { "BEGIN; COMMIT;", true },
    };
    for (auto const& c : cases) {
        auto result = connection.execute_batch(c.sql);
        EXPECT_EQ(result.has_value(), c.allowed) << c.sql << (result ? "" : " -> " + result.error().to_string());
        if (!c.allowed && !result) {
            EXPECT_EQ(result.error().kind(), DbError::Kind::Sqlite);
            EXPECT_NE(result.error().to_string().find("not authorized"), std::string::npos) << c.sql;
        }
    }
    // The trigger kept the FTS index current through the guarded connection.
    ASSERT_TRUE(connection.execute("INSERT INTO plan (title) VALUES ('quarterly report')"));
    auto hits = connection.query_row("SELECT count(*) FROM plan_fts WHERE plan_fts MATCH 'quarterly'",
        [](Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(hits);
    EXPECT_EQ(*hits, 1);
}

TEST_F(GuardedDatabase, UnknownTablesAreWritableWithoutTheAuthorizer)
{
    auto plain = open_db(*handle, OPEN_READ_WRITE, false);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->execute("INSERT INTO other (x) VALUES (1)"));
    EXPECT_FALSE(connection.execute("INSERT INTO other (x) VALUES (1)"));
}

TEST_F(GuardedDatabase, ConnectionSettings)
{
    auto read = [&](char const* pragma) {
        return *connection.query_row(pragma, [](Statement& row) { return row.column_text(0); });
    };
    auto read_int = [&](char const* pragma) {
        return *connection.query_row(pragma, [](Statement& row) { return row.column_int64(0); });
    };
    EXPECT_EQ(read("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(read_int("PRAGMA synchronous"), 1);
    EXPECT_EQ(read_int("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(read_int("PRAGMA busy_timeout"), 5000);
    // Kept ON on purpose: SQLite 3.40 refuses FTS5 writes in triggers otherwise.
    EXPECT_EQ(read_int("PRAGMA trusted_schema"), 1);
    struct stat info { };
    ASSERT_EQ(::stat(handle->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((handle->path() + "-wal").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(OpenDb, JournalModeLineAndFailures)
{
    // An in-memory database cannot use WAL: it still opens, and says so once.
    DbHandle memory(":memory:");
    StderrCapture capture;
    capture.start();
    auto connection = open_db(memory, OPEN_READ_WRITE, true);
    auto text = capture.stop();
    ASSERT_TRUE(connection);
    EXPECT_EQ(text, "[db] journal_mode 不是 WAL，实际为 memory\n");

    TempDir dir;
    DbHandle missing((dir / "missing.db").string());
    EXPECT_FALSE(open_db(missing, OPEN_READ_ONLY, false));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

    DbHandle empty("");
    auto refused = open_db(empty, OPEN_READ_WRITE, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DbError::Kind::Sqlite);

    DbHandle with_nul(std::string("a\0b", 3));
    EXPECT_FALSE(open_db(with_nul, OPEN_READ_WRITE, true));
}

TEST(OpenDb, ScopeSwitchReachesEveryHolder)
{
    TempDir dir;
    auto handle = std::make_shared<DbHandle>((dir / "a.db").string());
    auto clone = handle;
    handle->set_path((dir / "b.db").string());
    ASSERT_TRUE(open_db(*clone, OPEN_READ_WRITE, true));
    EXPECT_TRUE(std::filesystem::exists(dir / "b.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.db"));
}

TEST(CapabilityProbe, ReportsFeaturesAndLeavesTheSchemaAlone)
{
    TempDir dir;
    DbHandle handle((dir / "probe.db").string());
    auto connection = open_db(handle, OPEN_READ_WRITE, false);
    ASSERT_TRUE(connection);
    auto caps = db_capability_probe(*connection);
    ASSERT_TRUE(caps) << caps.error().to_string();
    EXPECT_EQ(caps->sqlite_version, sqlite3_libversion());
    EXPECT_TRUE(caps->fts5);
    EXPECT_TRUE(caps->trigram);
    EXPECT_TRUE(caps->json1);
    EXPECT_FALSE(caps->trusted_schema_off);
    EXPECT_FALSE(caps->schema_changed);
    EXPECT_EQ(*count_schema_objects(*connection), 0);
}

TEST_F(GuardedDatabase, Preferences)
{
    EXPECT_EQ(*pref_get_value(connection, "ui.close_action"), std::nullopt);
    ASSERT_TRUE(pref_set_value(connection, "  ui.close_action\u3000", "exit"));
    EXPECT_EQ(*pref_get_value(connection, "ui.close_action"), "exit");
    EXPECT_EQ(*pref_get_value(connection, "  ui.close_action\u3000"), std::nullopt);
    ASSERT_TRUE(pref_set_value(connection, "ui.close_action", ""));
    EXPECT_EQ(*pref_get_value(connection, "ui.close_action"), "");
    auto blank = pref_set_value(connection, " \t\u3000", "x");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(), "偏好键不能为空");
    EXPECT_EQ(
        *connection.query_row("SELECT count(*) FROM pref", [](Statement& row) { return row.column_int64(0); }), 1);
}

TEST(MailStateSlot, EmptyUntilFilled)
{
    MailState state;
    auto empty = app_db_handle(state);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "数据库尚未初始化");
    auto handle = std::make_shared<DbHandle>("/tmp/x.db");
    state.set_db(handle);
    auto filled = app_db_handle(state);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->get(), handle.get());
}

TEST_F(GuardedDatabase, StatementCacheReusesWithoutStaleBindingsOrLocks)
{
    enable_statement_cache(connection);
    auto insert = [&](std::optional<std::string> title) {
        return connection.execute("INSERT INTO note (body) VALUES (?1)", title);
    };
    ASSERT_TRUE(insert(std::string("first")));
    ASSERT_TRUE(insert(std::string("second")));
    ASSERT_TRUE(insert(std::nullopt)); // a reused statement starts without the previous bindings
    auto nulls = connection.query_row(
        "SELECT count(*) FROM note WHERE body IS NULL", [](Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, 1);

    // The same text twice at once: the second is prepared anew, both run, both go back.
    std::string const all = "SELECT body FROM note WHERE body IS NOT NULL ORDER BY id";
    {
        auto outer = connection.prepare(all);
        ASSERT_TRUE(outer);
        ASSERT_TRUE(*outer->step());
        auto inner = connection.prepare(all);
        ASSERT_TRUE(inner);
        ASSERT_TRUE(*inner->step());
        EXPECT_EQ(*inner->column_text(0), "first");
        ASSERT_TRUE(*outer->step());
        EXPECT_EQ(*outer->column_text(0), "second");
    }

    // A query left after its first row holds no snapshot: another connection's write is seen at once.
    auto first = connection.query_row(all, [](Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(first);
    auto other = open_db(*handle, OPEN_READ_WRITE, false);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("INSERT INTO note (body) VALUES ('third')"));
    auto count = connection.query_row("SELECT count(*) FROM note", [](Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 4);

    // A failed step (a taken key) leaves the cached statement usable.
    auto duplicate = connection.execute("INSERT INTO note (id, body) VALUES (1, 'again')");
    EXPECT_FALSE(duplicate);
    auto fresh = connection.execute("INSERT INTO note (id, body) VALUES (?1, 'again')", 100);
    ASSERT_TRUE(fresh);
    auto again = connection.execute("INSERT INTO note (id, body) VALUES (1, 'again')");
    EXPECT_FALSE(again);

    // A statement that outlives its connection is finalized safely.
    auto kept = connection.prepare("SELECT 1");
    ASSERT_TRUE(kept);
    connection = Connection();
}

TEST_F(GuardedDatabase, EmptyTextAndBytesStayEmptyNotNull)
{
    // A default std::string_view has no data pointer; it is still empty text, as is an empty std::string.
    ASSERT_TRUE(connection.execute("INSERT INTO note (id, body) VALUES (1, ?1)", std::string_view()));
    ASSERT_TRUE(connection.execute("INSERT INTO note (id, body) VALUES (2, ?1)", std::string()));
    ASSERT_TRUE(connection.execute("INSERT INTO note (id, body) VALUES (3, ?1)", std::optional<std::string>()));
    auto statement = connection.prepare("INSERT INTO note (id, body) VALUES (4, ?1)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_blob(1, std::string_view()));
    ASSERT_TRUE(statement->step());
    auto types = connection.query_row("SELECT group_concat(typeof(body) || ':' || length(body), ',') FROM note",
        [](Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(types);
    EXPECT_EQ(*types, "text:0,text:0,blob:0"); // the optional without a value is the one NULL (left out by ||)
    auto nulls = connection.query_row(
        "SELECT count(*) FROM note WHERE body IS NULL", [](Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, 1);
}

TEST_F(GuardedDatabase, QueryAllMapsEveryRowInOrderOrFailsWhole)
{
    ASSERT_TRUE(connection.execute("INSERT INTO note (id, body) VALUES (1, 'a'), (2, 'b'), (3, NULL)"));
    auto text = [](Statement& row) { return row.column_text(0); };
    auto bodies = connection.query_all("SELECT body FROM note WHERE id <= ?1 ORDER BY id DESC", text, 2);
    ASSERT_TRUE(bodies);
    EXPECT_EQ(*bodies, (std::vector<std::string> { "b", "a" }));
    auto none = connection.query_all("SELECT body FROM note WHERE id > ?1", text, 3);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The NULL of the last row cannot be read as text: nothing of the rows before it is answered.
    EXPECT_FALSE(connection.query_all("SELECT body FROM note ORDER BY id", text));
}

TEST_F(GuardedDatabase, ValueSizesFromTheRowHeaders)
{
    // Text and bytes of every size, a value on overflow pages, and what has no size: NULL, a number (in a column
    // without affinity: a text column stores it as text), a missing row. A failure leaves the reader usable.
    ASSERT_TRUE(connection.execute("INSERT INTO note (id, body) VALUES (1, ''), (2, 'abc'), (3, ?1), (4, X''), "
                                   "(5, X'0102'), (6, NULL), (7, 5), (8, '书')",
        std::string(100'000, 'x')));
    // Written unguarded, the guard letting only the schema's own tables be written, and before the readers start:
    // they read the snapshot of their first row.
    ASSERT_TRUE(open_db(*handle, OPEN_READ_WRITE, false)
                    ->execute("INSERT INTO other (rowid, x) VALUES (1, 5), (2, 2.5), (3, 'abcd')"));
    struct Case {
        std::int64_t rowid;
        std::optional<std::int64_t> size;
    };
    {
        ValueSizeReader sizes(connection, "note", "body");
        for (auto const& [rowid, size] : std::vector<Case> { { 1, 0 }, { 2, 3 }, { 3, 100'000 }, { 6, std::nullopt },
                 { 4, 0 }, { 99, std::nullopt }, { 5, 2 }, { 7, 1 }, { 8, 3 }, { 3, 100'000 } })
            EXPECT_EQ(sizes.size_at(rowid), size) << rowid;
        ValueSizeReader untyped(connection, "other", "x");
        for (auto const& [rowid, size] :
            std::vector<Case> { { 1, std::nullopt }, { 2, std::nullopt }, { 3, 4 }, { 1, std::nullopt } })
            EXPECT_EQ(untyped.size_at(rowid), size) << rowid;
        ValueSizeReader unknown(connection, "nowhere", "body");
        EXPECT_EQ(unknown.size_at(1), std::nullopt);
    }
    // Nothing of the readers is left on the connection: it goes back to its handle when dropped.
    auto before = handle->idle_count();
    connection = Connection();
    EXPECT_EQ(handle->idle_count(), before + 1);
}

TEST_F(GuardedDatabase, TransactionsOnACachedConnection)
{
    enable_statement_cache(connection);
    for (int round = 0; round < 3; ++round) {
        auto transaction = Transaction::begin(connection);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(connection.execute("INSERT INTO note (body) VALUES ('kept')"));
        ASSERT_TRUE(transaction->commit());
        auto dropped = Transaction::begin(connection);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(connection.execute("INSERT INTO note (body) VALUES ('dropped')"));
    }
    auto count = connection.query_row(
        "SELECT count(*) FROM note WHERE body = 'kept'", [](Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 3);
    auto dropped = connection.query_row(
        "SELECT count(*) FROM note WHERE body = 'dropped'", [](Statement& row) { return row.column_int64(0); });
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, 0);
}
