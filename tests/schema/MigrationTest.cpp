/*
 * Runs the migration runner against real SQLite files and checks what it leaves behind: tables,
 * version number, rows, backups, file modes and error texts. The usual path builds a file at an
 * old version with build_at_version, adds rows through a connection that ends with its scope,
 * calls migrate and then reopens the file to look at it. Failures are provoked through
 * MigrationOptions, which can carry an altered script list, capability probe or clock. Backup
 * names hold the starting version and the clock value, so the fixture's fixed clock is what makes
 * them predictable. Several error texts are compared word for word, so rewording a message means
 * changing its test as well.
 */
#include "SchemaFixture.h"

#include "common/Files.h"
#include "storage/DemoPurge.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace Quill;
using Quill::Testing::read_text;
using Quill::Testing::SchemaTest;
using Quill::Testing::write_text;
namespace fs = std::filesystem;

namespace {

// Masks st_mode with 0777, so the file type bits drop out and the result compares directly with an
// octal mode such as 0600.
int mode_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return static_cast<int>(info.st_mode & 0777);
}

// Sorts because directory iteration has no defined order. The order is by bytes, so "v49" comes
// before "v9". Passing an error_code makes a folder that does not exist yield an empty list
// instead of an exception.
std::vector<std::string> backup_names(fs::path const& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the whole file so that two states can be compared byte for byte. A failed read is recorded
// as a test failure and gives an empty string, so the test goes on.
std::string bytes_of(fs::path const& path)
{
    auto bytes = read_file_bytes(path);
    EXPECT_TRUE(bytes) << path;
    return bytes ? *bytes : std::string();
}

} // namespace

TEST_F(SchemaTest, ScriptsAreNumberedOneToFiftyAndEachSetsItsVersion)
{
    // Stops here on a mismatch, because the number of scripts must equal the version a finished
    // run ends at.
    ASSERT_EQ(MIGRATIONS.size(), static_cast<std::size_t>(SCHEMA_VERSION));
    for (std::size_t i = 0; i < MIGRATIONS.size(); ++i) {
        auto const& script = MIGRATIONS[i];
        EXPECT_EQ(script.version, static_cast<std::int64_t>(i + 1));
        // The semicolon is part of the search text. Without it, the search for version 5 would
        // also be satisfied by a script that sets version 50.
        EXPECT_NE(script.sql.find(fmt::format("PRAGMA user_version = {};", script.version)), std::string_view::npos)
            << "script " << script.version;
        // Versions 5 and 40 are the ones that rebuild a table. build_at_version turns foreign keys
        // off for exactly these scripts, so a new rebuilding script has to be added to this
        // condition.
        EXPECT_EQ(script.rebuilds_table(), script.version == 5 || script.version == 40) << "script " << script.version;
    }
}

TEST_F(SchemaTest, FreshDatabaseReachesVersionFiftyWithTheKnownInventory)
{
    auto caps = migrate();
    ASSERT_TRUE(caps) << caps.error().to_string();
    EXPECT_TRUE(caps->fts5);
    EXPECT_TRUE(caps->trigram);
    EXPECT_TRUE(caps->json1);
    EXPECT_FALSE(caps->schema_changed);
    EXPECT_FALSE(fs::exists(backups_dir())) << "a new file has nothing to protect";
    EXPECT_EQ(mode_of(db_path()), 0600);

    auto connection = open_plain();
    EXPECT_EQ(scalar(connection, "PRAGMA user_version"), SCHEMA_VERSION);

    // Shadow tables of the FTS5 tables are FTS5's own; the inventory counts the tables the schema declares.
    auto tables = texts(connection,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' "
        "AND name NOT IN (SELECT m.name || s.suffix FROM sqlite_master m, "
        "  (SELECT '_data' AS suffix UNION ALL SELECT '_idx' UNION ALL SELECT '_content' UNION ALL SELECT '_docsize' "
        "   UNION ALL SELECT '_config') s WHERE m.sql LIKE 'CREATE VIRTUAL TABLE%') ORDER BY name");
    // FTS5 tables are listed apart from the ordinary ones, because the query above leaves out
    // virtual tables together with their shadow tables.
    auto fts = texts(connection,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%' "
        "ORDER BY name");
    auto views = texts(connection, "SELECT name FROM sqlite_master WHERE type = 'view' ORDER BY name");
    // A script that adds or drops an ordinary table changes this number, and the same change must
    // reach KNOWN_TABLES for the set comparison below to hold.
    EXPECT_EQ(tables.size(), 53u);
    EXPECT_EQ(fts, (std::vector<std::string> { "document_fts", "item_fts", "note_fts", "plan_fts" }));
    EXPECT_EQ(views, (std::vector<std::string> { "v_current_mail" }));
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 23);
    // The name filter leaves out the indexes SQLite creates by itself for UNIQUE and PRIMARY KEY
    // constraints; only those declared by a script are counted.
    EXPECT_EQ(
        scalar(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 78);

    // Tables, FTS5 tables and views together must equal KNOWN_TABLES: 53 + 4 + 1 = 58 names.
    // Comparing sets ignores the order, and a name present on one side only fails the test in
    // either direction.
    std::set<std::string> schema_names(tables.begin(), tables.end());
    schema_names.insert(fts.begin(), fts.end());
    schema_names.insert(views.begin(), views.end());
    std::set<std::string> known(KNOWN_TABLES.begin(), KNOWN_TABLES.end());
    EXPECT_EQ(schema_names, known);

    // Every declared foreign key names an existing table and column set.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
    auto integrity = text(connection, "PRAGMA integrity_check");
    EXPECT_EQ(integrity, "ok");
}

