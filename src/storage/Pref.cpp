#include "storage/Pref.h"

#include "common/System.h"
#include "common/Unicode.h"

#include <fmt/format.h>

namespace Quill {

DbResult<std::optional<std::string>> pref_get_value(Connection const& connection, std::string_view key)
{
    return connection.query_optional(
        "SELECT value FROM pref WHERE key = ?1", [](Statement& row) { return row.column_text(0); }, key);
}

DbResult<void> pref_set_value(Connection const& connection, std::string_view key, std::string_view value)
{
    auto trimmed = trim_white_space(key);
    if (trimmed.empty())
        return std::unexpected(DbError::message("偏好键不能为空"));
    if (trimmed.size() > PREF_KEY_LIMIT)
        return std::unexpected(DbError::message(fmt::format("偏好键过长（最多 {} 字节）", PREF_KEY_LIMIT)));
    if (value.size() > PREF_VALUE_LIMIT)
        return std::unexpected(DbError::message(fmt::format("偏好值过长（最多 {} 字节）", PREF_VALUE_LIMIT)));
    TRY(connection.execute("INSERT INTO pref (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        trimmed, value, now_ms()));
    return {};
}

} // namespace Quill
