#include "SyncRowsFixture.h"
#include <array>

using namespace Quill;
using namespace Quill::Testing;

namespace {

using Null = std::monostate;

SyncRecord ledger_rec(char const* uid, char const* project_uid, std::initializer_list<SyncFieldValue> more = {})
{
    auto record = sync_rec(SYNC_LEDGER_REC,
        { { "uid", uid }, { "project_uid", project_uid }, { "kind", "expense" }, { "amount_cents", 100 },
            { "happened_on", "2026-05-01" }, { "updated_at", 10 }, { "rev", 1 } });
    for (auto const& [key, value] : more)
        record.set(key, value);
    return record;
}

SyncRecord chapter(std::int64_t idx, std::string title, std::string text)
{
    return sync_rec(
        SYNC_BOOK_CHAPTER_TEXT_REC, { { "idx", idx }, { "title", std::move(title) }, { "text", std::move(text) } });
}

SyncRecord book_text(char const* id, std::int64_t rev, std::vector<SyncRecord> chapters)
{
    return sync_rec(SYNC_BOOK_TEXT_REC, { { "id", id }, { "rev", rev }, { "chapters", std::move(chapters) } });
}

std::string chapters_of(SyncDevice const& device, char const* book)
{
    return device.text("SELECT COALESCE(group_concat(idx || ':' || title || ':' || text || ':' || chars, '|'), '') "
                       "FROM (SELECT * FROM book_chapter WHERE book_id = ?1 ORDER BY idx)",
        book);
}

} // namespace

TEST(SyncLedgerRows, ProjectLedgerFollowsTheProjectMap)
{
    {
        SyncDevice device;
        Payload pulled;
        pulled.ledger.push_back(ledger_rec("e1", "p"));
        EXPECT_EQ(device.merge(pulled), 0) << "without any project every row is skipped";
        EXPECT_EQ(device.scalar("SELECT count(*) FROM ledger_entry"), 0);
    }
    SyncDevice device;
    device.exec("INSERT INTO project (uid, name, slug, created_at, updated_at, deleted_at) VALUES "
                "('p', 'p', 'p', 1, 1, NULL), ('gone', 'g', 'g', 1, 1, 4)");
    device.exec("INSERT INTO ledger_entry (uid, project_id, kind, amount_cents, created_at, updated_at, rev) VALUES "
                "('same', (SELECT id FROM project WHERE uid = 'p'), 'income', 5, 3, 10, 4)");
    Payload pulled;
    pulled.ledger = {
        ledger_rec(" e1 ", "p"),
        ledger_rec("e2", ""),
        ledger_rec("e3", " p"),
        ledger_rec("e4", "gone"),
        ledger_rec("e5", "nowhere"),
        ledger_rec("e6", "p", { { "kind", "Budget" } }),
        ledger_rec("e7", "p", { { "deleted_at", 9 } }),
        // As new but of an older revision: the local row stays (a full tie is broken by content, alike on both
        // devices: SyncWorkbenchRows.AFullTieEndsAlikeOnBothDevicesForEveryRowKind).
        ledger_rec("same", "p", { { "updated_at", 10 }, { "rev", 3 }, { "amount_cents", 999 } }),
        ledger_rec("   ", "p"),
    };
    EXPECT_EQ(device.merge(pulled), 3);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM ledger_entry WHERE uid = 'e1'"), 1) << "the entry's uid is trimmed";
    EXPECT_EQ(device.scalar("SELECT created_at FROM ledger_entry WHERE uid = 'e1'"), 10);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM ledger_entry WHERE uid IN ('e2', 'e3', 'e5', 'e6')"), 0);
    EXPECT_EQ(device.text("SELECT p.uid FROM ledger_entry e JOIN project p ON p.id = e.project_id WHERE e.uid = 'e4'"),
        "gone");
    EXPECT_EQ(device.scalar("SELECT deleted_at FROM ledger_entry WHERE uid = 'e7'"), 9);
    EXPECT_EQ(device.scalar("SELECT amount_cents FROM ledger_entry WHERE uid = 'same'"), 5);
    ASSERT_EQ(device.log.size(), 1u) << "the capitalised kind breaks the CHECK constraint";
    EXPECT_NE(device.log[0].find("CHECK"), std::string::npos) << device.log[0];

    pulled.ledger = { ledger_rec("same", "p", { { "updated_at", 11 }, { "rev", 1 }, { "amount_cents", 7 } }) };
    EXPECT_EQ(device.merge(pulled), 1) << "a newer time wins with a lower revision";
    EXPECT_EQ(device.scalar("SELECT amount_cents FROM ledger_entry WHERE uid = 'same'"), 7);
    EXPECT_EQ(device.scalar("SELECT created_at FROM ledger_entry WHERE uid = 'same'"), 3);

    // Blank uids travel in a snapshot; every merge skips them.
    device.exec("UPDATE ledger_entry SET uid = '  ' WHERE uid = 'e4'");
    auto exported = device.snapshot().ledger;
    EXPECT_TRUE(std::any_of(exported.begin(), exported.end(), [](auto const& row) { return row.text("uid") == "  "; }));
}