TEST_F(SchemaTest, NewDatabaseHoldsOnlyTheSeededRows)
{
    ASSERT_TRUE(migrate());
    auto connection = open_plain();
    EXPECT_EQ(texts(connection, "SELECT uid FROM learn_topic ORDER BY sort_order"),
        (std::vector<std::string> { "learn:ai", "learn:code", "learn:writing", "learn:reading", "learn:drawing",
            "learn:money", "learn:language", "learn:thinking" }));
    EXPECT_EQ(texts(connection, "SELECT uid FROM asset_folder ORDER BY sort_order"),
        (std::vector<std::string> { "folder:kind:image", "folder:kind:video", "folder:kind:svg", "folder:kind:audio",
            "folder:kind:font", "folder:kind:other" }));
    // All conditions sit in one count, so a single folder that breaks one of them lowers the
    // result below 6. A stamp in plain seconds, such as 1700000000, would fail the lower bound.
    EXPECT_EQ(scalar(connection,
                  "SELECT count(*) FROM asset_folder WHERE system = 1 AND name = kind "
                  "AND created_at % 1000 = 0 AND created_at > 1600000000000"),
        6);
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM ai_provider"), 0);
    // Counts cannot be negative, so the sum is zero only when all three tables are empty.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM project") + scalar(connection, "SELECT count(*) FROM workflow")
            + scalar(connection, "SELECT count(*) FROM connector"),
        0);
}

// The second run starts at the current version. It has no script to apply, yet it still sets the
// file mode back to 0600, and the pref row shows that the contents were kept.
TEST_F(SchemaTest, CurrentDatabaseRunsNoStepAndTakesNoBackup)
{
    ASSERT_TRUE(migrate());
    {
        auto connection = open_plain();
        exec(connection, "INSERT INTO pref (key, value, updated_at) VALUES ('k', 'v', 1)");
    }
    ::chmod(db_path().c_str(), 0644);
    ASSERT_TRUE(migrate());
    EXPECT_FALSE(fs::exists(backups_dir()));
    EXPECT_EQ(mode_of(db_path()), 0600);
    auto connection = open_plain();
    EXPECT_EQ(text(connection, "SELECT value FROM pref WHERE key = 'k'"), "v");
}

TEST_F(SchemaTest, NewerDatabaseIsRefusedUnchanged)
{
    {
        // Only the version number matters here, so the file is made by hand with one table that no
        // script knows. The scope ends the connection before the bytes are read.
        auto connection = open_plain();
        exec(connection,
            fmt::format("CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = {};",
                SCHEMA_VERSION + 1));
    }
    // Comparing whole files is stricter than comparing versions: a refused run may not alter even
    // a header field.
    auto before = bytes_of(db_path());
    auto result = migrate();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DbError::Kind::Message);
    EXPECT_EQ(result.error().to_string(),
        fmt::format(
            "库版本 {} 比本程序支持的 {} 还新，请升级应用而不是降级数据库", SCHEMA_VERSION + 1, SCHEMA_VERSION));
    EXPECT_EQ(bytes_of(db_path()), before);
    EXPECT_FALSE(fs::exists(backups_dir()));
}

