#include "common/Unicode.h"
#include "sync/SyncMerge.h"

namespace Quill {

DbResult<std::optional<SyncRecord>> sync_snapshot_digest(Connection const& connection)
{
    auto statement
        = TRY(connection.prepare("SELECT fingerprint, lang, payload, created_at FROM mail_digest WHERE id = 1"));
    if (!TRY(statement.step()))
        return std::optional<SyncRecord>();
    return std::optional<SyncRecord>(TRY(sync_read_row(statement, SYNC_DIGEST_REC)));
}

DbResult<std::int64_t> sync_merge_digest(SyncMerge& merge, SyncRecord const& digest)
{
    if (trim_white_space(digest.text("payload")).empty() || trim_white_space(digest.text("fingerprint")).empty())
        return 0;
    auto const& connection = merge.connection();
    auto find = TRY(SyncStatement::prepare(connection, "SELECT created_at FROM mail_digest WHERE id = 1"));
    auto update = TRY(SyncStatement::prepare(
        connection, "UPDATE mail_digest SET fingerprint = ?1, lang = ?2, payload = ?3, created_at = ?4 WHERE id = 1"));
    auto insert = TRY(SyncStatement::prepare(
        connection, "INSERT INTO mail_digest (id, fingerprint, lang, payload, created_at) VALUES (1, ?1, ?2, ?3, ?4)"));
    return merge.apply("digest", digest.text("fingerprint"), [&]() -> DbResult<std::int64_t> {
        auto local = TRY(find.row([](Statement& row) { return row.column_int64(0); }));
        if (local && *local >= digest.integer("created_at"))
            return 0;
        TRY(merge.write(local ? update : insert, digest.text("fingerprint"), digest.text("lang"),
            digest.text("payload"), digest.integer("created_at")));
        return 1;
    });
}

} // namespace Quill
