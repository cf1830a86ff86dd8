#include "storage/ItemIndex.h"

namespace Quill {

DbResult<void> item_fts_forget(Connection const& connection, std::int64_t item_id)
{
    TRY(connection.execute("INSERT INTO item_fts(item_fts, rowid, title, from_addr, snippet, body_text)\n"
                           "  SELECT 'delete', id, title, from_addr, snippet, body_text FROM item WHERE id = ?1",
        item_id));
    return {};
}

DbResult<void> item_fts_index(Connection const& connection, std::int64_t item_id)
{
    TRY(connection.execute("INSERT INTO item_fts(rowid, title, from_addr, snippet, body_text)\n"
                           "  SELECT id, title, from_addr, snippet, body_text FROM item WHERE id = ?1",
        item_id));
    return {};
}

DbResult<void> item_fts_index_stored_body(Connection const& connection, std::int64_t item_id, std::string_view body)
{
    TRY(connection.execute("INSERT INTO item_fts(rowid, title, from_addr, snippet, body_text)\n"
                           "  SELECT id, title, from_addr, snippet, ?2 FROM item WHERE id = ?1",
        item_id, body));
    return {};
}

DbResult<void> item_fts_forget_connector(Connection const& connection, std::string_view connector_id)
{
    TRY(connection.execute("INSERT INTO item_fts(item_fts, rowid, title, from_addr, snippet, body_text)\n"
                           "  SELECT 'delete', id, title, from_addr, snippet, body_text FROM item\n"
                           "   WHERE connector_id = ?1",
        connector_id));
    return {};
}

} // namespace Quill
