/*
 * Runs the reading commands through the call and refusal helpers, then checks the rows they leave
 * with direct SQL. The fixture tests cover splitting an imported one-chapter book, moving the
 * saved place along with it, fetching chapter text, saving progress and the life of a quote. They
 * share the sync-dirty flag, which take_sync_dirty reads and clears, so the order of those calls
 * matters. The last two tests need no fixture: one runs the book store functions on a hand-made
 * schema, the other appends to and trims the sync log file.
 */
#include "ShelfFixture.h"

#include "common/SyncDirty.h"
#include "data_scope/DataScope.h"
#include "data_scope/SyncLog.h"
#include "reading/BookStore.h"
#include "storage/Rows.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class Chapters : public ShelfFixture {
protected:
    // One stored chapter claiming `chars` code points, as books imported before chapter splitting were kept.
    void single_chapter_book(std::string const& id, std::string const& text, std::int64_t chars)
    {
        // The claimed count is written after the insert, so it can differ from the real length. A
        // 20,000-character text can claim 80,000 and so qualify for splitting.
        insert_book(id, "", { { "", text } });
        raw().execute("UPDATE book_chapter SET chars = ?2 WHERE book_id = ?1", id, chars);
    }
    void save_place(std::string const& id, std::int64_t chapter, std::int64_t offset)
    {
        // 0.5 and 42 are fixed markers: a split must recalculate the percent but leave updated_at
        // at 42.
        raw().execute("INSERT INTO reading_progress (book_id, chapter, char_off, percent, updated_at) "
                      "VALUES (?1, ?2, ?3, 0.5, 42)",
            id, chapter, offset);
    }
    std::string sync_log() const
    {
        // A log that does not exist yet reads as empty, so before-and-after comparisons work even
        // when nothing was logged.
        auto file = app_data() / SYNC_LOG_FILE_NAME;
        return fs::exists(file) ? read_text(file) : std::string();
    }
    static std::string three_chapters()
    {
        // Without headings the chapters hold 5,000, 5,000 and 10,000 characters, so they start at
        // 0, 5,000 and 10,000 of 20,000. The expected places below rest on these starts.
        return "第1章\n" + std::string(5000, 'a') + "\n第2章\n" + std::string(5000, 'b') + "\n第3章\n"
            + std::string(10000, 'c') + "\n";
    }
};

struct Place {
    std::int64_t chapter;
    std::int64_t offset;
    double percent;
};

} // namespace

