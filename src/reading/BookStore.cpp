/*
 * Keeps the shelf's rows in the database: books, their chapters with text, and the saved reading
 * places, plus the marking of a deleted book's quotes. Chapters come in already parsed; their code
 * points are counted here and written both per chapter and as the book's total, in the same
 * transaction, so the two agree. The functions share no state but the connection handed to them.
 * Deletion is a mark in deleted_at, so lookups of live books filter on it, while several updates
 * go by id alone and leave that check to the caller. The shelf and a chapter's text can each be
 * read in two ways: as plain values, or written as JSON straight from the statement's row.
 */
#include "reading/BookStore.h"

#include "common/Error.h"
#include "common/Unicode.h"
#include "common/Uuid.h"
#include "lib/Answer.h"
#include "storage/Rows.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

// list_shelf_json writes these same keys in the same order by hand, without passing through this
// function. A key added or renamed here has to change there too, or the two forms of the shelf
// drift apart.
void to_json(Json& json, ShelfBook const& book)
{
    json = Json::object();
    json["id"] = book.id;
    json["title"] = book.title;
    json["author"] = book.author;
    json["format"] = book.format;
    json["chars"] = book.chars;
    json["createdAt"] = book.created_at;
    json["chapter"] = book.chapter;
    json["charOff"] = book.char_off;
    json["percent"] = book.percent;
    json["skinPath"] = book.skin_path;
}

void to_json(Json& json, ChapterEntry const& entry)
{
    json = Json::object();
    json["idx"] = entry.idx;
    json["title"] = entry.title;
    json["chars"] = entry.chars;
}

void to_json(Json& json, ImportResult const& result)
{
    json = Json::object();
    json["id"] = result.id;
    json["title"] = result.title;
    json["chapters"] = result.chapters;
    json["chars"] = result.chars;
}

// Lengths are counted in code points, not bytes: "书a" takes four bytes in UTF-8 but counts as 2.
// The saved char_off uses the same unit, which is what lets remap_reading_position subtract one
// from the other.
static std::int64_t text_chars(std::string_view text)
{
    return static_cast<std::int64_t>(scalar_count(text));
}

std::int64_t chapters_total_chars(std::vector<ParsedChapter> const& chapters)
{
    std::int64_t total = 0;
    for (auto const& chapter : chapters)
        total += text_chars(chapter.text);
    return total;
}

std::string book_missing_error(std::string_view book_id)
{
    return ui_error_string("reading.book_missing", { book_id }, "找不到这本书（可能已被删除）。");
}

// The system's text is handed over twice: as the argument that goes with the error code, and
// inside the ready-made phrase.
std::string shelf_copy_error(std::string_view system_error)
{
    return ui_error_string("reading.copy", { system_error }, fmt::format("把书复制到书架目录失败：{}", system_error));
}

DbResult<std::optional<BookPaths>> load_live_book_paths(Connection const& connection, std::string_view book_id)
{
    return connection.query_optional(
        "SELECT path, source_path FROM book WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& row) -> DbResult<BookPaths> {
            auto path = TRY(row.column_text(0));
            auto source_path = TRY(row.column_text(1));
            return BookPaths { std::move(path), std::move(source_path) };
        },
        book_id);
}

DbResult<std::vector<ChapterEntry>> list_book_chapters(Connection const& connection, std::string_view book_id)
{
    // The order by idx is the reading order. Deletion is not looked at, and an id without chapter
    // rows gives an empty list rather than an error.
    auto statement
        = TRY(connection.prepare("SELECT idx, title, chars FROM book_chapter WHERE book_id = ?1 ORDER BY idx"));
    TRY(statement.bind(1, book_id));
    auto rows = TRY(collect_id_text_count_rows(statement));
    std::vector<ChapterEntry> entries;
    entries.reserve(rows.size());
    // The binding is a non-const reference so that each title can be moved out of its row instead
    // of copied.
    for (auto& [idx, title, chars] : rows)
        entries.push_back({ idx, std::move(title), chars });
    return entries;
}

