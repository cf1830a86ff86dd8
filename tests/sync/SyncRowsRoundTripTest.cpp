#include "SyncRowsFixture.h"
#include "sync/SyncMerge.h"

#include <algorithm>

using namespace Quill;
using namespace Quill::Testing;

namespace {

using Null = std::monostate;

// A device with some of everything: live and deleted rows, references between them, device-only columns.
void seed_everything(SyncDevice const& device)
{
    device.exec("INSERT INTO project (uid, name, slug, summary, status, folder, created_at, updated_at, rev, "
                "deleted_at, workspace_id) VALUES "
                "('p1', 'Alpha', 'alpha', 'first', 'paused', '/home/me/Projects/alpha', 10, 20, 3, NULL, 'ws1'), "
                "('p2', 'Old', 'old', '', 'done', '', 10, 30, 2, 31, '')");
    device.exec("INSERT INTO note (uid, title, body, pinned, created_at, updated_at, rev, deleted_at, workspace_id) "
                "VALUES ('n1', 'T', 'note body', 1, 1, 2, 4, NULL, 'ws1'), ('n2', '', 'gone', 0, 1, 2, 1, 9, '')");
    device.exec("INSERT INTO plan (uid, title, note, due_at, progress, status, project_id, completed_at, created_at, "
                "updated_at, rev, deleted_at, workspace_id) VALUES "
                "('pl1', 'Plan', 'remark', 500, 40, 'done', (SELECT id FROM project WHERE uid = 'p1'), 450, 1, 2, 2, "
                "NULL, ''), ('pl2', 'Dropped', '', NULL, 0, 'open', NULL, NULL, 1, 2, 1, 8, '')");
    device.exec(
        "INSERT INTO document (uid, title, body, folder, format, project_id, created_at, updated_at, rev, "
        "deleted_at, workspace_id) VALUES "
        "('d1', 'Doc', '# hi', '01-立项', 'text', (SELECT id FROM project WHERE uid = 'p1'), 1, 2, 5, NULL, ''), "
        "('d2', 'Trash', 'x', '', 'markdown', NULL, 1, 2, 1, 6, '')");
    device.exec("INSERT INTO pref (key, value, updated_at) VALUES ('dash.quadrant', '{\"a\":1}', 5), "
                "('ui.close_action', 'exit', 5)");
    device.exec("INSERT INTO ledger_entry (uid, project_id, kind, amount_cents, label, happened_on, created_at, "
                "updated_at, rev, deleted_at) VALUES "
                "('l1', (SELECT id FROM project WHERE uid = 'p1'), 'budget', 10000, 'plan', '', 5, 5, 1, NULL), "
                "('l2', (SELECT id FROM project WHERE uid = 'p1'), 'expense', 300, 'taxi', '2026-03-01', 5, 6, 2, 7)");
    device.exec("INSERT INTO daily_ledger_entry (uid, kind, amount_cents, label, happened_on, created_at, updated_at, "
                "rev, deleted_at) VALUES ('dl1', 'income', 1200, 'pay', '2026-03-02', 3, 4, 1, NULL), "
                "('dl2', 'expense', 5, 'gone', '2026-03-02', 3, 4, 1, 5)");
    device.exec("INSERT INTO book (id, title, author, format, path, chars, created_at, rev, deleted_at, source_path) "
                "VALUES ('b1', '书', 'A', 'epub', '/home/me/b1.epub', 5, 1, 2, NULL, '/src/b1.epub'), "
                "('b2', 'Gone', '', 'text', '/x', 0, 2, 1, 3, '')");
    device.exec("INSERT INTO book_chapter (book_id, idx, title, chars, text) VALUES ('b1', 0, '一', 2, '你好'), "
                "('b1', 1, '二', 3, 'abc')");
    device.exec("INSERT INTO quote (id, book_id, chapter, char_start, char_end, text, note, color, created_at, rev, "
                "deleted_at) VALUES ('q1', 'b1', 1, 0, 2, 'ab', 'n', 'pink', 3, 1, NULL), "
                "('q2', 'b1', 0, 0, 1, '你', '', 'yellow', 4, 2, 9)");
    device.exec("INSERT INTO reading_progress (book_id, chapter, char_off, percent, updated_at) "
                "VALUES ('b1', 1, 2, 0.75, 8)");
    device.exec("INSERT INTO learn_topic (uid, name, glyph, summary, sort_order, created_at, updated_at, rev) "
                "VALUES ('t1', 'Rust', 'flow', 's', 9, 1, 2, 1)");
    device.exec("INSERT INTO learn_material (uid, topic_id, title, kind, source, status, progress_sec, duration_sec, "
                "transcript, created_at, updated_at, rev) VALUES ('m1', (SELECT id FROM learn_topic WHERE uid = 't1'), "
                "'Talk', 'video', '/home/me/talk.mp4', 'doing', 30, 600, 'hello', 1, 2, 1)");
    device.exec("INSERT INTO learn_note (uid, topic_id, material_id, kind, parent_id, title, body, sort_order, "
                "created_at, updated_at, rev) VALUES ('ln1', (SELECT id FROM learn_topic WHERE uid = 't1'), "
                "(SELECT id FROM learn_material WHERE uid = 'm1'), 'node', NULL, 'Root', '', 0, 1, 2, 1)");
    device.exec(
        "INSERT INTO learn_note (uid, topic_id, material_id, kind, parent_id, title, body, sort_order, "
        "created_at, updated_at, rev, deleted_at) VALUES ('ln2', (SELECT id FROM learn_topic WHERE uid = 't1'), "
        "NULL, 'note', (SELECT id FROM learn_note WHERE uid = 'ln1'), 'Child', 'b', 1, 1, 2, 1, 4)");
    device.exec("INSERT INTO mail_digest (id, fingerprint, lang, payload, created_at) VALUES (1, 'fp', 'zh', '{}', 9)");
}

std::vector<std::string> sorted_texts(std::vector<SyncRecord> const& records)
{
    std::vector<std::string> texts;
    for (auto const& record : records)
        texts.push_back(sync_record_to_json(record).dump());
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The sections as a new device receives them: deleted projects, notes, plans, documents and daily rows stay behind.
Payload as_received(Payload rows)
{
    for (auto member :
        { &Payload::projects, &Payload::notes, &Payload::plans, &Payload::documents, &Payload::daily_ledger }) {
        auto& section = rows.*member;
        std::erase_if(section, [](auto const& record) { return record.optional_integer("deleted_at").has_value(); });
    }
    return rows;
}

Payload through_text(Payload const& rows)
{
    auto text = sync_payload_to_json(rows, SyncKey(std::string(32, 'k')), std::nullopt);
    EXPECT_TRUE(text) << text.error().to_string();
    auto read = sync_payload_from_json(text.value_or("{}"));
    EXPECT_TRUE(read) << read.error();
    return read.value_or(Payload {});
}

} // namespace

TEST(SyncRowsRoundTrip, SnapshotMergeSnapshotGivesTheSameRecords)
{
    SyncDevice first;
    seed_everything(first);
    auto document = through_text(first.snapshot());
    EXPECT_EQ(document.settings.size(), 1u);

    SyncDevice second;
    // Books and quotes travel by id; the live rows of every family arrive, and the deleted ones where they travel.
    auto written = second.merge(document);
    EXPECT_TRUE(second.log.empty());
    auto expected = as_received(document);
    auto received = second.snapshot();
    for (auto const& section : sync_sections()) {
        SCOPED_TRACE(section.key);
        EXPECT_EQ(sorted_texts(received.*section.member), sorted_texts(expected.*section.member));
    }
    EXPECT_EQ(received.digest, expected.digest);
    EXPECT_EQ(written, 19);
    // Device-only columns do not travel.
    EXPECT_EQ(second.text("SELECT path || '|' || source_path FROM book WHERE id = 'b1'"), "|");
    EXPECT_EQ(second.text("SELECT folder FROM project WHERE uid = 'p1'"), "");
    EXPECT_EQ(second.text("SELECT source FROM learn_material WHERE uid = 'm1'"), "");
    EXPECT_EQ(second.text("SELECT value FROM pref WHERE key = 'ui.close_action'"), "<none>");

    // The same document again, on either device, changes nothing.
    for (auto* device : { &second, &first }) {
        auto before = sqlite3_total_changes(device->db().raw());
        EXPECT_EQ(device->merge(document), 0);
        EXPECT_EQ(sqlite3_total_changes(device->db().raw()), before);
    }
}

TEST(SyncRowsRoundTrip, FullTextIndexesStayConsistentThroughMerges)
{
    struct Table {
        char const* name;
        std::vector<SyncRecord> Payload::*section;
        SyncRecordShape const* shape;
        char const* field;
    };
    Table const tables[] = {
        { "note", &Payload::notes, &SYNC_NOTE_REC, "body" },
        { "plan", &Payload::plans, &SYNC_PLAN_REC, "title" },
        { "document", &Payload::documents, &SYNC_DOC_REC, "body" },
    };
    struct Step {
        char const* text;
        std::int64_t updated_at;
        bool deleted;
    };
    // Insert, edit, trash, edit while trashed, revive, edit again.
    Step const steps[] = { { "alpha apple", 1, false }, { "alpha apricot", 2, false }, { "alpha apricot", 3, true },
        { "trashed tangerine", 4, true }, { "revived raspberry", 5, false }, { "final fig", 6, false } };
    SyncDevice device;
    for (auto const& table : tables) {
        SCOPED_TRACE(table.name);
        for (auto const& step : steps) {
            SCOPED_TRACE(step.updated_at);
            Payload pulled;
            auto record = sync_rec(
                *table.shape, { { "uid", "u" }, { table.field, step.text }, { "updated_at", step.updated_at } });
            if (step.deleted)
                record.set("deleted_at", step.updated_at);
            (pulled.*table.section).push_back(record);
            // A second row that stays live and unchanged.
            (pulled.*table.section)
                .push_back(sync_rec(*table.shape, { { "uid", "steady" }, { table.field, "steady stone" } }));
            device.merge(pulled);
            auto fts = fmt::format("{}_fts", table.name);
            auto checked
                = device.db().execute_batch(fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", fts));
            EXPECT_TRUE(checked) << checked.error().to_string();
            EXPECT_EQ(device.scalar(fmt::format("SELECT count(*) FROM {}_docsize", fts)),
                device.scalar(fmt::format("SELECT count(*) FROM {} WHERE deleted_at IS NULL", table.name)));
            auto matches = device.scalar(
                fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1", fts), fmt::format("\"{}\"", step.text));
            EXPECT_EQ(matches, step.deleted ? 0 : 1);
        }
    }
}

TEST(SyncRowsRoundTrip, HostileValuesAreStoredAsValues)
{
    SyncDevice device;
    std::string const sql_text = "x'); DROP TABLE note; --";
    std::string const broken_utf8 = "bad \xff\xfe end";
    std::string const with_nul("a\0b", 3);
    std::string const huge(32u << 20, 'h');
    Payload pulled;
    pulled.notes = {
        sync_rec(SYNC_NOTE_REC, { { "uid", sql_text }, { "title", sql_text }, { "body", with_nul } }),
        sync_rec(SYNC_NOTE_REC, { { "uid", "huge" }, { "body", huge } }),
    };
    pulled.projects = { sync_rec(SYNC_PROJECT_REC, { { "uid", "p" }, { "name", "'; DELETE FROM project; --" } }) };
    pulled.settings = { sync_rec(SYNC_SETTING_REC, { { "key", "dash.cards' OR 1=1 --" }, { "value", broken_utf8 } }) };
    pulled.learn_topics = { sync_rec(SYNC_LEARN_TOPIC_REC, { { "uid", "t" }, { "name", "x' OR name <> '" } }) };
    EXPECT_EQ(device.merge(pulled), 5);
    EXPECT_EQ(device.text("SELECT title FROM note WHERE uid = ?1", sql_text), sql_text);
    EXPECT_EQ(device.text("SELECT body FROM note WHERE uid = ?1", sql_text), with_nul);
    EXPECT_EQ(
        device.scalar("SELECT length(body) FROM note WHERE uid = 'huge'"), static_cast<std::int64_t>(huge.size()));
    EXPECT_EQ(device.text("SELECT slug FROM project WHERE uid = 'p'"), "DELETE-FROM-project---");
    EXPECT_EQ(device.text("SELECT value FROM pref WHERE key = ?1", std::string("dash.cards' OR 1=1 --")), broken_utf8);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM learn_topic WHERE uid = 't'"), 1);

    // A text that is not UTF-8 cannot be written into the next document: the writer says so instead of sending it.
    auto rows = device.snapshot();
    auto text = sync_payload_to_json(rows, SyncKey(std::string(32, 'k')), std::nullopt);
    EXPECT_FALSE(text);
}

TEST(SyncRowsRoundTrip, ARefusedRecordIsReportedAndTheRestMerged)
{
    SyncDevice device;
    device.exec("INSERT INTO project (uid, name, slug, created_at, updated_at) VALUES ('p', 'p', 'p', 1, 1)");
    device.exec("INSERT INTO book (id, title, path, created_at, rev) VALUES ('b', 't', '', 1, 1)");
    device.exec("INSERT INTO book_chapter (book_id, idx, title, text) VALUES ('b', 0, 'keep', 'kept text')");
    device.exec("INSERT INTO learn_topic (uid, name, created_at, updated_at) VALUES ('t1', 'One', 1, 1), "
                "('t2', 'Two', 1, 1)");
    Payload pulled;
    auto good_and_bad = [](std::vector<SyncRecord>& section, SyncRecord good, SyncRecord bad) {
        section.push_back(std::move(bad));
        section.push_back(std::move(good));
    };
    good_and_bad(pulled.notes, sync_rec(SYNC_NOTE_REC, { { "uid", "n" } }),
        sync_rec(SYNC_NOTE_REC, { { "uid", "bad-note" }, { "pinned", 2 } }));
    good_and_bad(pulled.ledger,
        sync_rec(SYNC_LEDGER_REC, { { "uid", "l" }, { "project_uid", "p" }, { "kind", "income" } }),
        sync_rec(SYNC_LEDGER_REC, { { "uid", "bad-ledger" }, { "project_uid", "p" }, { "kind", "gift" } }));
    good_and_bad(pulled.finance,
        sync_rec(SYNC_FINANCE_REC,
            { { "uid", "f" }, { "kind", "income" }, { "amount_cents", 1 }, { "happened_on", "2026-01-01" } }),
        sync_rec(SYNC_FINANCE_REC,
            { { "uid", "bad-finance" }, { "kind", "income" }, { "amount_cents", -4 },
                { "happened_on", "2026-01-01" } }));
    pulled.book_texts.push_back(sync_rec(SYNC_BOOK_TEXT_REC,
        { { "id", "b" }, { "rev", 2 },
            { "chapters",
                std::vector<SyncRecord> { sync_rec(SYNC_BOOK_CHAPTER_TEXT_REC, { { "idx", 1 }, { "text", "a" } }),
                    sync_rec(SYNC_BOOK_CHAPTER_TEXT_REC, { { "idx", 1 }, { "text", "b" } }) } } }));
    good_and_bad(pulled.learn_topics, sync_rec(SYNC_LEARN_TOPIC_REC, { { "uid", "t3" }, { "name", "Three" } }),
        sync_rec(SYNC_LEARN_TOPIC_REC, { { "uid", "t1" }, { "name", "Two" }, { "updated_at", 5 } }));
    // note n, ledger l, finance f and its daily copy, topic t3.
    EXPECT_EQ(device.merge(pulled), 5);
    EXPECT_EQ(device.log.size(), 5u);
    for (auto const* section : { "notes", "ledger", "finance", "book_texts", "learn_topics" })
        EXPECT_TRUE(std::any_of(device.log.begin(), device.log.end(), [&](auto const& line) {
            return line.find(section) != std::string::npos;
        })) << section;
    EXPECT_EQ(device.text("SELECT text FROM book_chapter WHERE book_id = 'b'"), "kept text");
    EXPECT_EQ(device.text("SELECT name FROM learn_topic WHERE uid = 't1'"), "One");
}

TEST(SyncRowsRoundTrip, RefusalsBeyondTheLimitAreCountedInOneLine)
{
    SyncDevice device;
    Payload pulled;
    for (int i = 0; i < SYNC_MERGE_REPORTED_LIMIT + 5; ++i)
        pulled.notes.push_back(sync_rec(SYNC_NOTE_REC, { { "uid", fmt::format("bad{}", i) }, { "pinned", 7 } }));
    pulled.notes.push_back(sync_rec(SYNC_NOTE_REC, { { "uid", "good" } }));
    EXPECT_EQ(device.merge(pulled), 1);
    ASSERT_EQ(device.log.size(), static_cast<std::size_t>(SYNC_MERGE_REPORTED_LIMIT + 1));
    EXPECT_NE(device.log.back().find(" 5 "), std::string::npos) << device.log.back();
}

TEST(SyncRowsRoundTrip, OtherErrorsEndTheMergeKeepingWhatWasWritten)
{
    SyncDevice device;
    // A write that fails for a reason other than the row's own values.
    device.exec_unguarded("CREATE TRIGGER test_boom BEFORE INSERT ON note WHEN new.uid = 'boom' "
                          "BEGIN SELECT json('{'); END");
    Payload pulled;
    for (int i = 0; i < SYNC_MERGE_BATCH_ROWS + 10; ++i)
        pulled.notes.push_back(sync_rec(SYNC_NOTE_REC, { { "uid", fmt::format("n{}", i) } }));
    pulled.notes.push_back(sync_rec(SYNC_NOTE_REC, { { "uid", "boom" } }));
    pulled.notes.push_back(sync_rec(SYNC_NOTE_REC, { { "uid", "after" } }));
    auto merged = device.try_merge(pulled);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), Error::Kind::Sqlite);
    EXPECT_NE(merged.error().code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM note WHERE uid LIKE 'n%'"), SYNC_MERGE_BATCH_ROWS + 10);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM note WHERE uid IN ('boom', 'after')"), 0);
    EXPECT_NE(sqlite3_get_autocommit(device.db().raw()), 0) << "no transaction is left open";
    EXPECT_TRUE(device.log.empty());
}