TEST(SyncLedgerRows, LegacyFinanceRowsAreCopiedIntoTheDailyLedgerOnce)
{
    SyncDevice device;
    Payload pulled;
    auto finance = [](char const* uid, std::initializer_list<SyncFieldValue> more = {}) {
        auto record = sync_rec(SYNC_FINANCE_REC,
            { { "uid", uid }, { "kind", "expense" }, { "amount_cents", 250 }, { "category", "food" },
                { "note", "lunch" }, { "happened_on", "2026-04-02" }, { "updated_at", 20 }, { "rev", 2 } });
        for (auto const& [key, value] : more)
            record.set(key, value);
        return record;
    };
    pulled.finance = { finance("abc"), finance("DAILY:xyz"), finance("dead", { { "deleted_at", 30 } }),
        finance("no-day", { { "happened_on", " " } }), finance("zero", { { "amount_cents", 0 } }) };
    // 3 finance rows, then 3 copies; "zero" breaks the amount's CHECK.
    EXPECT_EQ(device.merge(pulled), 6);
    EXPECT_EQ(device.text("SELECT label FROM daily_ledger_entry WHERE uid = 'daily:abc'"), "food");
    EXPECT_EQ(device.scalar("SELECT count(*) FROM daily_ledger_entry WHERE uid = 'DAILY:xyz'"), 1);
    EXPECT_EQ(device.scalar("SELECT deleted_at FROM daily_ledger_entry WHERE uid = 'daily:dead'"), 30);
    EXPECT_EQ(device.scalar("SELECT rev FROM daily_ledger_entry WHERE uid = 'daily:abc'"), 2);
    EXPECT_EQ(device.log.size(), 1u);

    // A finance row whose uid is only spaces is never copied (written here as an older version could have).
    device.exec("INSERT INTO finance_entry (uid, kind, amount_cents, happened_on, created_at, updated_at) "
                "VALUES ('   ', 'income', 5, '2026-01-01', 1, 1)");
    pulled.finance = {};
    EXPECT_EQ(device.merge(pulled), 0) << "a second merge copies nothing";
    EXPECT_EQ(
        device.scalar("SELECT count(*) FROM daily_ledger_entry WHERE uid LIKE 'daily:%' AND trim(uid) = 'daily:'"), 0);
    EXPECT_TRUE(device.snapshot().finance.empty());
}