DbResult<void> insert_chapter_rows(
    Connection const& connection, std::string_view book_id, std::vector<ParsedChapter> const& chapters)
{
    auto statement = TRY(
        connection.prepare("INSERT INTO book_chapter (book_id, idx, title, chars, text) VALUES (?1, ?2, ?3, ?4, ?5)"));
    // Numbers run from 0 without gaps, so a chapter's idx equals its position in the parsed list.
    // remap_reading_position relies on that, and list_shelf_json looks for the first chapter under
    // idx 0.
    std::int64_t idx = 0;
    for (auto const& chapter : chapters) {
        // One statement serves all chapters. SQLite refuses new bindings on a statement that has
        // been stepped and not reset, so the reset must come before the bind; on the first round
        // it has nothing to undo.
        TRY(statement.reset());
        TRY(statement.bind_all(book_id, idx, chapter.title, text_chars(chapter.text), chapter.text));
        // Stepping is what runs the insert. It yields no rows, so the loop has no body and ends at
        // the first false.
        while (TRY(statement.step())) { }
        ++idx;
    }
    return {};
}

DbResult<std::int64_t> replace_book_chapters(
    Connection const& connection, std::string_view book_id, std::vector<ParsedChapter> const& chapters)
{
    auto total = chapters_total_chars(chapters);
    // The size is made signed before 1 is taken off, since an unsigned 0 would wrap around. Five
    // chapters give 4; no chapters give -1, which is raised to 0.
    auto last = std::max<std::int64_t>(static_cast<std::int64_t>(chapters.size()) - 1, 0);
    auto transaction = TRY(Transaction::begin(connection));
    // The old rows have to go first: the new chapters are numbered from 0 again and would collide
    // with them on the key of book and idx.
    TRY(connection.execute("DELETE FROM book_chapter WHERE book_id = ?1", book_id));
    TRY(insert_chapter_rows(connection, book_id, chapters));
    TRY(connection.execute("UPDATE book SET chars = ?2, rev = rev + 1 WHERE id = ?1", book_id, total));
    // With five new chapters, a saved chapter 7 becomes 4 and a saved 2 stays. Only the index is
    // adjusted; char_off and percent keep their old values, and a caller that needs them moved, as
    // resplit_single_chapter does, writes them afterwards.
    TRY(connection.execute("UPDATE reading_progress SET chapter = MIN(chapter, ?2) WHERE book_id = ?1", book_id, last));
    TRY(transaction.commit());
    return total;
}

DbResult<void> store_parsed_chapters(
    Connection const& connection, std::string_view book_id, std::vector<ParsedChapter> const& chapters)
{
    auto transaction = TRY(Transaction::begin(connection));
    TRY(connection.execute(
        "UPDATE book SET chars = ?2 WHERE id = ?1 AND deleted_at IS NULL", book_id, chapters_total_chars(chapters)));
    TRY(connection.execute("DELETE FROM book_chapter WHERE book_id = ?1", book_id));
    TRY(insert_chapter_rows(connection, book_id, chapters));
    return transaction.commit();
}