TEST_F(SchemaTest, MissingCapabilityIsRefusedBeforeAnyWrite)
{
    MigrationOptions options;
    // Runs the real probe and switches off only trigram. That is why the expected message still
    // reports fts5 and json1 as true.
    options.probe = [](Connection const& connection) -> DbResult<DbCaps> {
        auto caps = TRY(db_capability_probe(connection));
        caps.trigram = false;
        return caps;
    };
    auto result = migrate(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DbError::Kind::Invalid);
    // Only the beginning is compared, because what follows "3." depends on the SQLite library in
    // use.
    EXPECT_TRUE(result.error().text().starts_with("SQLite 能力不足：fts5=true trigram=false json1=true（版本 3."))
        << result.error().text();
    auto connection = open_plain();
    EXPECT_EQ(scalar(connection, "PRAGMA user_version"), 0);
    // value_or(-1) keeps a failed count from passing as an empty schema.
    EXPECT_EQ(count_schema_objects(connection).value_or(-1), 0);
}

// Starts at version 10 with a script 13 that fails. Steps 11 and 12 must stay committed while
// everything done by step 13 is undone, which shows that the transaction covers one step and not
// the whole run.
TEST_F(SchemaTest, FailingStepLeavesThePreviousVersionAndItsData)
{
    build_at_version(10);
    {
        auto connection = open_plain();
        exec(connection, "INSERT INTO note (uid, body, created_at, updated_at) VALUES ('note:1', 'kept', 1, 1)");
    }
    std::vector<MigrationScript> scripts(MIGRATIONS.begin(), MIGRATIONS.end());
    std::string broken = "CREATE TABLE half_done (x); INSERT INTO no_such_table VALUES (1); PRAGMA user_version = 13;";
    // Index 12 holds version 13, since versions start at 1.
    scripts[12].sql = broken;
    MigrationOptions options;
    options.scripts = scripts;
    auto result = migrate(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DbError::Kind::Sqlite);
    EXPECT_NE(result.error().text().find("no_such_table"), std::string::npos) << result.error().text();

    auto connection = open_plain();
    EXPECT_EQ(scalar(connection, "PRAGMA user_version"), 12);
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
    EXPECT_EQ(text(connection, "SELECT body FROM note"), "kept");
    // The note was written at version 10 and the text index arrives with version 12, so a hit
    // proves that step 12 indexed existing rows. 'kep' is found inside 'kept' because the index
    // works on three-character pieces and not on whole words.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM note_fts WHERE note_fts MATCH 'kep'"), 1);
    // A run takes one backup, named after the version it started from. Steps 11 and 12 add none of
    // their own.
    EXPECT_EQ(backup_names(backups_dir()), (std::vector<std::string> { "quillstrand-v10-1700000000000.db" }));

    // The next run takes a backup of version 12 and finishes the job.
    MigrationOptions later;
    later.clock = [] { return std::int64_t(1700000000001); };
    ASSERT_TRUE(migrate(later));
    EXPECT_EQ(scalar(open_plain(), "PRAGMA user_version"), SCHEMA_VERSION);
    EXPECT_EQ(backup_names(backups_dir()),
        (std::vector<std::string> { "quillstrand-v10-1700000000000.db", "quillstrand-v12-1700000000001.db" }));
}

// Starting at 3, the runner applies 4 and 5, then meets 7 where 6 is due. It stops there and keeps
// the two finished steps, so the file is left at version 5.
TEST_F(SchemaTest, GapInTheScriptsStopsBeforeTheMissingStep)
{
    build_at_version(3);
    std::vector<MigrationScript> scripts(MIGRATIONS.begin(), MIGRATIONS.end());
    scripts.erase(scripts.begin() + 5); // version 6
    MigrationOptions options;
    options.scripts = scripts;
    auto result = migrate(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "无法从库版本 5 迁移到 7：缺少中间的迁移步骤");
    EXPECT_EQ(scalar(open_plain(), "PRAGMA user_version"), 5);
}

// The backup must hold the state before the first step: version 20 and the plan row, in a file
// only its owner can read, even though the source has moved on by the time it is opened.
TEST_F(SchemaTest, BackupIsAVerifiedPrivateCopyOfTheStartingVersion)
{
    build_at_version(20);
    {
        auto connection = open_plain();
        exec(connection, "INSERT INTO plan (uid, title, created_at, updated_at) VALUES ('plan:1', 'before', 1, 1)");
    }
    ASSERT_TRUE(migrate());
    auto backup = backups_dir() / "quillstrand-v20-1700000000000.db";
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_EQ(mode_of(backup), 0600);
    auto copy = open_db_path(backup.string(), OPEN_READ_WRITE, false);
    ASSERT_TRUE(copy);
    EXPECT_EQ(scalar(*copy, "PRAGMA user_version"), 20);
    EXPECT_EQ(text(*copy, "SELECT title FROM plan"), "before");
    EXPECT_EQ(text(*copy, "PRAGMA integrity_check"), "ok");
}