TEST(SyncLedgerRows, DailyRowsNormaliseKindAndKeepTheHigherRevision)
{
    SyncDevice device;
    device.exec("INSERT INTO daily_ledger_entry (uid, kind, amount_cents, happened_on, created_at, updated_at, rev) "
                "VALUES ('d1', 'expense', 1, '2026-01-01', 5, 10, 7)");
    auto daily = [](char const* uid, std::initializer_list<SyncFieldValue> more) {
        auto record = sync_rec(SYNC_DAILY_LEDGER_REC,
            { { "uid", uid }, { "amount_cents", 10 }, { "happened_on", "2026-02-02" }, { "updated_at", 40 } });
        for (auto const& [key, value] : more)
            record.set(key, value);
        return record;
    };
    Payload pulled;
    pulled.daily_ledger = {
        daily("d1", { { "rev", 2 }, { "kind", " INCOME " } }),
        daily("n1", { { "kind", "refund" }, { "created_at", 0 } }),
        daily("n2", { { "kind", "income2" }, { "created_at", 33 } }),
        daily("n3", { { "kind", "" } }),
        daily("gone", { { "deleted_at", 3 } }),
        daily("no-day", { { "happened_on", "" } }),
    };
    EXPECT_EQ(device.merge(pulled), 4);
    EXPECT_EQ(device.scalar("SELECT rev FROM daily_ledger_entry WHERE uid = 'd1'"), 7);
    EXPECT_EQ(device.text("SELECT kind FROM daily_ledger_entry WHERE uid = 'd1'"), "income");
    EXPECT_EQ(device.scalar("SELECT created_at FROM daily_ledger_entry WHERE uid = 'd1'"), 5);
    EXPECT_EQ(device.text("SELECT kind FROM daily_ledger_entry WHERE uid = 'n1'"), "expense");
    EXPECT_EQ(device.scalar("SELECT created_at FROM daily_ledger_entry WHERE uid = 'n1'"), 40);
    EXPECT_EQ(device.scalar("SELECT created_at FROM daily_ledger_entry WHERE uid = 'n2'"), 33);
    EXPECT_EQ(device.text("SELECT kind FROM daily_ledger_entry WHERE uid = 'n3'"), "expense");
    EXPECT_EQ(device.scalar("SELECT count(*) FROM daily_ledger_entry WHERE uid IN ('gone', 'no-day')"), 0);
}

TEST(SyncReadingRows, BookTextsFitTheBudgetWholeBooksOldestFirst)
{
    struct Case {
        char const* name;
        std::vector<std::int64_t> sizes; // bytes of text per book, oldest first
        std::vector<bool> carried;
    };
    auto const budget = SYNC_BOOK_TEXT_BUDGET;
    Case const cases[] = {
        { "exact fit", { budget }, { true } },
        { "one byte over", { budget + 1 }, { false } },
        { "a later smaller book fits", { budget - 10, 20, 10 }, { true, false, true } },
        { "too big first", { budget + 5, 100 }, { false, true } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice device;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            auto id = fmt::format("b{}", i);
            device.exec("INSERT INTO book (id, title, path, created_at) VALUES (?1, 't', '', ?2)", id,
                static_cast<std::int64_t>(i));
            // Two chapters: a title of 2 bytes counts with its text.
            device.exec("INSERT INTO book_chapter (book_id, idx, title, text) VALUES (?1, 0, 'ab', ''), "
                        "(?1, 1, '', ?2)",
                id, std::string(static_cast<std::size_t>(c.sizes[i] - 2), 'x'));
        }
        auto texts = device.snapshot().book_texts;
        std::vector<bool> carried(c.sizes.size(), false);
        for (auto const& text : texts)
            carried[std::stoul(text.text("id").substr(1))] = true;
        EXPECT_EQ(carried, c.carried);
    }
    SyncDevice device;
    device.exec("INSERT INTO book (id, title, path, created_at, deleted_at) VALUES ('dead', 't', '', 1, 5), "
                "('empty', 't', '', 2, NULL)");
    device.exec("INSERT INTO book_chapter (book_id, idx, title, text) VALUES ('dead', 0, 'a', 'text'), "
                "('empty', 0, 'only a title', '')");
    auto rows = device.snapshot();
    EXPECT_TRUE(rows.book_texts.empty());
    EXPECT_EQ(rows.books.size(), 2u);
}