TEST(SyncRowsRoundTrip, BusyDatabaseEndsTheMergeAndAHeldTransactionIsTheCallers)
{
    SyncDevice device;
    ASSERT_TRUE(device.db().execute_batch("PRAGMA busy_timeout = 20"));
    auto other = open_db_path(device.path().string(), OPEN_READ_WRITE, true);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    Payload pulled;
    pulled.notes.push_back(sync_rec(SYNC_NOTE_REC, { { "uid", "n" } }));
    auto merged = device.try_merge(pulled);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().code(), SQLITE_BUSY);
    ASSERT_TRUE(other->execute_batch("ROLLBACK"));
    EXPECT_EQ(device.merge(pulled), 1);

    // Inside a transaction the caller holds, the merge only nests: the caller's rollback takes it back.
    pulled.notes = { sync_rec(SYNC_NOTE_REC, { { "uid", "inside" } }) };
    ASSERT_TRUE(device.db().execute_batch("BEGIN"));
    EXPECT_EQ(device.merge(pulled), 1);
    ASSERT_EQ(sqlite3_get_autocommit(device.db().raw()), 0);
    ASSERT_TRUE(device.db().execute_batch("ROLLBACK"));
    EXPECT_EQ(device.scalar("SELECT count(*) FROM note WHERE uid = 'inside'"), 0);
}