// Three old backups plus the one made by this run give four, so the oldest, v1, has to go. Files
// whose names do not fit the backup pattern are neither counted nor deleted.
TEST_F(SchemaTest, OnlyTheThreeNewestBackupsStay)
{
    build_at_version(49);
    fs::create_directories(backups_dir());
    auto now = fs::file_time_type::clock::now();
    char const* older[] = { "quillstrand-v1-1.db", "quillstrand-v2-2.db", "quillstrand-v3-3.db" };
    for (int i = 0; i < 3; ++i) {
        write_text(backups_dir() / older[i], "old");
        // Sets the times explicitly, because files written in quick succession can share one.
        // Index 0 becomes three hours old, index 1 two hours and index 2 one hour, so v1 is the
        // oldest.
        fs::last_write_time(backups_dir() / older[i], now - std::chrono::hours(3 - i));
    }
    write_text(backups_dir() / "notes.txt", "mine");
    write_text(backups_dir() / "quillstrand-v9-9.db.bak", "mine");
    ASSERT_TRUE(migrate());
    EXPECT_EQ(backup_names(backups_dir()),
        (std::vector<std::string> { "notes.txt", "quillstrand-v2-2.db", "quillstrand-v3-3.db",
            "quillstrand-v49-1700000000000.db", "quillstrand-v9-9.db.bak" }));
}

TEST_F(SchemaTest, BackupPathThatExistsIsReplaced)
{
    build_at_version(48);
    fs::create_directories(backups_dir());
    // The fixed clock makes the runner choose exactly this path. The content is plain text, so
    // reading version 48 from it later proves that the file was replaced and not merely kept.
    write_text(backups_dir() / "quillstrand-v48-1700000000000.db", "not a database");
    ASSERT_TRUE(migrate()) << log();
    auto copy = open_db_path((backups_dir() / "quillstrand-v48-1700000000000.db").string(), OPEN_READ_WRITE, false);
    ASSERT_TRUE(copy);
    EXPECT_EQ(scalar(*copy, "PRAGMA user_version"), 48);
}

// A single quote ends a string literal in SQL, so a path that reaches a statement unescaped would
// break it. The database lies outside the fixture's usual path, so this test calls migrate_db
// itself and supplies the clock, Documents folder and stderr capture that migrate would have
// filled in.
TEST_F(SchemaTest, PathWithASingleQuoteIsBackedUp)
{
    auto folder = dir() / "it's here";
    fs::create_directories(folder);
    DbHandle quoted((folder / "quillstrand.db").string());
    {
        auto connection = open_db(quoted, OPEN_READ_WRITE, false);
        ASSERT_TRUE(connection);
        for (auto const& script : MIGRATIONS.first(30))
            ASSERT_TRUE(connection->execute_batch(script.sql));
    }
    Quill::Testing::StderrCapture quiet;
    quiet.start();
    MigrationOptions options;
    options.clock = [] { return std::int64_t(42); };
    options.product_documents_dir = dir() / "Documents" / "velmorune";
    auto result = migrate_db(quoted, options);
    // Ends the capture before the assertion, which leaves the test when it fails.
    quiet.stop();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(fs::exists(folder / "backups" / "quillstrand-v30-42.db"));
}

TEST_F(SchemaTest, BackupWithTheWrongVersionIsRemovedAndStopsTheRun)
{
    build_at_version(30);
    auto connection = open_plain();
    // A copy that does not match its source is what the check is for; a version change between copy and check
    // stands in for it.
    fs::create_directories(backups_dir());
    // The arguments after the folder are the expected version and the stamp, and both go into the
    // file name: quillstrand-v30-7.db.
    auto good = make_verified_backup(connection, backups_dir(), 30, 7);
    ASSERT_TRUE(good) << good.error().to_string();
    // The database is still at 30 while the caller claims 29, so the copy fails its version check.
    // The rejected file must be deleted too, which is why the listing below has no v29 entry.
    auto wrong = make_verified_backup(connection, backups_dir(), 29, 8);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "迁移前备份的版本是 30，与源库 29 不一致，已停止迁移");
    EXPECT_EQ(backup_names(backups_dir()), (std::vector<std::string> { "quillstrand-v30-7.db" }));
}