TEST(SyncReadingRows, BooksWinByRevisionAndTextsAreReplacedOnlyWhenChanged)
{
    SyncDevice device;
    device.exec("INSERT INTO book (id, title, path, created_at, rev, source_path) VALUES "
                "('same', 'local', '/books/a.epub', 1, 3, '/src'), ('older', 'local', '/books/b.epub', 1, 3, '')");
    device.exec("INSERT INTO book_chapter (book_id, idx, title, text, chars) VALUES ('same', 0, 'c', 'old', 3), "
                "('older', 0, 'c', 'kept', 4)");
    Payload pulled;
    pulled.books = {
        sync_rec(SYNC_BOOK_REC, { { "id", "same" }, { "title", "pulled" }, { "rev", 3 } }),
        sync_rec(SYNC_BOOK_REC, { { "id", " older " }, { "title", "pulled" }, { "rev", 5 }, { "chars", 1 } }),
        sync_rec(SYNC_BOOK_REC, { { "id", "new" }, { "title", "n" }, { "rev", 1 }, { "created_at", 9 } }),
        sync_rec(SYNC_BOOK_REC, { { "id", "new-dead" }, { "rev", 1 }, { "deleted_at", 4 } }),
    };
    pulled.book_texts = {
        book_text("same", 3, { chapter(0, "c", "old") }), // equal revision, same chapters: nothing to do
        book_text("older", 4, { chapter(0, "c", "stale") }), // the books merge raised the local rev to 5
        book_text("new", 1, { chapter(0, "序", "三个字"), chapter(1, "", "") }),
        book_text("new-dead", 1, { chapter(0, "a", "b") }),
        book_text("unknown", 1, { chapter(0, "a", "b") }),
        book_text("  ", 1, { chapter(0, "a", "b") }),
    };
    // Three books (older, new, new-dead), then the text of new.
    EXPECT_EQ(device.merge(pulled), 4);
    EXPECT_EQ(device.text("SELECT title FROM book WHERE id = 'same'"), "local");
    EXPECT_EQ(device.text("SELECT title || path FROM book WHERE id = 'older'"), "pulled/books/b.epub");
    EXPECT_EQ(device.text("SELECT path FROM book WHERE id = 'new'"), "");
    EXPECT_EQ(device.scalar("SELECT deleted_at FROM book WHERE id = 'new-dead'"), 4);
    EXPECT_EQ(chapters_of(device, "older"), "0:c:kept:4");
    EXPECT_EQ(chapters_of(device, "new"), "0:序:三个字:3|1:::0");
    EXPECT_EQ(device.scalar("SELECT chars FROM book WHERE id = 'new'"), 3);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM book_chapter WHERE book_id IN ('new-dead', 'unknown')"), 0);

    // The same document again changes nothing; equal revisions with other chapters do replace.
    auto before = sqlite3_total_changes(device.db().raw());
    EXPECT_EQ(device.merge(pulled), 0);
    EXPECT_EQ(sqlite3_total_changes(device.db().raw()), before);
    pulled.book_texts = { book_text("same", 3, { chapter(0, "c", "edited elsewhere") }) };
    EXPECT_EQ(device.merge(pulled), 1);
    EXPECT_EQ(chapters_of(device, "same"), "0:c:edited elsewhere:16");

    // A local book without any text takes the pulled text whatever the revisions.
    device.exec("UPDATE book_chapter SET text = '' WHERE book_id = 'older'");
    pulled.book_texts = { book_text("older", 1, { chapter(0, "c", "refill") }) };
    EXPECT_EQ(device.merge(pulled), 1);
    EXPECT_EQ(chapters_of(device, "older"), "0:c:refill:6");
}

