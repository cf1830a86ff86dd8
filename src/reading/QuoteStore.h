#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// One quote as the list answers it; `book_title` is empty when no book row has the quote's book id.
struct QuoteView {
    std::string id;
    std::string book_id;
    std::string book_title;
    std::int64_t chapter { 0 };
    std::int64_t char_start { 0 };
    std::int64_t char_end { 0 };
    std::string text;
    std::string note;
    std::string color;
    std::int64_t created_at { 0 };
};

void to_json(Json& json, QuoteView const& quote);

// What a new quote stores, unchecked.
struct NewQuote {
    std::string book_id;
    std::int64_t chapter { 0 };
    std::int64_t char_start { 0 };
    std::int64_t char_end { 0 };
    std::string text;
    std::string note;
    std::string color;
};

DbResult<QuoteView> map_quote_row(Statement& row);
// Live quotes of one book (or of all books without an id), newest first.
DbResult<std::vector<QuoteView>> list_quotes(Connection const& connection, std::optional<std::string> const& book_id);
// Answers the new quote's id.
DbResult<std::string> insert_quote(Connection const& connection, NewQuote const& quote, std::int64_t now);
// Fails with "reading.quote_missing" when no live quote has the id.
DbResult<void> update_quote(
    Connection const& connection, std::string_view id, std::string_view note, std::string_view color);
// Deleting a missing or deleted quote succeeds and changes nothing.
DbResult<void> delete_quote(Connection const& connection, std::string_view id, std::int64_t now);

} // namespace Quill