// The file already has the current version number, so no script runs. The table shape is checked
// apart from the version: an old mail_digest is replaced by an empty table, its companion
// mail_digest_item is dropped, and no backup is taken for it.
TEST_F(SchemaTest, MailDigestOfAnEarlyShapeIsReplaced)
{
    ASSERT_TRUE(migrate());
    {
        auto connection = open_plain();
        exec(connection,
            "DROP TABLE mail_digest;"
            "CREATE TABLE mail_digest (id INTEGER PRIMARY KEY, payload TEXT);"
            "INSERT INTO mail_digest VALUES (1, 'old');"
            "CREATE TABLE mail_digest_item (digest_id INTEGER, item_id INTEGER);");
    }
    ASSERT_TRUE(migrate());
    auto connection = open_plain();
    EXPECT_EQ(scalar(connection, "PRAGMA user_version"), SCHEMA_VERSION);
    EXPECT_EQ(texts(connection, "SELECT name FROM pragma_table_info('mail_digest') ORDER BY cid"),
        (std::vector<std::string> { "id", "fingerprint", "lang", "payload", "created_at" }));
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM mail_digest"), 0);
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'mail_digest_item'"), 0);
    EXPECT_FALSE(fs::exists(backups_dir()));

    // A current table is left alone, rows included.
    exec(connection, "INSERT INTO mail_digest VALUES (1, 'f', 'zh', '{}', 5)");
    // Calls the repair directly on a table that already has the current columns; the row count
    // below shows that it did nothing.
    ASSERT_TRUE(repair_mail_digest(connection));
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM mail_digest"), 1);
}

// The step rows must outlive a bad rebuild. Foreign keys have to be off while a table is rebuilt,
// so SQLite itself does not object to lost parents, and the runner must check the references
// before it commits.
TEST_F(SchemaTest, RebuildThatBreaksAReferenceIsRolledBack)
{
    build_at_version(39);
    {
        auto connection = open_plain();
        exec(connection,
            "INSERT INTO workflow (id, uid, name, created_at, updated_at) VALUES (1, 'flow:1', 'w', 1, 1);"
            "INSERT INTO workflow_run (id, workflow_id, trigger, status, started_at) "
            "VALUES (7, 1, 'manual', 'succeeded', 1);"
            "INSERT INTO workflow_run_step (run_id, position, kind, status) "
            "VALUES (7, 0, 'k', 'succeeded'), (7, 1, 'k', 'succeeded');");
    }
    std::vector<MigrationScript> scripts(MIGRATIONS.begin(), MIGRATIONS.end());
    // Index 39 holds version 40. The replacement recreates workflow_run without copying run 7, so
    // both workflow_run_step rows point at nothing, and the expected error names that table.
    scripts[39] = { 40,
        "DROP TABLE workflow_run; CREATE TABLE workflow_run (id INTEGER PRIMARY KEY, workflow_id INTEGER);"
        "PRAGMA user_version = 40;",
        { "workflow_run", "workflow_run_step" } };
    MigrationOptions options;
    options.scripts = scripts;
    auto result = migrate(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "迁移到版本 40 后表 workflow_run_step 的外键不一致，已回滚");
    auto connection = open_plain();
    EXPECT_EQ(scalar(connection, "PRAGMA user_version"), 39);
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM workflow_run_step"), 2);
    // The broken table has no trigger column, so this query can succeed only if the original table
    // is back.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM workflow_run WHERE trigger = 'manual'"), 1);
}