DbResult<std::string> insert_book_with_chapters(
    Connection const& connection, NewBook const& book, std::vector<ParsedChapter> const& chapters, std::int64_t now)
{
    auto total = chapters_total_chars(chapters);
    auto transaction = TRY(Transaction::begin(connection));
    auto id = uuid_v4();
    // The book's row goes in before its chapters, under an id made here. Columns not named, such
    // as rev and skin_path, take the table's defaults.
    TRY(connection.execute("INSERT INTO book (id, title, author, format, path, source_path, digest, chars, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        id, book.title, book.author, book.format, book.path, book.source_path, book.digest, total, now));
    TRY(insert_chapter_rows(connection, id, chapters));
    TRY(transaction.commit());
    return id;
}

DbResult<int> update_book_paths(
    Connection const& connection, std::string_view book_id, std::string_view path, std::string_view source_path)
{
    // Answers the number of rows changed, so an unknown id gives 0 and no error. The row is found
    // by id alone, so a caller that means live books only must check that first.
    return connection.execute(
        "UPDATE book SET path = ?2, source_path = ?3, rev = rev + 1 WHERE id = ?1", book_id, path, source_path);
}

DbResult<int> set_book_skin(Connection const& connection, std::string_view book_id, std::string_view value)
{
    return connection.execute("UPDATE book SET skin_path = ?2, rev = rev + 1 WHERE id = ?1", book_id, value);
}

DbResult<int> update_book_title_and_path(
    Connection const& connection, std::string_view book_id, std::string_view title, std::string_view path)
{
    return connection.execute(
        "UPDATE book SET title = ?2, path = ?3, rev = rev + 1 WHERE id = ?1", book_id, title, path);
}

DbResult<int> update_book_title(Connection const& connection, std::string_view book_id, std::string_view title)
{
    return connection.execute("UPDATE book SET title = ?2, rev = rev + 1 WHERE id = ?1", book_id, title);
}

DbResult<bool> soft_delete_book(Connection const& connection, std::string_view book_id, std::int64_t now)
{
    auto transaction = TRY(Transaction::begin(connection));
    // The condition on deleted_at makes a second deletion change nothing: it answers false and the
    // time of the first one stays.
    auto changed = TRY(connection.execute(
        "UPDATE book SET deleted_at = ?2, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL", book_id, now));
    if (changed == 0)
        return false;
    // Quotes deleted earlier are passed over and keep their own time. The quotes marked here carry
    // the same `now` as the book.
    TRY(connection.execute(
        "UPDATE quote SET deleted_at = ?2, rev = rev + 1 WHERE book_id = ?1 AND deleted_at IS NULL", book_id, now));
    // The saved place is removed outright rather than marked. The chapter rows are left where they
    // are.
    TRY(connection.execute("DELETE FROM reading_progress WHERE book_id = ?1", book_id));
    TRY(transaction.commit());
    return true;
}

DbResult<std::optional<ImportResult>> find_live_book_by_digest(Connection const& connection, std::string_view digest)
{
    return connection.query_optional(
        "SELECT b.id, b.title, b.chars, (SELECT COUNT(*) FROM book_chapter c WHERE c.book_id = b.id) FROM book b "
        "WHERE b.digest = ?1 AND b.deleted_at IS NULL",
        [](Statement& row) -> DbResult<ImportResult> {
            ImportResult found;
            found.id = TRY(row.column_text(0));
            found.title = TRY(row.column_text(1));
            found.chars = TRY(row.column_int64(2));
            // A live book may have no chapter rows yet, for instance while its text still waits to
            // be restored. It is reported as one chapter: a count of 0 becomes 1, and 12 stays 12.
            found.chapters = std::max<std::int64_t>(TRY(row.column_int64(3)), 1);
            return found;
        },
        digest);
}

DbResult<bool> relocate_book(Connection const& connection, std::string_view book_id, NewBook const& file,
    std::vector<ParsedChapter> const& chapters)
{
    auto last = std::max<std::int64_t>(static_cast<std::int64_t>(chapters.size()) - 1, 0);
    auto transaction = TRY(Transaction::begin(connection));
    // The title and author in `file` are not read, so the book keeps the ones it has, including a
    // name the user gave it.
    auto changed = TRY(connection.execute("UPDATE book SET format = ?2, path = ?3, source_path = ?4, digest = ?5, "
                                          "chars = ?6, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL",
        book_id, file.format, file.path, file.source_path, file.digest, chapters_total_chars(chapters)));
    // Leaving here keeps the chapters of a deleted or unknown book untouched, because the
    // statements below go by id alone.
    if (changed == 0)
        return false;
    TRY(connection.execute("DELETE FROM book_chapter WHERE book_id = ?1", book_id));
    TRY(insert_chapter_rows(connection, book_id, chapters));
    TRY(connection.execute("UPDATE reading_progress SET chapter = MIN(chapter, ?2) WHERE book_id = ?1", book_id, last));
    TRY(transaction.commit());
    return true;
}

DbResult<void> update_parsed_title_and_author(
    Connection const& connection, std::string_view book_id, std::string_view title, std::string_view author)
{
    // Each field is decided by itself: a parse that found a title but no author replaces the title
    // and keeps the stored author. The rev goes up even when both are empty, since the row still
    // matches.
    TRY(connection.execute("UPDATE book SET title = CASE WHEN ?2 <> '' THEN ?2 ELSE title END, "
                           "author = CASE WHEN ?3 <> '' THEN ?3 ELSE author END, rev = rev + 1 WHERE id = ?1",
        book_id, title, author));
    return {};
}

DbResult<std::optional<std::string>> load_live_book_title(Connection const& connection, std::string_view book_id)
{
    return connection.query_optional(
        "SELECT title FROM book WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& row) { return row.column_text(0); }, book_id);
}

DbResult<std::optional<std::string>> load_live_book_path(Connection const& connection, std::string_view book_id)
{
    return connection.query_optional(
        "SELECT path FROM book WHERE id = ?1 AND deleted_at IS NULL", [](Statement& row) { return row.column_text(0); },
        book_id);
}

DbResult<std::string> load_book_digest(Connection const& connection, std::string_view book_id)
{
    // Unlike the lookups of live books, this one also finds a deleted book, and a missing row is
    // an error because the result has no way to say "nothing".
    return connection.query_row(
        "SELECT digest FROM book WHERE id = ?1", [](Statement& row) { return row.column_text(0); }, book_id);
}

DbResult<bool> book_has_chapter_text(Connection const& connection, std::string_view book_id)
{
    // COALESCE makes a NULL text count as an empty one. Without it the comparison would be NULL,
    // which drops the row as well but leaves that rule unsaid.
    auto count = TRY(connection.query_row(
        "SELECT COUNT(*) FROM book_chapter WHERE book_id = ?1 AND COALESCE(text, '') <> ''",
        [](Statement& row) { return row.column_int64(0); }, book_id));
    return count > 0;
}

DbResult<bool> book_path_used_by_other_live_book(
    Connection const& connection, std::string_view book_id, std::string_view path)
{
    // The parameters are numbered, so they are bound as book_id, then path, although ?2 comes
    // first in the SQL. The book itself is excluded; otherwise its own row would make every path
    // look shared.
    auto count = TRY(connection.query_row(
        "SELECT COUNT(*) FROM book WHERE path = ?2 AND id <> ?1 AND deleted_at IS NULL",
        [](Statement& row) { return row.column_int64(0); }, book_id, path));
    return count > 0;
}

DbResult<std::vector<std::pair<std::string, std::string>>> books_needing_text(Connection const& connection)
{
    // Whether a book has text is asked of its chapters one by one, first chapter first, from their sizes: a text
    // with bytes is text, whatever else is asked of SQL for that row alone (an empty text costs nothing to read).
    // Comparing every first chapter with '' read them whole, tens of kilobytes a book, and a book whose file is
    // not on this device brings this search on every listing. All three statements read one snapshot: the books'
    // statement stays open throughout.
    auto books = TRY(connection.prepare(
        "SELECT b.id, b.path FROM book b WHERE b.deleted_at IS NULL AND COALESCE(b.path, '') <> ''"));
    // Only row ids are fetched here, so walking a book's chapters does not load their texts.
    auto chapters = TRY(connection.prepare("SELECT rowid FROM book_chapter WHERE book_id = ?1 ORDER BY idx"));
    auto has_text = TRY(connection.prepare("SELECT COALESCE(text, '') <> '' FROM book_chapter WHERE rowid = ?1"));
    ValueSizeReader sizes(connection, "book_chapter", "text");
    auto chapter_has_text = [&](std::int64_t rowid) -> DbResult<bool> {
        // A size above zero settles the question without reading the text. A size of zero or one
        // that cannot be read decides nothing yet, and the SQL comparison below gives the exact
        // answer for that row.
        if (sizes.size_at(rowid).value_or(0) > 0)
            return true;
        TRY(has_text.reset());
        TRY(has_text.bind(1, rowid));
        return TRY(has_text.step()) && TRY(has_text.column_int64(0)) != 0;
    };
    std::vector<std::pair<std::string, std::string>> needing;
    while (TRY(books.step())) {
        // The id is a view into the current row of `books`, so it is good only until that
        // statement steps again. It is copied into a string when the book is added to the list.
        auto id = TRY(books.column_text_view(0));
        TRY(chapters.reset());
        TRY(chapters.bind(1, id));
        bool found = false;
        // The search stops at the first chapter with text. If chapters 0 and 1 are empty and 2 is
        // not, three rows are looked at; a book without chapter rows leaves `found` false and is
        // listed.
        while (!found && TRY(chapters.step()))
            found = TRY(chapter_has_text(TRY(chapters.column_int64(0))));
        if (!found)
            needing.emplace_back(std::string(id), TRY(books.column_text(1)));
    }
    return needing;
}

// The shelf's columns, in ShelfBook's order, and its rows: every live book, last read (or imported) first.
static constexpr std::string_view SHELF_COLUMNS
    = "SELECT b.id, b.title, b.author, b.format, b.chars, b.created_at, COALESCE(p.chapter, 0), "
      "COALESCE(p.char_off, 0), COALESCE(p.percent, 0.0), COALESCE(b.skin_path, '')";
// The left join keeps books that were never opened; their missing place is turned into zeros by
// the COALESCE calls in the columns. The query is cut into three pieces so that list_shelf_json
// can put extra columns before this one and a further join after it.
static constexpr std::string_view SHELF_FROM = " FROM book b LEFT JOIN reading_progress p ON p.book_id = b.id";
static constexpr std::string_view SHELF_ORDER
    = " WHERE b.deleted_at IS NULL ORDER BY COALESCE(p.updated_at, b.created_at) DESC";

DbResult<std::vector<ShelfBook>> list_shelf(Connection const& connection)
{
    // The column numbers below follow SHELF_COLUMNS. Inserting a column in the middle shifts them
    // here and in list_shelf_json, which also expects its own two right after, as 10 and 11.
    auto statement = TRY(connection.prepare(fmt::format("{}{}{}", SHELF_COLUMNS, SHELF_FROM, SHELF_ORDER)));
    std::vector<ShelfBook> books;
    while (TRY(statement.step())) {
        ShelfBook book;
        book.id = TRY(statement.column_text(0));
        book.title = TRY(statement.column_text(1));
        book.author = TRY(statement.column_text(2));
        book.format = TRY(statement.column_text(3));
        book.chars = TRY(statement.column_int64(4));
        book.created_at = TRY(statement.column_int64(5));
        book.chapter = TRY(statement.column_int64(6));
        book.char_off = TRY(statement.column_int64(7));
        book.percent = TRY(statement.column_double(8));
        book.skin_path = TRY(statement.column_text(9));
        books.push_back(std::move(book));
    }
    return books;
}

ErrorOr<void> append_json_text(std::string& out, std::string_view text)
{
    if (auto written = append_json_string(out, text); !written)
        return std::unexpected(Error::message(answer_serialize_error(written.error())));
    return {};
}

ErrorOr<ShelfAnswer> list_shelf_json(Connection const& connection)
{
    // The first chapter's text is the refill hint: a book with text there has text, and rarely is it otherwise.
    // A join rather than a subquery per row: (book_id, idx) is the chapter's key, so it adds no row, and the
    // books are read in the same order. The join reads the key's index only; whether the text is empty is read
    // from the row's header, since a first chapter of tens of kilobytes would otherwise be read whole for every
    // book on every listing.
    auto statement = TRY(connection.prepare(fmt::format("{}, COALESCE(b.path, '') <> '', c.rowid{}"
                                                        " LEFT JOIN book_chapter c ON c.book_id = b.id AND c.idx = 0{}",
        SHELF_COLUMNS, SHELF_FROM, SHELF_ORDER)));
    ValueSizeReader text_sizes(connection, "book_chapter", "text");
    ShelfAnswer shelf;
    auto& out = shelf.json.text;
    out.push_back('[');
    // Every text is read in place and written at once: no row is held as a record on the way.
    auto text = [&](std::string_view key, int column) -> ErrorOr<void> {
        out += key;
        return append_json_text(out, TRY(statement.column_text_view(column)));
    };
    auto integer = [&](std::string_view key, int column) -> ErrorOr<void> {
        out += key;
        append_json_number(out, TRY(statement.column_int64(column)));
        return {};
    };
    while (TRY(statement.step())) {
        // Only the opening bracket has been written when the first book arrives, so the size is 1
        // and no comma goes out. Each later book is preceded by one.
        if (out.size() > 1)
            out.push_back(',');
        // The key strings carry their own punctuation: this one opens the object and the following
        // ones begin with the separating comma. Moving a field therefore means moving its
        // punctuation too.
        TRY(text("{\"id\":", 0));
        TRY(text(",\"title\":", 1));
        TRY(text(",\"author\":", 2));
        TRY(text(",\"format\":", 3));
        TRY(integer(",\"chars\":", 4));
        TRY(integer(",\"createdAt\":", 5));
        TRY(integer(",\"chapter\":", 6));
        TRY(integer(",\"charOff\":", 7));
        out += ",\"percent\":";
        append_json_number(out, TRY(statement.column_double(8)));
        TRY(text(",\"skinPath\":", 9));
        out.push_back('}');
        // One book is enough: the refill pass then finds the books exactly. A size that cannot be read counts as
        // empty, as does a value of zero bytes stored as bytes rather than text: a false alarm costs only the exact
        // search.
        if (!shelf.may_need_text && TRY(statement.column_int64(10)) != 0) {
            // Column 10 has told that the book names a file; without one books_needing_text would
            // not list it. Column 11 is NULL when the join found no chapter 0, which counts as
            // missing text.
            auto first_chapter = TRY(statement.column_optional_int64(11));
            if (!first_chapter || text_sizes.size_at(*first_chapter).value_or(0) == 0)
                shelf.may_need_text = true;
        }
    }
    out.push_back(']');
    return shelf;
}

DbResult<std::optional<std::string>> load_chapter_text(
    Connection const& connection, std::string_view book_id, std::int64_t idx)
{
    // A missing row gives nothing, while a stored empty text gives an empty string. chapter_text
    // treats the two differently, so they must not be merged here.
    return connection.query_optional(
        "SELECT text FROM book_chapter WHERE book_id = ?1 AND idx = ?2",
        [](Statement& row) { return row.column_text(0); }, book_id, idx);
}

ErrorOr<std::optional<JsonText>> load_stored_chapter_json(
    Connection const& connection, std::string_view book_id, std::int64_t idx)
{
    auto statement = TRY(connection.prepare("SELECT text FROM book_chapter WHERE book_id = ?1 AND idx = ?2"));
    TRY(statement.bind_all(book_id, idx));
    if (!TRY(statement.step()))
        return std::nullopt;
    auto text = TRY(statement.column_text_view(0));
    // Here a missing row and an empty text are answered alike: both send chapter_text_answer on to
    // chapter_text, which tells them apart.
    if (text.empty())
        return std::nullopt;
    JsonText json;
    TRY(append_json_text(json.text, text));
    return json;
}

DbResult<ReadingPlace> load_reading_position(Connection const& connection, std::string_view book_id)
{
    // A book that was never opened has no row, which comes back as an error and not as a place of
    // zeros. resplit_single_chapter takes it to mean that there is no place to move.
    return connection.query_row(
        "SELECT chapter, char_off FROM reading_progress WHERE book_id = ?1",
        [](Statement& row) -> DbResult<ReadingPlace> {
            return ReadingPlace { TRY(row.column_int64(0)), TRY(row.column_int64(1)) };
        },
        book_id);
}

DbResult<void> save_reading_position(Connection const& connection, std::string_view book_id, std::int64_t chapter,
    std::int64_t char_off, double percent, std::int64_t now)
{
    // Each book has at most one place: the first save inserts it and later ones overwrite it
    // through the conflict on book_id. The values are stored as given, and updated_at is what
    // moves the book up the shelf.
    TRY(connection.execute("INSERT INTO reading_progress (book_id, chapter, char_off, percent, updated_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(book_id) DO UPDATE SET "
                           "chapter = excluded.chapter, char_off = excluded.char_off, percent = excluded.percent, "
                           "updated_at = excluded.updated_at",
        book_id, chapter, char_off, percent, now));
    return {};
}

std::int64_t chars_before_chapter(std::vector<ParsedChapter> const& chapters, std::int64_t index)
{
    std::int64_t before = 0;
    // For lengths 10, 20 and 30, index 2 gives 30 and index 9 gives 60. An index of 0 or below
    // gives 0, as the loop does not start.
    for (std::int64_t at = 0; at < index && at < static_cast<std::int64_t>(chapters.size()); ++at)
        before += text_chars(chapters[static_cast<std::size_t>(at)].text);
    return before;
}

RemappedPlace remap_reading_position(ReadingPlace place, std::vector<ParsedChapter> const& chapters, std::int64_t total)
{
    // Take new chapters of 100, 50 and 200 code points, 350 in total, and a place at chapter 0,
    // offset 120. Chapter 0 ends at 100, which is not past 120; chapter 1 ends at 150, which is.
    // The place becomes chapter 1, offset 20, with 100 before it, so percent is 120 / 350, about
    // 0.34.
    RemappedPlace moved;
    auto last = std::max<std::int64_t>(static_cast<std::int64_t>(chapters.size()) - 1, 0);
    std::int64_t before = 0;
    if (place.chapter <= 0) {
        // The whole book was one chapter, so the offset counts from the start of the text. A negative offset
        // (only a damaged row has one) means the start.
        auto offset = std::max<std::int64_t>(place.char_off, 0);
        bool found = false;
        std::int64_t running = 0;
        for (std::size_t at = 0; at < chapters.size(); ++at) {
            auto end = running + text_chars(chapters[at].text);
            // The comparison is strict: offset 100 in that example is the start of chapter 1, not
            // the end of chapter 0. It also passes over empty chapters, whose end equals their
            // start.
            if (end > offset) {
                moved.chapter = static_cast<std::int64_t>(at);
                moved.char_off = offset - running;
                before = running;
                found = true;
                break;
            }
            running = end;
        }
        // An offset at or past the end, 350 or more in the example, goes to the start of the last
        // chapter. With `before` set to the total, percent comes out as 1.
        if (!found) {
            moved.chapter = last;
            moved.char_off = 0;
            before = total;
        }
    } else {
        // A place beyond chapter 0 already names a chapter, so it is only brought into range.
        // Chapter 5, offset 500 becomes chapter 2, offset 199 in the example, with 150 before it
        // and a percent of 349 / 350.
        moved.chapter = std::min(place.chapter, last);
        auto length = chapters.empty() ? 0 : text_chars(chapters[static_cast<std::size_t>(moved.chapter)].text);
        // The last valid offset is one less than the length. The inner maximum keeps the upper
        // bound from falling to -1 for an empty chapter, since clamp needs its bounds in order.
        moved.char_off = std::clamp<std::int64_t>(place.char_off, 0, std::max<std::int64_t>(length - 1, 0));
        before = chars_before_chapter(chapters, moved.chapter);
    }
    // Without any text the total is 0, and the percent is set to 0 instead of dividing by it.
    double percent = total > 0
        ? (static_cast<double>(before) + static_cast<double>(moved.char_off)) / static_cast<double>(total)
        : 0.0;
    moved.percent = std::clamp(percent, 0.0, 1.0);
    return moved;
}

ErrorOr<std::string> chapter_text_or_missing(std::optional<std::string> text, std::int64_t idx)
{
    if (text)
        return std::move(*text);
    // The error names the index the caller passed in, which chapter_text hands over as it was
    // requested, before raising a negative one to 0.
    auto shown = std::to_string(idx);
    return std::unexpected(
        Error::message(ui_error_string("reading.chapter_missing", { shown }, "这一章不存在，书可能已被改动。")));
}

} // namespace Quill
