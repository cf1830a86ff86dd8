#include "common/Unicode.h"
#include "sync/SyncMerge.h"

namespace Quill {

namespace {

constexpr char const* BOOK_REV_SQL = "SELECT rev FROM book WHERE id = ?1";

DbResult<std::int64_t> sync_merge_books(SyncMerge& merge, std::vector<SyncRecord> const& books)
{
    auto const& connection = merge.connection();
    auto find = TRY(connection.prepare(BOOK_REV_SQL));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE book SET title = ?2, author = ?3, format = ?4, chars = ?5, rev = ?6, deleted_at = ?7 WHERE id = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO book (id, title, author, format, path, chars, created_at, rev, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, ?7, ?8)"));
    std::int64_t written = 0;
    for (auto const& book : books) {
        auto id = trim_white_space(book.text("id"));
        if (id.empty())
            continue;
        written += TRY(merge.apply("books", id, [&]() -> DbResult<std::int64_t> {
            auto local_rev = TRY(sync_query_opt_i64(find, id));
            if (local_rev) {
                if (book.integer("rev") <= *local_rev)
                    return 0;
                TRY(merge.write(update, id, book.text("title"), book.text("author"), book.text("format"),
                    book.integer("chars"), book.integer("rev"), sync_deleted_at(book)));
                return 1;
            }
            TRY(merge.write(insert, id, book.text("title"), book.text("author"), book.text("format"),
                book.integer("chars"), book.integer("created_at"), book.integer("rev"), sync_deleted_at(book)));
            return 1;
        }));
    }
    return written;
}

struct StoredChapter {
    std::int64_t idx;
    std::string title;
    std::string text;
};

bool has_text(std::vector<SyncRecord> const& chapters)
{
    return std::any_of(
        chapters.begin(), chapters.end(), [](auto const& chapter) { return !chapter.text("text").empty(); });
}

// A book's chapters are rewritten when this device has none of its text, when the pulled revision is newer, or when
// at the same revision the chapters differ; an unchanged book is neither rewritten nor counted.
DbResult<std::int64_t> sync_merge_book_texts(SyncMerge& merge, std::vector<SyncRecord> const& texts)
{
    auto const& connection = merge.connection();
    auto find = TRY(SyncStatement::prepare(connection, "SELECT rev, deleted_at FROM book WHERE id = ?1"));
    auto count = TRY(
        SyncStatement::prepare(connection, "SELECT COUNT(*) FROM book_chapter WHERE book_id = ?1 AND text <> ''"));
    auto stored = TRY(SyncStatement::prepare(
        connection, "SELECT idx, title, text FROM book_chapter WHERE book_id = ?1 ORDER BY idx"));
    auto remove = TRY(SyncStatement::prepare(connection, "DELETE FROM book_chapter WHERE book_id = ?1"));
    auto insert = TRY(SyncStatement::prepare(
        connection, "INSERT INTO book_chapter (book_id, idx, title, chars, text) VALUES (?1, ?2, ?3, ?4, ?5)"));
    auto set_chars = TRY(SyncStatement::prepare(connection, "UPDATE book SET chars = ?2 WHERE id = ?1"));

    auto same_chapters = [&](std::string_view id, std::vector<SyncRecord> const& chapters) -> DbResult<bool> {
        auto& statement = stored.statement();
        auto result = [&]() -> DbResult<bool> {
            TRY(statement.bind(1, id));
            std::size_t index = 0;
            while (TRY(statement.step())) {
                if (index >= chapters.size())
                    return false;
                auto const& chapter = chapters[index++];
                if (TRY(statement.column_int64(0)) != chapter.integer("idx")
                    || TRY(statement.column_text_view(1)) != chapter.text("title")
                    || TRY(statement.column_text_view(2)) != chapter.text("text"))
                    return false;
            }
            return index == chapters.size();
        }();
        (void)statement.reset();
        return result;
    };

    std::int64_t written = 0;
    for (auto const& text : texts) {
        auto id = trim_white_space(text.text("id"));
        auto const& chapters = text.records("chapters");
        if (id.empty() || !has_text(chapters))
            continue;
        std::size_t text_bytes = 0;
        for (auto const& chapter : chapters)
            text_bytes += chapter.text("title").size() + chapter.text("text").size();
        written += TRY(merge.apply("book_texts", id, text_bytes, [&]() -> DbResult<std::int64_t> {
            struct LocalBook {
                std::int64_t rev;
                bool deleted;
            };
            auto book = TRY(find.row(
                [](Statement& row) -> DbResult<LocalBook> {
                    return LocalBook { TRY(row.column_int64(0)), TRY(row.column_optional_int64(1)).has_value() };
                },
                id));
            if (!book || book->deleted)
                return 0;
            auto with_text = TRY(count.row([](Statement& row) { return row.column_int64(0); }, id)).value_or(0);
            auto pulled_rev = text.integer("rev");
            bool replace = with_text == 0 || pulled_rev > book->rev
                || (pulled_rev == book->rev && !TRY(same_chapters(id, chapters)));
            if (!replace)
                return 0;
            // The record's savepoint makes the delete, the inserts and the new length one unit: a refused chapter
            // (a repeated index) leaves the previous text whole.
            TRY(merge.several_writes());
            TRY(merge.write(remove, id));
            std::int64_t total_chars = 0;
            for (auto const& chapter : chapters) {
                auto chars = static_cast<std::int64_t>(scalar_count(chapter.text("text")));
                total_chars += chars;
                TRY(merge.write(
                    insert, id, chapter.integer("idx"), chapter.text("title"), chars, chapter.text("text")));
            }
            TRY(merge.write(set_chars, id, total_chars));
            return 1;
        }));
    }
    return written;
}

DbResult<std::int64_t> sync_merge_quotes(SyncMerge& merge, std::vector<SyncRecord> const& quotes)
{
    auto const& connection = merge.connection();
    auto book_rev = TRY(connection.prepare(BOOK_REV_SQL));
    auto find = TRY(connection.prepare("SELECT rev FROM quote WHERE id = ?1"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE quote SET book_id = ?2, chapter = ?3, char_start = ?4, char_end = ?5, text = ?6, note = ?7, "
        "color = ?8, rev = ?9, deleted_at = ?10 WHERE id = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO quote (id, book_id, chapter, char_start, char_end, text, note, color, created_at, rev, "
        "deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    std::int64_t written = 0;
    for (auto const& quote : quotes) {
        auto id = trim_white_space(quote.text("id"));
        auto book_id = trim_white_space(quote.text("book_id"));
        if (id.empty() || book_id.empty())
            continue;
        written += TRY(merge.apply("quotes", id, [&]() -> DbResult<std::int64_t> {
            if (!TRY(sync_query_opt_i64(book_rev, book_id)))
                return 0;
            auto local_rev = TRY(sync_query_opt_i64(find, id));
            if (local_rev) {
                if (quote.integer("rev") <= *local_rev)
                    return 0;
                TRY(merge.write(update, id, book_id, quote.integer("chapter"), quote.integer("char_start"),
                    quote.integer("char_end"), quote.text("text"), quote.text("note"), quote.text("color"),
                    quote.integer("rev"), sync_deleted_at(quote)));
                return 1;
            }
            TRY(merge.write(insert, id, book_id, quote.integer("chapter"), quote.integer("char_start"),
                quote.integer("char_end"), quote.text("text"), quote.text("note"), quote.text("color"),
                quote.integer("created_at"), quote.integer("rev"), sync_deleted_at(quote)));
            return 1;
        }));
    }
    return written;
}

DbResult<std::int64_t> sync_merge_reading(SyncMerge& merge, std::vector<SyncRecord> const& positions)
{
    auto const& connection = merge.connection();
    auto book_rev = TRY(connection.prepare(BOOK_REV_SQL));
    auto find = TRY(connection.prepare("SELECT updated_at FROM reading_progress WHERE book_id = ?1"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE reading_progress SET chapter = ?2, char_off = ?3, percent = ?4, updated_at = ?5 WHERE book_id = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO reading_progress (book_id, chapter, char_off, percent, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
    std::int64_t written = 0;
    for (auto const& position : positions) {
        auto book_id = trim_white_space(position.text("book_id"));
        if (book_id.empty())
            continue;
        written += TRY(merge.apply("reading", book_id, [&]() -> DbResult<std::int64_t> {
            if (!TRY(sync_query_opt_i64(book_rev, book_id)))
                return 0;
            auto local = TRY(sync_query_opt_i64(find, book_id));
            if (local && position.integer("updated_at") <= *local)
                return 0;
            TRY(merge.write(local ? update : insert, book_id, position.integer("chapter"), position.integer("char_off"),
                position.number("percent"), position.integer("updated_at")));
            return 1;
        }));
    }
    return written;
}

} // namespace

DbResult<std::vector<SyncRecord>> sync_snapshot_books(Connection const& connection)
{
    return sync_read_rows(connection,
        "SELECT id, title, author, format, chars, created_at, rev, deleted_at FROM book ORDER BY created_at",
        SYNC_BOOK_REC);
}

DbResult<std::vector<SyncRecord>> sync_snapshot_book_texts(Connection const& connection)
{
    auto books = TRY(connection.prepare("SELECT id, rev FROM book WHERE deleted_at IS NULL ORDER BY created_at"));
    auto chapters
        = TRY(connection.prepare("SELECT idx, title, text FROM book_chapter WHERE book_id = ?1 ORDER BY idx"));
    std::vector<SyncRecord> texts;
    std::int64_t budget = SYNC_BOOK_TEXT_BUDGET;
    while (TRY(books.step())) {
        auto id = TRY(books.column_text(0));
        auto rev = TRY(books.column_int64(1));
        TRY(chapters.bind(1, id));
        std::vector<SyncRecord> rows;
        std::int64_t bytes = 0;
        bool any_text = false;
        auto read = [&]() -> DbResult<void> {
            while (TRY(chapters.step())) {
                auto chapter = TRY(sync_read_row(chapters, SYNC_BOOK_CHAPTER_TEXT_REC));
                bytes += static_cast<std::int64_t>(chapter.text("title").size() + chapter.text("text").size());
                any_text = any_text || !chapter.text("text").empty();
                rows.push_back(std::move(chapter));
            }
            return {};
        }();
        (void)chapters.reset();
        TRY(read);
        if (!any_text || bytes > budget)
            continue;
        budget -= bytes;
        texts.push_back(SyncRecord { &SYNC_BOOK_TEXT_REC, { std::move(id), rev, std::move(rows) } });
    }
    return texts;
}

DbResult<std::vector<SyncRecord>> sync_snapshot_quotes(Connection const& connection)
{
    return sync_read_rows(connection,
        "SELECT id, book_id, chapter, char_start, char_end, text, note, color, created_at, rev, deleted_at FROM quote "
        "ORDER BY created_at",
        SYNC_QUOTE_REC);
}

DbResult<std::vector<SyncRecord>> sync_snapshot_reading(Connection const& connection)
{
    return sync_read_rows(
        connection, "SELECT book_id, chapter, char_off, percent, updated_at FROM reading_progress", SYNC_READING_REC);
}

DbResult<std::int64_t> sync_merge_reading_rows(SyncMerge& merge, Payload const& pulled)
{
    std::int64_t written = TRY(sync_merge_books(merge, pulled.books));
    written += TRY(sync_merge_book_texts(merge, pulled.book_texts));
    written += TRY(sync_merge_quotes(merge, pulled.quotes));
    written += TRY(sync_merge_reading(merge, pulled.reading));
    return written;
}

} // namespace Quill