// Large pulled records never share a transaction: each commits on its own, and the small records before one are
// committed before it, so no batch holds the write lock for the writing of several large texts. The merge's clock
// stands still, so only the size cuts the batches here.
TEST(SyncRowsRoundTrip, LargeRecordsAreCommittedOnTheirOwn)
{
    SyncDevice device;
    auto frozen = std::chrono::steady_clock::now();
    set_sync_merge_clock_for_tests([frozen] { return frozen; });
    struct Commits {
        int count { 0 };
    } commits;
    sqlite3_commit_hook(
        device.db().raw(),
        [](void* data) {
            ++static_cast<Commits*>(data)->count;
            return 0;
        },
        &commits);
    Payload pulled;
    std::string large(SYNC_MERGE_BATCH_BYTES + 1, 'L');
    for (int i = 0; i < 4; ++i) {
        pulled.notes.push_back(sync_rec(SYNC_NOTE_REC, { { "uid", fmt::format("small-{}", i) } }));
        pulled.documents.push_back(sync_rec(SYNC_DOC_REC,
            { { "uid", fmt::format("doc:large-{}", i) }, { "title", std::string("t") }, { "body", large },
                { "created_at", std::int64_t(1) }, { "updated_at", std::int64_t(1) }, { "rev", std::int64_t(1) } }));
    }
    EXPECT_EQ(device.merge(pulled), 8);
    sqlite3_commit_hook(device.db().raw(), nullptr, nullptr);
    set_sync_merge_clock_for_tests({});
    // The four notes in one batch, then each document alone.
    EXPECT_GE(commits.count, 5);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM document WHERE length(body) > ?1",
                  static_cast<std::int64_t>(SYNC_MERGE_BATCH_BYTES)),
        4);
}