// A file that still opens but whose pages were zeroed (a disk fault, a bad copy): named at start, copied aside,
// refused, and the newest backup that passes its check offered. Whichever pages are hit, the verdict is the same.
TEST_F(SchemaTest, DamagedFileIsNamedCopiedAsideAndRefusedWithTheNewestVerifiedBackup)
{
    // Pages count from 1. Neither case touches page 1, which holds the file header and the version
    // number, so the file can still be recognised as a database.
    struct Case {
        char const* name;
        std::int64_t first_page;
        std::int64_t pages;
    };
    for (auto const& damage : { Case { "pages 2 to 4", 2, 3 }, Case { "the pages after the schema", 6, 40 } }) {
        SCOPED_TRACE(damage.name);
        // Both cases share one temporary folder. Without this, the second would run the scripts on
        // the damaged file and find the first case's copies.
        fs::remove_all(dir().path() / "data");
        build_at_version(52);
        {
            auto connection = open_plain();
            // The rows make the file long enough for the second case, which needs more than 46
            // pages; the size assertion below guards this.
            for (int i = 0; i < 400; ++i)
                exec(connection,
                    fmt::format("INSERT INTO note (uid, title, body, created_at, updated_at) VALUES ('note:{}', 't', "
                                "'{}', 1, 1)",
                        i, std::string(200, 'x')));
        }
        // Brings the file up to date and leaves the backup of version 52 that the refusal must
        // offer later. The next run therefore has no step pending and still has to notice the
        // damage.
        ASSERT_TRUE(migrate());
        auto backup = backups_dir() / "quillstrand-v52-1700000000000.db";
        ASSERT_TRUE(fs::exists(backup));
        {
            auto page_size = scalar(open_plain(), "PRAGMA page_size");
            auto bytes = read_text(db_path());
            ASSERT_GT(static_cast<std::int64_t>(bytes.size()), (damage.first_page + damage.pages) * page_size);
            // Page n starts at (n - 1) * page_size. With 4096-byte pages the first case clears
            // 12288 bytes from offset 4096, up to offset 16384.
            std::fill_n(bytes.begin() + (damage.first_page - 1) * page_size, damage.pages * page_size, '\0');
            write_text(db_path(), bytes);
        }
        auto migrated = migrate();
        ASSERT_FALSE(migrated);
        EXPECT_TRUE(db_error_is_damage(migrated.error()));
        // Within this loop body the name hides the fixture's text() helper.
        auto const& text = migrated.error().text();
        EXPECT_NE(text.find("数据库文件已损坏：" + db_path()), std::string::npos) << text;
        auto aside = db_path() + ".damaged-1700000000000";
        EXPECT_NE(text.find(aside), std::string::npos) << text;
        EXPECT_NE(text.find(backup.string()), std::string::npos) << text;
        EXPECT_EQ(read_text(aside), read_text(db_path()));
        EXPECT_EQ(mode_of(aside), 0600);

        // Every later start finds the same damage and names the same copy: one copy, not one per start.
        MigrationOptions later;
        // A different clock value would give a second copy a different name, so finding the first
        // name in the message shows that the existing copy was reused.
        later.clock = [] { return std::int64_t(1700000099999); };
        auto again_refused = migrate(later);
        ASSERT_FALSE(again_refused);
        EXPECT_NE(again_refused.error().text().find(aside), std::string::npos) << again_refused.error().text();
        int copies = 0;
        for (auto const& entry : fs::directory_iterator(fs::path(db_path()).parent_path())) {
            auto name = entry.path().filename().string();
            // A copied write-ahead log carries the same marker in its name and belongs to the same
            // copy, so it is not counted.
            copies += name.find(".damaged-") != std::string::npos && !name.ends_with("-wal") ? 1 : 0;
        }
        EXPECT_EQ(copies, 1);

        // Refused from then on: nothing more is written into the damaged file.
        DbHandle refused(db_path());
        // The refusal is kept in the handle: open_db returns the stored error, with the same text,
        // instead of opening the file.
        refused.refuse(migrated.error());
        auto opened = open_db(refused, OPEN_READ_WRITE, true);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), text);
        // Another path (a scope switch) lifts the refusal: what opens then answers for itself.
        refused.set_path(db_path());
        auto again = open_db(refused, OPEN_READ_WRITE, true);
        // Either outcome is accepted, because it depends on which pages were cleared. An open that
        // fails just has to report its own error and not the stored refusal.
        EXPECT_TRUE(!again ? again.error().text() != text : true);
    }
}

TEST_F(SchemaTest, NewestVerifiedBackupSkipsADamagedNewerOne)
{
    build_at_version(52);
    ASSERT_TRUE(migrate());
    auto good = backups_dir() / "quillstrand-v52-1700000000000.db";
    auto bad = backups_dir() / "quillstrand-v53-1800000000000.db";
    auto bytes = read_text(good);
    // Clears bytes 4096 to 12287, so the backup must be at least 12288 bytes long. The start of
    // the file stays intact, and only a check of the contents can tell it from a good backup.
    std::fill_n(bytes.begin() + 4096, 8192, '\0');
    write_text(bad, bytes);
    // Makes the damaged file the newest by time as well as by version and stamp, so it is passed
    // over for its contents and not for its place in the order.
    fs::last_write_time(bad, fs::last_write_time(good) + std::chrono::hours(1));
    EXPECT_EQ(newest_verified_backup(backups_dir()), good);
    EXPECT_EQ(newest_verified_backup(dir().path() / "none"), std::nullopt);
}