TEST_F(Chapters, LongSingleChapterIsSplitOnceAndLogged)
{
    // 80,000 characters in lines: the splitter cuts the run into parts.
    std::string lines;
    for (int at = 0; at < 1000; ++at)
        lines += std::string(79, 'x') + "\n";
    // The same text is stored with claims one apart: 80,000 is split and 79,999 is not, so the
    // claimed count decides. The other two books meet the claim but offer nothing to cut, one
    // having no line breaks and the other no text.
    single_chapter_book("long", lines, 80'000);
    single_chapter_book("short", lines, 79'999);
    single_chapter_book("oneline", std::string(80'000, 'y'), 80'000);
    single_chapter_book("empty", "", 80'000);

    auto split = call("reading_chapters", { { "bookId", "long" } });
    EXPECT_EQ(split.size(), 4u);
    std::int64_t sum = 0;
    for (auto const& entry : split)
        sum += entry["chars"].get<std::int64_t>();
    // The book's total must follow the new chapters. Its rev goes from 1 to 2 and the sync flag is
    // set, so a split counts as a change to be synced.
    EXPECT_EQ(book_int("long", "chars"), sum);
    EXPECT_EQ(book_int("long", "rev"), 2);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_NE(sync_log().find("[reading] 已把整本一章补切成章节树"), std::string::npos);

    auto log_before = sync_log();
    for (auto id : { "short", "oneline", "empty" }) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call("reading_chapters", { { "bookId", id } }).size(), 1u);
        EXPECT_EQ(book_int(id, "rev"), 1);
    }
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_EQ(sync_log(), log_before);
    EXPECT_EQ(call("reading_chapters", { { "bookId", "nobody" } }), Json::array());
}

TEST_F(Chapters, SplitMovesTheSavedPlace)
{
    struct Case {
        std::int64_t chapter;
        std::int64_t offset;
        Place expected;
        std::string text { three_chapters() };
        std::size_t chapters { 3 };
    };
    // Two chapters of 5,000 and 15,000 characters.
    auto const two_chapters = "第1章\n" + std::string(5000, 'a') + "\n第2章\n" + std::string(15000, 'b') + "\n";
    int n = 0;
    // An offset in chapter 0 counts through the whole old text: 12,000 passes two chapters of
    // 5,000 and lands 2,000 into chapter 2, at 12,000 / 20,000 = 0.6. An offset on a border,
    // 5,000, opens the next chapter. At or past the end, the place becomes the start of the last
    // chapter with percent 1.0. A saved chapter index the old book did not have goes to the last
    // character instead: 19,999 / 20,000 = 0.99995.
    for (auto const& c : std::vector<Case> {
             { 0, 12'000, { 2, 2'000, 0.6 } },
             { 0, 5'000, { 1, 0, 0.25 } },
             { 0, 20'000, { 2, 0, 1.0 } },
             { 0, 25'000, { 2, 0, 1.0 } },
             { 3, 9'999'999, { 2, 9'999, 0.99995 } },
             { 3, 20'000, { 1, 14'999, 0.99995 }, two_chapters, 2 },
         }) {
        auto id = "b" + std::to_string(n++);
        SCOPED_TRACE(id);
        single_chapter_book(id, c.text, 80'000);
        save_place(id, c.chapter, c.offset);
        EXPECT_EQ(call("reading_chapters", { { "bookId", id } }).size(), c.chapters);
        // The row callback spells out its return type because TRY leaves early with an error,
        // which a plain tuple could not carry.
        auto [chapter, offset, percent, updated] = *raw().query_row(
            "SELECT chapter, char_off, percent, updated_at FROM reading_progress WHERE book_id = ?1",
            [](Statement& row) -> DbResult<std::tuple<std::int64_t, std::int64_t, double, std::int64_t>> {
                return std::tuple { TRY(row.column_int64(0)), TRY(row.column_int64(1)), TRY(row.column_double(2)),
                    TRY(row.column_int64(3)) };
            },
            id);
        EXPECT_EQ(chapter, c.expected.chapter);
        EXPECT_EQ(offset, c.expected.offset);
        EXPECT_DOUBLE_EQ(percent, c.expected.percent);
        EXPECT_EQ(updated, 42);
    }
    single_chapter_book("noplace", three_chapters(), 80'000);
    call("reading_chapters", { { "bookId", "noplace" } });
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM reading_progress WHERE book_id = 'noplace'"), 0);
}

TEST_F(Chapters, ChapterTextFromTheStoreOrRestoredFromTheFile)
{
    // This file reads as three chapters with 90 characters in total, the first made of b's and the
    // last of d's. The stored rows hold other words, so an answer shows which source it came from.
    write_text(dir / "book.txt", chaptered_text(3));
    insert_book("stored", (dir / "book.txt").string(), { { "一", "stored one" }, { "二", "stored two" } });
    EXPECT_EQ(call("reading_chapter_text", { { "bookId", "stored" }, { "idx", 1 } }), "stored two");
    EXPECT_EQ(call("reading_chapter_text", { { "bookId", "stored" }, { "idx", -1 } }), "stored one");
    EXPECT_EQ(
        call("reading_chapter_text", { { "bookId", "stored" }, { "idx", std::numeric_limits<std::int64_t>::min() } }),
        "stored one");

    // Past the end of a book with text: missing, without reading the file and without touching the rows.
    fs::rename(dir / "book.txt", dir / "moved.txt");
    // A refusal is one string: \x01, the code and its arguments parted by |, \x01 again, then the
    // readable message. The index is echoed as asked. Take care with new codes: a \x escape
    // swallows the hex digits after it, so a code starting with a to f needs a split literal.
    EXPECT_EQ(refusal("reading_chapter_text", { { "bookId", "stored" }, { "idx", 2 } }),
        "\x01reading.chapter_missing|2\x01这一章不存在，书可能已被改动。");
    EXPECT_EQ(refusal("reading_chapter_text",
                  { { "bookId", "stored" }, { "idx", std::numeric_limits<std::int64_t>::max() } }),
        "\x01reading.chapter_missing|9223372036854775807\x01这一章不存在，书可能已被改动。");
    // Restoring from the file would have left three rows here.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_chapter WHERE book_id = 'stored'"), 2);

    // A stored text reads even for a deleted book.
    raw().execute("UPDATE book SET deleted_at = 1 WHERE id = 'stored'");
    EXPECT_EQ(call("reading_chapter_text", { { "bookId", "stored" }, { "idx", 0 } }), "stored one");

    // Empty texts come back from the file, all chapters at once, without a rev change.
    fs::rename(dir / "moved.txt", dir / "book.txt");
    insert_book("empty", (dir / "book.txt").string(), { { "", "" } });
    EXPECT_EQ(call("reading_chapter_text", { { "bookId", "empty" }, { "idx", 2 } }), std::string(30, 'd'));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_chapter WHERE book_id = 'empty' AND text <> ''"), 3);
    EXPECT_EQ(book_int("empty", "chars"), 90);
    EXPECT_EQ(book_int("empty", "rev"), 1);
    EXPECT_FALSE(take_sync_dirty());

    // Below 0 is chapter 0, restored from the file like any other.
    insert_book("minus", (dir / "book.txt").string(), { { "", "" } });
    EXPECT_EQ(call("reading_chapter_text", { { "bookId", "minus" }, { "idx", -1 } }), std::string(30, 'b'));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_chapter WHERE book_id = 'minus' AND text <> ''"), 3);

    insert_book("emptier", (dir / "book.txt").string(), { { "", "" } });
    EXPECT_EQ(refusal("reading_chapter_text", { { "bookId", "emptier" }, { "idx", 5 } }),
        "\x01reading.chapter_missing|5\x01这一章不存在，书可能已被改动。");

    // Deletion matters once the text has to come from the file; the deleted book above still read
    // because its text was stored.
    insert_book("deleted", (dir / "book.txt").string(), { { "", "" } });
    raw().execute("UPDATE book SET deleted_at = 1 WHERE id = 'deleted'");
    EXPECT_EQ(refusal("reading_chapter_text", { { "bookId", "deleted" }, { "idx", 0 } }),
        "\x01reading.book_missing|deleted\x01找不到这本书（可能已被删除）。");

    // A path of blanks counts as no path, which gives a different refusal from a path whose file
    // is missing.
    insert_book("nofile", "  ", { { "", "" } });
    EXPECT_EQ(refusal("reading_chapter_text", { { "bookId", "nofile" }, { "idx", 0 } }),
        "\x01reading.no_text\x01这本书的正文还没有同步到这台设备。");

    insert_book("lost", (dir / "lost.txt").string(), { { "", "" } });
    EXPECT_EQ(error_code(refusal("reading_chapter_text", { { "bookId", "lost" }, { "idx", 0 } })), "reading.not_found");
}

TEST_F(Chapters, ProgressIsClampedAndKeptInOneRow)
{
    struct Case {
        double percent;
        double stored;
    };
    // Percent is clamped to the range 0 to 1, while chapter -5 is stored as given and the book id
    // need not exist.
    for (auto const& c : std::vector<Case> { { 1.7, 1 }, { -0.2, 0 }, { 0.25, 0.25 }, { 1e308, 1 } }) {
        SCOPED_TRACE(c.percent);
        // The clock moves on in each round, so the updated_at check below proves that the one row
        // was overwritten by the last save.
        clock_ms += 1;
        call("reading_progress_save",
            { { "bookId", "any id" }, { "chapter", -5 }, { "charOff", std::numeric_limits<std::int64_t>::max() },
                { "percent", c.percent } });
        EXPECT_TRUE(take_sync_dirty());
        auto stored = *raw().query_row(
            "SELECT percent FROM reading_progress", [](Statement& row) { return row.column_double(0); });
        EXPECT_DOUBLE_EQ(stored, c.stored);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM reading_progress"), 1);
    EXPECT_EQ(scalar("SELECT updated_at FROM reading_progress"), clock_ms);
    EXPECT_EQ(scalar("SELECT chapter FROM reading_progress"), -5);
    EXPECT_NE(
        refusal("reading_progress_save", { { "bookId", "b" }, { "chapter", 1.5 }, { "charOff", 0 }, { "percent", 0 } }),
        "");
}

TEST_F(Chapters, QuoteLifecycle)
{
    insert_book("book", "", { { "", "text" } });
    // The clock is set first because createdAt comes from it. charStart 9 lies after charEnd 3,
    // and the range is stored as sent.
    auto save = [&](std::string const& book, std::string const& color, std::int64_t at) {
        clock_ms = at;
        return call("reading_quote_save",
            { { "bookId", book }, { "chapter", 2 }, { "charStart", 9 }, { "charEnd", 3 }, { "text", "passage" },
                { "note", "" }, { "color", color } })
            .get<std::string>();
    };
    auto first = save("book", "yellow", 100);
    auto second = save("book", "ultraviolet", 200);
    auto orphan = save("no such book", "green", 300);
    EXPECT_EQ(first.size(), 36u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(take_sync_dirty());

    auto all = call("reading_quotes");
    ASSERT_EQ(all.size(), 3u);
    // The list runs from newest to oldest: 300, 200, 100. A quote whose book is unknown is kept,
    // with an empty bookTitle.
    EXPECT_EQ(all[0],
        Json(
            { { "id", orphan }, { "bookId", "no such book" }, { "bookTitle", "" }, { "chapter", 2 }, { "charStart", 9 },
                { "charEnd", 3 }, { "text", "passage" }, { "note", "" }, { "color", "green" }, { "createdAt", 300 } }));
    EXPECT_EQ(all[1]["color"], "ultraviolet");
    EXPECT_EQ(all[2]["bookTitle"], "旧书 book");
    // Null means no filter, as does leaving bookId out, but an empty string is a filter that
    // matches no book here.
    EXPECT_EQ(call("reading_quotes", { { "bookId", nullptr } }).size(), 3u);
    EXPECT_EQ(call("reading_quotes", { { "bookId", "book" } }).size(), 2u);
    EXPECT_EQ(call("reading_quotes", { { "bookId", "" } }), Json::array());

    auto rev = [&](std::string const& id) {
        return *raw().query_row(
            "SELECT rev FROM quote WHERE id = ?1", [](Statement& row) { return row.column_int64(0); }, id);
    };
    // Saving unchanged values still raises rev, from 1 to 2. The next update makes it 3 and the
    // first delete 4.
    EXPECT_EQ(call("reading_quote_update", { { "id", first }, { "note", "" }, { "color", "yellow" } }), Json());
    EXPECT_EQ(rev(first), 2);
    call("reading_quote_update", { { "id", first }, { "note", "想一想" }, { "color", "blue" } });
    EXPECT_EQ(call("reading_quotes", { { "bookId", "book" } })[1]["note"], "想一想");

    // The second delete, at 600, changes nothing: rev stays 4 and deleted_at keeps 500.
    clock_ms = 500;
    call("reading_quote_delete", { { "id", first } });
    clock_ms = 600;
    call("reading_quote_delete", { { "id", first } });
    EXPECT_EQ(rev(first), 4);
    EXPECT_EQ(scalar("SELECT deleted_at FROM quote WHERE id = '" + first + "'"), 500);
    EXPECT_EQ(call("reading_quote_delete", { { "id", "never" } }), Json());
    EXPECT_EQ(call("reading_quotes", { { "bookId", "book" } }).size(), 1u);
    EXPECT_EQ(call("reading_quotes").size(), 2u);

    // Clears the flag left by the writes above; otherwise the last check could not show that a
    // refused update leaves it unset.
    take_sync_dirty();
    for (auto id : { first, std::string("never") }) {
        EXPECT_EQ(refusal("reading_quote_update", { { "id", id }, { "note", "n" }, { "color", "c" } }),
            "\x01reading.quote_missing\x01这条摘录已经不在了。");
    }
    EXPECT_EQ(rev(first), 4);
    EXPECT_FALSE(take_sync_dirty());
}

TEST(BookStore, ReplaceChaptersAndSoftDelete)
{
    TempDir dir;
    DbHandle handle((dir / "q.db").string());
    auto connection = *open_db(handle, OPEN_READ_WRITE, false);
    // The saved place starts at chapter 7, offset 33, which lies beyond the three chapters written
    // next.
    ASSERT_TRUE(connection.execute_batch(
        "CREATE TABLE book (id TEXT PRIMARY KEY, chars INTEGER NOT NULL DEFAULT 0, rev INTEGER NOT NULL DEFAULT 1, "
        "deleted_at INTEGER, path TEXT NOT NULL DEFAULT '', source_path TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE book_chapter (book_id TEXT NOT NULL, idx INTEGER NOT NULL, title TEXT NOT NULL DEFAULT '', "
        "chars INTEGER NOT NULL DEFAULT 0, text TEXT NOT NULL DEFAULT '', PRIMARY KEY (book_id, idx));"
        "CREATE TABLE reading_progress (book_id TEXT PRIMARY KEY, chapter INTEGER NOT NULL DEFAULT 0, "
        "char_off INTEGER NOT NULL DEFAULT 0, percent REAL NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL);"
        "CREATE TABLE quote (id TEXT PRIMARY KEY, book_id TEXT NOT NULL, rev INTEGER NOT NULL DEFAULT 1, "
        "deleted_at INTEGER);"
        "INSERT INTO book (id) VALUES ('b');"
        "INSERT INTO reading_progress VALUES ('b', 7, 33, 0.5, 1);"));

    // The result is the total in code points: 3 + 4 + 0 = 7. The four Chinese characters count as
    // 4, not as their 12 bytes.
    EXPECT_EQ(*replace_book_chapters(connection, "b", { { "a", "abc" }, { "b", "书中自有" }, { "c", "" } }), 7);
    EXPECT_EQ(list_book_chapters(connection, "b")->size(), 3u);
    // Packs two numbers into one: chapter 2 times 1,000 plus offset 33. Chapter 7 was pulled back
    // to the last index and the offset left alone.
    EXPECT_EQ(*connection.query_row("SELECT chapter * 1000 + char_off FROM reading_progress",
                  [](Statement& row) { return row.column_int64(0); }),
        2033);
    EXPECT_EQ(*replace_book_chapters(connection, "b", {}), 0);
    EXPECT_EQ(*connection.query_row(
                  "SELECT chapter FROM reading_progress", [](Statement& row) { return row.column_int64(0); }),
        0);
    // rev is 3 after two replacements starting from 1, and chars is 0, which gives 30.
    EXPECT_EQ(
        *connection.query_row("SELECT rev * 10 + chars FROM book", [](Statement& row) { return row.column_int64(0); }),
        30);

    ASSERT_TRUE(connection.execute("INSERT INTO quote (id, book_id) VALUES ('q', 'b')"));
    // Deleting a book takes its quotes along: deleted_at 5 and rev 2 read as 52 below. The second
    // call returns false, and its time 6 leaves no trace in the quote.
    EXPECT_EQ(*soft_delete_book(connection, "b", 5), true);
    // The star unwraps the query's result; what must be empty is the optional inside. A deleted
    // book is absent, not an error.
    EXPECT_FALSE(*load_live_book_paths(connection, "b"));
    EXPECT_EQ(*soft_delete_book(connection, "b", 6), false);
    EXPECT_EQ(*connection.query_row(
                  "SELECT deleted_at * 10 + rev FROM quote", [](Statement& row) { return row.column_int64(0); }),
        52);

    // The row reader refuses a NULL text instead of yielding a row.
    auto statement = *connection.prepare("SELECT 1, NULL, 2");
    EXPECT_FALSE(collect_id_text_count_rows(statement));
}

TEST(SyncLog, AppendsAndCutsAnOvergrownLogToItsTail)
{
    ScopedHome home;
    auto const& paths = Platform::default_path_resolver();
    auto file = *resolve_app_data_dir(paths) / SYNC_LOG_FILE_NAME;
    mail_sync_log_append(paths, "first");
    EXPECT_TRUE(read_text(file).ends_with("] first\n"));
    // Masking with perms::all drops the set-id and sticky bits, so the comparison is with 0700 for
    // the folder and 0600 for the file.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A multi-byte character cut in half becomes replacement characters, never broken UTF-8.
    std::string big = "\xE4\xB9\xA6" + std::string(SYNC_LOG_CUT_BYTES, 'z');
    // Inserting three bytes at size - KEEP + 1 makes the last KEEP bytes begin two bytes into the
    // new character. Its one leftover byte must turn into a single U+FFFD before the first z.
    big.insert(big.size() - SYNC_LOG_KEEP_BYTES + 1, "\xE4\xB9\xA6");
    write_text(file, big);
    mail_sync_log_append(paths, "after cut");
    auto text = read_text(file);
    EXPECT_TRUE(text.starts_with("\xEF\xBF\xBDz")) << text.substr(0, 8);
    EXPECT_TRUE(text.ends_with("] after cut\n"));
    // The 100 spare bytes leave room for the replacement character and for the appended line with
    // its bracketed prefix.
    EXPECT_LT(text.size(), SYNC_LOG_KEEP_BYTES + 100);
}
