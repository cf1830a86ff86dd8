/*
 * Stores book quotes in the `quote` table and turns them into JSON. Reads go through one SELECT
 * whose rows map_quote_row unpacks by position. Deletion only stamps `deleted_at`, and the list,
 * update and delete statements filter on that column, so a deleted quote stays in the table but is
 * out of reach here. Updates and deletions raise `rev` by one.
 */
#include "reading/QuoteStore.h"

#include "common/Error.h"
#include "common/Uuid.h"

namespace Quill {

void to_json(Json& json, QuoteView const& quote)
{
    json = Json::object();
    json["id"] = quote.id;
    json["bookId"] = quote.book_id;
    json["bookTitle"] = quote.book_title;
    json["chapter"] = quote.chapter;
    json["charStart"] = quote.char_start;
    json["charEnd"] = quote.char_end;
    json["text"] = quote.text;
    json["note"] = quote.note;
    json["color"] = quote.color;
    json["createdAt"] = quote.created_at;
}

// The column numbers follow the SELECT list in list_quotes, so adding or moving a column there
// means renumbering here.
DbResult<QuoteView> map_quote_row(Statement& row)
{
    QuoteView quote;
    quote.id = TRY(row.column_text(0));
    quote.book_id = TRY(row.column_text(1));
    quote.book_title = TRY(row.column_text(2));
    quote.chapter = TRY(row.column_int64(3));
    quote.char_start = TRY(row.column_int64(4));
    quote.char_end = TRY(row.column_int64(5));
    quote.text = TRY(row.column_text(6));
    quote.note = TRY(row.column_text(7));
    quote.color = TRY(row.column_text(8));
    quote.created_at = TRY(row.column_int64(9));
    return quote;
}

DbResult<std::vector<QuoteView>> list_quotes(Connection const& connection, std::optional<std::string> const& book_id)
{
    // `?1` is used twice: a null id makes the first test true and lets each book's quotes through.
    // The LEFT JOIN keeps quotes whose book row is gone, and COALESCE turns their null title into
    // empty text.
    auto statement = TRY(connection.prepare(
        "SELECT q.id, q.book_id, COALESCE(b.title, ''), q.chapter, q.char_start, q.char_end, q.text, q.note, "
        "q.color, q.created_at FROM quote q LEFT JOIN book b ON b.id = q.book_id "
        "WHERE q.deleted_at IS NULL AND (?1 IS NULL OR q.book_id = ?1) ORDER BY q.created_at DESC"));
    TRY(statement.bind(1, book_id));
    std::vector<QuoteView> quotes;
    while (TRY(statement.step()))
        quotes.push_back(TRY(map_quote_row(statement)));
    return quotes;
}

DbResult<std::string> insert_quote(Connection const& connection, NewQuote const& quote, std::int64_t now)
{
    auto id = uuid_v4();
    // `rev` and `deleted_at` are not named, so a new row takes the table's defaults for them.
    TRY(connection.execute("INSERT INTO quote (id, book_id, chapter, char_start, char_end, text, note, color, "
                           "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        id, quote.book_id, quote.chapter, quote.char_start, quote.char_end, quote.text, quote.note, quote.color, now));
    return id;
}

DbResult<void> update_quote(
    Connection const& connection, std::string_view id, std::string_view note, std::string_view color)
{
    auto changed = TRY(connection.execute(
        "UPDATE quote SET note = ?2, color = ?3, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL", id, note, color));
    // Zero rows covers both an unknown id and a deleted quote. Saving an unchanged note still
    // matches the row and raises `rev`.
    if (changed == 0)
        return std::unexpected(Error::message(ui_error_string("reading.quote_missing", {}, "这条摘录已经不在了。")));
    return {};
}

DbResult<void> delete_quote(Connection const& connection, std::string_view id, std::int64_t now)
{
    // The `deleted_at IS NULL` test keeps the first deletion time and `rev` when the same quote is
    // deleted again.
    TRY(connection.execute(
        "UPDATE quote SET deleted_at = ?2, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL", id, now));
    return {};
}

} // namespace Quill