TEST(SyncReadingRows, RepeatedChapterIndexLeavesThePreviousTextWhole)
{
    SyncDevice device;
    device.exec("INSERT INTO book (id, title, path, created_at, rev, chars) VALUES ('b', 't', '', 1, 1, 8)");
    device.exec("INSERT INTO book_chapter (book_id, idx, title, text, chars) VALUES ('b', 0, 'one', 'aaaa', 4), "
                "('b', 1, 'two', 'bbbb', 4)");
    Payload pulled;
    pulled.book_texts
        = { book_text("b", 2, { chapter(0, "x", "new"), chapter(1, "y", "new"), chapter(1, "z", "dup") }) };
    EXPECT_EQ(device.merge(pulled), 0);
    EXPECT_EQ(chapters_of(device, "b"), "0:one:aaaa:4|1:two:bbbb:4");
    EXPECT_EQ(device.scalar("SELECT chars FROM book WHERE id = 'b'"), 8);
    ASSERT_EQ(device.log.size(), 1u);
    EXPECT_NE(device.log[0].find("book_texts"), std::string::npos);

    // A book of 100,000 chapters goes in whole.
    std::vector<SyncRecord> many;
    many.reserve(100'000);
    for (std::int64_t idx = 0; idx < 100'000; ++idx)
        many.push_back(chapter(idx, "", "é"));
    pulled.book_texts = { book_text("b", 2, std::move(many)) };
    EXPECT_EQ(device.merge(pulled), 1);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM book_chapter WHERE book_id = 'b'"), 100'000);
    EXPECT_EQ(device.scalar("SELECT chars FROM book WHERE id = 'b'"), 100'000);
}

TEST(SyncReadingRows, QuotesAndPositionsNeedAKnownBook)
{
    SyncDevice device;
    device.exec("INSERT INTO book (id, title, path, created_at, deleted_at) VALUES ('live', 't', '', 1, NULL), "
                "('trashed', 't', '', 1, 6)");
    device.exec(
        "INSERT INTO quote (id, book_id, text, created_at, rev, color) VALUES ('q', 'live', 'old', 1, 2, 'blue')");
    device.exec("INSERT INTO reading_progress (book_id, chapter, updated_at) VALUES ('live', 1, 50)");
    Payload pulled;
    pulled.quotes = {
        sync_rec(SYNC_QUOTE_REC,
            { { "id", "q" }, { "book_id", "live" }, { "text", "not newer" }, { "rev", 2 }, { "deleted_at", 9 } }),
        sync_rec(SYNC_QUOTE_REC, { { "id", " q2 " }, { "book_id", " trashed" }, { "text", "t" }, { "rev", 1 } }),
        sync_rec(SYNC_QUOTE_REC, { { "id", "q3" }, { "book_id", "unknown" }, { "text", "t" } }),
        sync_rec(SYNC_QUOTE_REC, { { "id", "q4" }, { "book_id", "live" }, { "deleted_at", 3 } }),
    };
    pulled.reading = {
        sync_rec(SYNC_READING_REC, { { "book_id", "live" }, { "chapter", 9 }, { "updated_at", 50 } }),
        sync_rec(SYNC_READING_REC, { { "book_id", "trashed" }, { "percent", 0.5 }, { "updated_at", 1 } }),
        sync_rec(SYNC_READING_REC, { { "book_id", "unknown" }, { "updated_at", 1 } }),
    };
    EXPECT_EQ(device.merge(pulled), 3);
    EXPECT_EQ(device.text("SELECT text || color FROM quote WHERE id = 'q'"), "oldblue");
    EXPECT_EQ(device.text("SELECT book_id FROM quote WHERE id = 'q2'"), "trashed");
    EXPECT_EQ(device.scalar("SELECT deleted_at FROM quote WHERE id = 'q4'"), 3);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM quote WHERE id = 'q3'"), 0);
    EXPECT_EQ(device.scalar("SELECT chapter FROM reading_progress WHERE book_id = 'live'"), 1);
    EXPECT_EQ(device.scalar("SELECT CAST(percent * 10 AS INTEGER) FROM reading_progress WHERE book_id = 'trashed'"), 5);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM reading_progress WHERE book_id = 'unknown'"), 0);
}

TEST(SyncLearnRows, TopicsWinByTimeAloneAndAdoptLiveNames)
{
    SyncDevice device;
    device.exec("INSERT INTO learn_topic (uid, name, created_at, updated_at, rev, deleted_at) VALUES "
                "('t-known', 'Known', 1, 100, 1, NULL), ('t-local', 'Shared', 1, 1, 1, NULL), "
                "('t-dead', 'Buried', 1, 1, 1, 5), ('t-other', 'Other', 1, 1, 1, NULL)");
    auto topic = [](char const* uid, char const* name, std::int64_t updated_at,
                     std::initializer_list<SyncFieldValue> more = {}) {
        auto record
            = sync_rec(SYNC_LEARN_TOPIC_REC, { { "uid", uid }, { "name", name }, { "updated_at", updated_at } });
        for (auto const& [key, value] : more)
            record.set(key, value);
        return record;
    };
    Payload pulled;
    pulled.learn_topics = {
        topic("t-known", "Known renamed", 100, { { "rev", 50 } }), // equal time: rev does not count
        topic(" t-remote ", "Shared", 7, { { "deleted_at", 9 }, { "glyph", "x" } }), // adopts the live local topic
        topic("t-new", "Buried", 3), // only a deleted topic has the name: inserted
        topic("t-blank", "   ", 3), topic("t-known", "Other", 200), // renamed onto a live name: refused alone
        topic("learn:ai", "seeded", 0), // seeded alike on every device with time 0
    };
    EXPECT_EQ(device.merge(pulled), 2);
    EXPECT_EQ(device.text("SELECT name FROM learn_topic WHERE uid = 't-known'"), "Known");
    EXPECT_EQ(device.text("SELECT name || '|' || glyph || '|' || updated_at || '|' || COALESCE(deleted_at, 'live') "
                          "FROM learn_topic WHERE uid = 't-remote'"),
        "Shared|sparkles|1|live");
    EXPECT_EQ(device.scalar("SELECT count(*) FROM learn_topic WHERE uid = 't-local'"), 0);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM learn_topic WHERE name = 'Buried'"), 2);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM learn_topic WHERE uid = 't-blank'"), 0);
    EXPECT_NE(device.text("SELECT name FROM learn_topic WHERE uid = 'learn:ai'"), "seeded");
    ASSERT_EQ(device.log.size(), 1u);

    // The next merge finds the adopted topic by uid and applies the winning rule once.
    pulled.learn_topics = { topic("t-remote", "Shared", 7, { { "deleted_at", 9 } }) };
    EXPECT_EQ(device.merge(pulled), 1);
    EXPECT_EQ(device.scalar("SELECT deleted_at FROM learn_topic WHERE uid = 't-remote'"), 9);
    EXPECT_EQ(device.merge(pulled), 0);
}

TEST(SyncLearnRows, MaterialsAndNotesResolveTheirUids)
{
    SyncDevice device;
    device.exec("INSERT INTO learn_topic (uid, name, created_at, updated_at, deleted_at) VALUES "
                "('topic', 'T', 1, 1, NULL), ('dead-topic', 'D', 1, 1, 3)");
    device.exec("INSERT INTO learn_material (uid, topic_id, title, source, created_at, updated_at) VALUES "
                "('m-local', (SELECT id FROM learn_topic WHERE uid = 'topic'), 'm', '/home/me/video.mp4', 1, 1)");
    auto material = [](char const* uid, char const* topic_uid, std::initializer_list<SyncFieldValue> more) {
        auto record
            = sync_rec(SYNC_LEARN_MATERIAL_REC, { { "uid", uid }, { "topic_uid", topic_uid }, { "updated_at", 5 } });
        for (auto const& [key, value] : more)
            record.set(key, value);
        return record;
    };
    auto note = [](char const* uid, char const* parent_uid, std::initializer_list<SyncFieldValue> more = {}) {
        auto record = sync_rec(SYNC_LEARN_NOTE_REC,
            { { "uid", uid }, { "topic_uid", "topic" }, { "parent_uid", parent_uid }, { "updated_at", 5 } });
        for (auto const& [key, value] : more)
            record.set(key, value);
        return record;
    };
    Payload pulled;
    pulled.learn_materials = {
        material("m1", "topic", { { "kind", " video " }, { "status", "DONE" } }),
        material("m2", "topic", { { "kind", "Video" }, { "status", " doing " } }),
        material("m3", "dead-topic", { { "kind", "" } }),
        material("m4", "nowhere", {}),
        material("m-local", "topic", { { "title", "updated" } }),
    };
    pulled.learn_notes = {
        note("grandchild", "child"), // its parent comes later and is new: waits for a later merge
        note("child", "root", { { "kind", "node" }, { "material_uid", "m1" } }),
        note("root", "", { { "kind", "outline" }, { "material_uid", "unknown" } }),
        note("orphan", "missing"),
        note("no-topic", "", { { "topic_uid", "" } }),
    };
    EXPECT_EQ(device.merge(pulled), 6);
    EXPECT_EQ(device.text("SELECT kind || '|' || status || '|' || source FROM learn_material WHERE uid = 'm1'"),
        "video|new|");
    EXPECT_EQ(device.text("SELECT kind || '|' || status FROM learn_material WHERE uid = 'm2'"), "article|doing");
    EXPECT_EQ(
        device.text("SELECT t.uid FROM learn_material m JOIN learn_topic t ON t.id = m.topic_id WHERE m.uid = 'm3'"),
        "dead-topic");
    EXPECT_EQ(device.scalar("SELECT count(*) FROM learn_material WHERE uid = 'm4'"), 0);
    EXPECT_EQ(device.text("SELECT title || '|' || source FROM learn_material WHERE uid = 'm-local'"),
        "updated|/home/me/video.mp4");
    EXPECT_EQ(device.text("SELECT kind FROM learn_note WHERE uid = 'root'"), "note");
    EXPECT_EQ(device.optional_scalar("SELECT material_id FROM learn_note WHERE uid = 'root'"), std::nullopt);
    EXPECT_EQ(device.text("SELECT p.uid || '|' || m.uid FROM learn_note n JOIN learn_note p ON p.id = n.parent_id "
                          "JOIN learn_material m ON m.id = n.material_id WHERE n.uid = 'child'"),
        "root|m1");
    EXPECT_EQ(device.scalar("SELECT count(*) FROM learn_note WHERE uid IN ('grandchild', 'orphan', 'no-topic')"), 0);

    EXPECT_EQ(device.merge(pulled), 1) << "the grandchild, now that its parent exists";
    EXPECT_EQ(device.text("SELECT p.uid FROM learn_note n JOIN learn_note p ON p.id = n.parent_id "
                          "WHERE n.uid = 'grandchild'"),
        "child");

    auto exported = device.snapshot();
    auto found = std::find_if(exported.learn_notes.begin(), exported.learn_notes.end(),
        [](auto const& row) { return row.text("uid") == "root"; });
    ASSERT_NE(found, exported.learn_notes.end());
    EXPECT_EQ(found->text("material_uid"), "");
    EXPECT_EQ(found->text("parent_uid"), "");
}

// The tree view walks parents until a root: a pulled parent that would close a loop is not taken, whatever else the
// record changes, so two devices that each moved one node under the other never leave a tree without a root.
TEST(SyncLearnRows, NoteParentThatClosesALoopIsNotTaken)
{
    struct Move {
        char const* uid;
        char const* parent_uid;
    };
    struct Case {
        char const* name;
        std::vector<Move> moves;
        // Each note's parent after the merge, as "uid>parent" in uid order ("-" for a root).
        char const* tree;
    };
    // Stored here: a, b under a, c under b, d under a, and e in another topic under d.
    std::vector<Case> const cases {
        { "the root under its child", { { "a", "b" } }, "a>-,b>a,c>b,d>a,e>d" },
        { "the root under its grandchild", { { "a", "c" } }, "a>-,b>a,c>b,d>a,e>d" },
        { "a node under itself", { { "b", "b" } }, "a>-,b>a,c>b,d>a,e>d" },
        { "through another topic", { { "a", "e" } }, "a>-,b>a,c>b,d>a,e>d" },
        { "two moves in one document", { { "b", "d" }, { "d", "b" } }, "a>-,b>d,c>b,d>a,e>d" },
        { "a move that closes nothing", { { "c", "d" } }, "a>-,b>a,c>d,d>a,e>d" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        SyncDevice device;
        device.exec("INSERT INTO learn_topic (uid, name, created_at, updated_at) VALUES ('t', 'T', 1, 1), "
                    "('u', 'U', 1, 1)");
        for (auto const& [uid, parent, topic] : std::vector<std::array<char const*, 3>> {
                 { "a", "", "t" }, { "b", "a", "t" }, { "c", "b", "t" }, { "d", "a", "t" }, { "e", "d", "u" } })
            device.exec(fmt::format("INSERT INTO learn_note (uid, topic_id, kind, parent_id, title, created_at, "
                                    "updated_at) VALUES ('{0}', (SELECT id FROM learn_topic WHERE uid = '{2}'), "
                                    "'node', (SELECT id FROM learn_note WHERE uid = '{1}'), 'old', 1, 1)",
                uid, parent, topic));
        Payload pulled;
        for (auto const& move : test.moves)
            pulled.learn_notes.push_back(sync_rec(SYNC_LEARN_NOTE_REC,
                { { "uid", move.uid }, { "topic_uid", move.uid == std::string_view("e") ? "u" : "t" },
                    { "parent_uid", move.parent_uid }, { "kind", "node" }, { "title", "new" }, { "updated_at", 5 } }));
        EXPECT_EQ(device.merge(pulled), static_cast<std::int64_t>(test.moves.size()));
        EXPECT_EQ(device.text("SELECT group_concat(n.uid || '>' || COALESCE(p.uid, '-'), ',') FROM (SELECT * FROM "
                              "learn_note ORDER BY uid) n LEFT JOIN learn_note p ON p.id = n.parent_id"),
            test.tree);
        for (auto const& move : test.moves)
            EXPECT_EQ(device.text("SELECT title FROM learn_note WHERE uid = ?1", move.uid), "new")
                << "the rest of the record is taken";
    }
}

TEST(SyncLearnRows, LookupByUidTrimsAndFindsDeletedRows)
{
    SyncDevice device;
    device.exec("INSERT INTO learn_topic (uid, name, created_at, updated_at, deleted_at) VALUES ('t', 'T', 1, 1, 8)");
    auto id = device.scalar("SELECT id FROM learn_topic WHERE uid = 't'");
    EXPECT_EQ(sync_lookup_id_by_uid(device.db(), SyncLearnTable::Topic, " t\n").value_or(std::nullopt), id);
    EXPECT_EQ(sync_lookup_id_by_uid(device.db(), SyncLearnTable::Material, "t").value_or(42), std::nullopt);
    EXPECT_EQ(sync_lookup_id_by_uid(device.db(), SyncLearnTable::Note, "  ").value_or(42), std::nullopt);

    EXPECT_FALSE(sync_query_opt_i64(device.db(), "SELECT 1", "x")) << "no parameter";
    EXPECT_FALSE(sync_query_opt_i64(device.db(), "SELECT ?1, ?2", "x")) << "two parameters";
    EXPECT_FALSE(sync_query_opt_i64(device.db(), "SELECT NULL WHERE ?1 = 'x'", "x")) << "not an integer";
    EXPECT_EQ(sync_query_opt_i64(device.db(), "SELECT 5 WHERE ?1 = 'x' UNION ALL SELECT 'text'", "x").value_or(0), 5);
    EXPECT_EQ(sync_query_opt_i64(device.db(), "SELECT 5 WHERE ?1 = 'y'", "x").value_or(0), std::nullopt);
}

TEST(SyncDigestRow, StrictlyNewerDigestWins)
{
    struct Case {
        char const* name;
        std::optional<std::int64_t> local_at;
        SyncRecord pulled;
        bool written;
    };
    auto digest = [](std::int64_t at, char const* payload = "{\"items\":[]}", char const* fingerprint = "fp2") {
        return sync_rec(SYNC_DIGEST_REC,
            { { "fingerprint", fingerprint }, { "lang", "en" }, { "payload", payload }, { "created_at", at } });
    };
    Case const cases[] = {
        { "empty table", std::nullopt, digest(5), true },
        { "same time", 5, digest(5), false },
        { "older", 5, digest(4), false },
        { "newer", 5, digest(6), true },
        { "blank payload", std::nullopt, digest(9, "  "), false },
        { "blank fingerprint", std::nullopt, digest(9, "p", "\t"), false },
        { "no time", 0, sync_rec(SYNC_DIGEST_REC, { { "fingerprint", "f" }, { "payload", "p" } }), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice device;
        if (c.local_at)
            device.exec("INSERT INTO mail_digest (id, fingerprint, lang, payload, created_at) "
                        "VALUES (1, 'fp1', 'zh', 'local', ?1)",
                *c.local_at);
        Payload pulled;
        pulled.digest = c.pulled;
        EXPECT_EQ(device.merge(pulled), c.written ? 1 : 0);
        if (c.written)
            EXPECT_EQ(device.text("SELECT fingerprint || lang || payload || created_at FROM mail_digest WHERE id = 1"),
                fmt::format("fp2en{}{}", c.pulled.text("payload"), c.pulled.integer("created_at")));
        else if (c.local_at)
            EXPECT_EQ(device.text("SELECT payload FROM mail_digest"), "local");
        else
            EXPECT_EQ(device.scalar("SELECT count(*) FROM mail_digest"), 0);
    }
    SyncDevice device;
    EXPECT_FALSE(device.snapshot().digest.has_value());
}
