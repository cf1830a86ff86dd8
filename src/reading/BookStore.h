#pragma once

#include "common/Json.h"
#include "reading/TextBook.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// One book of the shelf as the interface lists it; the position fields are 0 for a book never opened.
struct ShelfBook {
    std::string id;
    std::string title;
    std::string author;
    std::string format;
    std::int64_t chars { 0 };
    std::int64_t created_at { 0 };
    std::int64_t chapter { 0 };
    std::int64_t char_off { 0 };
    double percent { 0 };
    std::string skin_path;
};

// One element of a book's chapter list.
struct ChapterEntry {
    std::int64_t idx { 0 };
    std::string title;
    std::int64_t chars { 0 };
};

// The answer of an import or a locate.
struct ImportResult {
    std::string id;
    std::string title;
    std::int64_t chapters { 0 };
    std::int64_t chars { 0 };
};

void to_json(Json& json, ShelfBook const& book);
void to_json(Json& json, ImportResult const& result);
void to_json(Json& json, ChapterEntry const& entry);

struct BookPaths {
    std::string path;
    std::string source_path;
};

// What an import writes into a new book row.
struct NewBook {
    std::string title;
    std::string author;
    std::string format;
    std::string path;
    std::string source_path;
    std::string digest;
};

// A saved reading place: chapter index and code-point offset inside it.
struct ReadingPlace {
    std::int64_t chapter { 0 };
    std::int64_t char_off { 0 };
};

struct RemappedPlace {
    std::int64_t chapter { 0 };
    std::int64_t char_off { 0 };
    double percent { 0 };
};

// Total code points of all chapter texts.
std::int64_t chapters_total_chars(std::vector<ParsedChapter> const& chapters);

// The paths of the live book with this id; nothing for an unknown or deleted id.
DbResult<std::optional<BookPaths>> load_live_book_paths(Connection const& connection, std::string_view book_id);
DbResult<std::vector<ChapterEntry>> list_book_chapters(Connection const& connection, std::string_view book_id);

// Inserts the chapters numbered from 0; the caller holds the transaction.
DbResult<void> insert_chapter_rows(
    Connection const& connection, std::string_view book_id, std::vector<ParsedChapter> const& chapters);

// In one transaction: the chapters replaced, the book's total set and its rev raised, the saved chapter clamped to
// the last new index. Answers the new total.
DbResult<std::int64_t> replace_book_chapters(
    Connection const& connection, std::string_view book_id, std::vector<ParsedChapter> const& chapters);

// Restores chapter texts from a fresh parse: the live book's total and its chapter rows, without a rev change.
DbResult<void> store_parsed_chapters(
    Connection const& connection, std::string_view book_id, std::vector<ParsedChapter> const& chapters);

// Inserts a new book with its chapters in one transaction; answers the new id.
DbResult<std::string> insert_book_with_chapters(
    Connection const& connection, NewBook const& book, std::vector<ParsedChapter> const& chapters, std::int64_t now);

DbResult<int> update_book_paths(
    Connection const& connection, std::string_view book_id, std::string_view path, std::string_view source_path);
DbResult<int> set_book_skin(Connection const& connection, std::string_view book_id, std::string_view value);
DbResult<int> update_book_title_and_path(
    Connection const& connection, std::string_view book_id, std::string_view title, std::string_view path);
DbResult<int> update_book_title(Connection const& connection, std::string_view book_id, std::string_view title);

// In one transaction: the live book and its live quotes marked deleted at `now`, its position removed. False when
// no live book has this id.
DbResult<bool> soft_delete_book(Connection const& connection, std::string_view book_id, std::int64_t now);

// Whether another live book's row names this file (shelf copies are shared by content).
DbResult<bool> book_path_used_by_other_live_book(
    Connection const& connection, std::string_view book_id, std::string_view path);

// The live book with this content digest, with its chapter count (at least 1).
DbResult<std::optional<ImportResult>> find_live_book_by_digest(Connection const& connection, std::string_view digest);

// Points a live book at another file and its chapters, in one transaction; the saved chapter is clamped to the
// last new index. False when no live book has the id.
DbResult<bool> relocate_book(Connection const& connection, std::string_view book_id, NewBook const& file,
    std::vector<ParsedChapter> const& chapters);

// After a re-parse: the parsed title and author where they are not empty, rev + 1.
DbResult<void> update_parsed_title_and_author(
    Connection const& connection, std::string_view book_id, std::string_view title, std::string_view author);

DbResult<std::optional<std::string>> load_live_book_title(Connection const& connection, std::string_view book_id);
DbResult<std::optional<std::string>> load_live_book_path(Connection const& connection, std::string_view book_id);
DbResult<std::string> load_book_digest(Connection const& connection, std::string_view book_id);
// Whether any chapter row of the book has text.
DbResult<bool> book_has_chapter_text(Connection const& connection, std::string_view book_id);

// The "reading.copy" error of a failed write into the books folder.
std::string shelf_copy_error(std::string_view system_error);

// Live books without any chapter text and with a file to read them from, in the query's order.
DbResult<std::vector<std::pair<std::string, std::string>>> books_needing_text(Connection const& connection);
// Every live book with its saved place, last read (or imported) first.
DbResult<std::vector<ShelfBook>> list_shelf(Connection const& connection);

struct ShelfAnswer {
    // The JSON array of list_shelf's books, as the interface receives it.
    JsonText json;
    // Some live book with a file has no text in its first chapter. Without one, books_needing_text finds none.
    bool may_need_text { false };
};

// The shelf written as JSON straight from its rows, with the hint whether the refill pass can find anything.
ErrorOr<ShelfAnswer> list_shelf_json(Connection const& connection);

// Appends `text` as a JSON string; invalid UTF-8 fails as the answer of a command that cannot be written as JSON.
ErrorOr<void> append_json_text(std::string& out, std::string_view text);

DbResult<std::optional<std::string>> load_chapter_text(
    Connection const& connection, std::string_view book_id, std::int64_t idx);
// The chapter's stored text as the JSON string the interface receives, written straight from the row (a chapter
// is tens of kilobytes); nothing when the row is missing or its text empty.
ErrorOr<std::optional<JsonText>> load_stored_chapter_json(
    Connection const& connection, std::string_view book_id, std::int64_t idx);
DbResult<ReadingPlace> load_reading_position(Connection const& connection, std::string_view book_id);
DbResult<void> save_reading_position(Connection const& connection, std::string_view book_id, std::int64_t chapter,
    std::int64_t char_off, double percent, std::int64_t now);

// Code points of the chapters before `index` (all of them when it is past the end).
std::int64_t chars_before_chapter(std::vector<ParsedChapter> const& chapters, std::int64_t index);

// Moves a place saved in a single-chapter book onto its new chapters (`total`: their code points).
RemappedPlace remap_reading_position(
    ReadingPlace place, std::vector<ParsedChapter> const& chapters, std::int64_t total);

// The text, or "reading.chapter_missing" with the requested index.
ErrorOr<std::string> chapter_text_or_missing(std::optional<std::string> text, std::int64_t idx);

// The "reading.book_missing" error for an id.
std::string book_missing_error(std::string_view book_id);

} // namespace Quill
