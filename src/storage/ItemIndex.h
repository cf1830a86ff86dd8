#pragma once

#include "storage/Database.h"

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace Quill {

// `item_fts` is an external-content index over `item` (title, from_addr, snippet, body_text) that no trigger keeps.
// An FTS5 "delete" must be given exactly the values that were indexed, or the index silently keeps stale tokens, so
// every writer of those columns goes through these functions inside its own write transaction: forget the entry
// with the values stored now, change the row, index the row again.

// Removes the item's entry with its currently stored values (nothing when the item does not exist).
DbResult<void> item_fts_forget(Connection const& connection, std::int64_t item_id);

// Indexes the item's currently stored values (nothing when the item does not exist).
DbResult<void> item_fts_index(Connection const& connection, std::int64_t item_id);

// As item_fts_index, for an item whose body_text was just set to `body`: the body is indexed from memory instead of
// being read back from the row (a mail body can run to megabytes).
DbResult<void> item_fts_index_stored_body(Connection const& connection, std::int64_t item_id, std::string_view body);

// Removes the entries of every item of a connector, before its rows go (a cascade from `connector` does not reach
// the index).
DbResult<void> item_fts_forget_connector(Connection const& connection, std::string_view connector_id);

// Forget, `change` (a function answering DbResult<void>), index: the one way to rewrite an indexed item.
template<typename Change>
DbResult<void> item_fts_rewrite(Connection const& connection, std::int64_t item_id, Change&& change)
{
    TRY(item_fts_forget(connection, item_id));
    TRY(change());
    return item_fts_index(connection, item_id);
}

// As item_fts_rewrite, for a `change` that sets the item's body_text to `body`.
template<typename Change>
DbResult<void> item_fts_rewrite_body(
    Connection const& connection, std::int64_t item_id, std::string_view body, Change&& change)
{
    TRY(item_fts_forget(connection, item_id));
    TRY(change());
    return item_fts_index_stored_body(connection, item_id, body);
}

} // namespace Quill
