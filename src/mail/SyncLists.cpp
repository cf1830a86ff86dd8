/*
 * Answers what the user sees of an account's folder scan and edits its ignore list. The list and
 * state queries start with account_mailbox, which turns the connector id into the folder name they
 * filter by; ignoring and unignoring start with mail_source_coords, which turns an item id into
 * server coordinates. The halt comes from MailState, the rest from the database. The health check
 * stands apart: it takes no account.
 */
#include "mail/SyncLists.h"

#include "common/Unicode.h"
#include "mail/FolderScan.h"
#include "mail/Queries.h"

#include <algorithm>

namespace Quill {

ErrorOr<AccountMailbox> account_mailbox(Connection const& connection, std::string_view connector_id, MailState& state)
{
    // Counts on one folder row per account: with LIMIT 1 and no ORDER BY, the choice among several
    // would be left to SQLite.
    auto mailbox = connection.query_optional(
        "SELECT mailbox FROM mail_mailbox WHERE connector_id = ?1 LIMIT 1",
        [](Statement& row) { return row.column_text(0); }, connector_id);
    // The outer level is a failed query, the inner one a missing row; both end in the same
    // message.
    if (!mailbox || !*mailbox)
        return std::unexpected(Error::message("该账号尚未入职"));
    // Has to run before the next line moves the folder name out of `mailbox`.
    auto halted = folder_halted(state, connector_id, **mailbox);
    return AccountMailbox { std::move(**mailbox), halted };
}

ErrorOr<SourceCoords> mail_source_coords(
    Connection const& connection, std::string_view connector_id, std::int64_t item_id)
{
    // Matching the connector id as well keeps a caller from reaching another account's message by
    // its item id.
    auto coords = connection.query_optional(
        "SELECT mailbox, uid_validity, imap_uid FROM mail_message WHERE item_id = ?1 AND connector_id = ?2",
        [&](Statement& row) -> DbResult<SourceCoords> {
            auto mailbox = TRY(row.column_text(0));
            auto uid_validity = TRY(row.column_int64(1));
            auto imap_uid = TRY(row.column_int64(2));
            return SourceCoords { std::string(connector_id), std::move(mailbox), uid_validity, imap_uid };
        },
        item_id, connector_id);
    if (!coords || !*coords)
        return std::unexpected(Error::message("找不到这封邮件的源坐标"));
    return std::move(**coords);
}

// Fails when the account has no such message. The entry is keyed by server coordinates rather than
// by item id, with the matching form of the Message-ID stored beside them.
ErrorOr<void> ignore_mail_item(Connection const& connection, std::string_view connector_id, std::int64_t item_id,
    std::optional<std::string> const& reason, std::int64_t now)
{
    auto coords = TRY(mail_source_coords(connection, connector_id, item_id));
    // Filtering by item id is enough here, since the call above has already found this item under
    // the account.
    auto message_id = connection.query_optional(
        "SELECT message_id_norm FROM mail_message WHERE item_id = ?1",
        [](Statement& row) { return row.column_optional_text(0); }, item_id);
    std::optional<std::string> message_id_norm;
    // The Message-ID is optional: a failed query, a missing row or a NULL column all leave it
    // unset, and the message is still ignored.
    if (message_id && *message_id)
        message_id_norm = std::move(**message_id);
    // UIDVALIDITY is part of the key, so UID 10 under generation 5 and UID 10 under generation 6
    // are separate entries.
    TRY(connection.execute("INSERT INTO sync_ignored_uid\n"
                           "           (connector_id, mailbox, uid_validity, imap_uid, message_id_norm, ignored_at,"
                           " reason)\n"
                           "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                           "         ON CONFLICT(connector_id, mailbox, uid_validity, imap_uid) DO NOTHING",
        coords.connector_id, coords.mailbox, coords.uid_validity, coords.imap_uid, message_id_norm, now,
        reason.value_or("user_ignore_parse_failed")));
    return {};
}

// Finds the entry through the item's present coordinates, so the message's own row must still
// exist.
ErrorOr<void> unignore_mail_item(Connection const& connection, std::string_view connector_id, std::int64_t item_id)
{
    auto coords = TRY(mail_source_coords(connection, connector_id, item_id));
    // Deleting nothing is no error: unignoring a message that is not on the list succeeds.
    TRY(connection.execute("DELETE FROM sync_ignored_uid\n"
                           "          WHERE connector_id = ?1 AND mailbox = ?2\n"
                           "            AND uid_validity = ?3 AND imap_uid = ?4",
        coords.connector_id, coords.mailbox, coords.uid_validity, coords.imap_uid));
    return {};
}

namespace {

// Every row of a statement over (connector id, folder) as one JSON object per row, keys in column order.
DbResult<Json> rows_json(Connection const& connection, std::string_view sql, std::span<char const* const> keys,
    std::string_view connector_id, std::string_view mailbox)
{
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind_all(connector_id, mailbox));
    Json rows = Json::array();
    while (TRY(statement.step())) {
        Json row = Json::object();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto column = static_cast<int>(i);
            // NULL and integers keep their JSON type; a value of any other column type is read as
            // text.
            if (statement.column_type(column) == SQLITE_NULL)
                row[keys[i]] = nullptr;
            else if (statement.column_type(column) == SQLITE_INTEGER)
                row[keys[i]] = TRY(statement.column_int64(column));
            else
                row[keys[i]] = TRY(statement.column_text(column));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

ErrorOr<Json> mail_ignored_rows(Connection const& connection, std::string_view connector_id, MailState& state)
{
    static constexpr char const* keys[] = { "imapUid", "uidValidity", "messageIdNorm", "reason", "ignoredAt" };
    // account_mailbox is evaluated before rows_json starts, so an account without a folder row
    // gives an error, not an empty list. The folder name belongs to a temporary that lives until
    // the whole return expression is done, which keeps the view passed on valid.
    return rows_json(connection,
        "SELECT imap_uid, uid_validity, message_id_norm, reason, ignored_at\n"
        "           FROM sync_ignored_uid\n"
        "          WHERE connector_id = ?1 AND mailbox = ?2\n"
        "          ORDER BY ignored_at DESC",
        keys, connector_id, TRY(account_mailbox(connection, connector_id, state)).mailbox);
}

ErrorOr<Json> mail_pending_rows(Connection const& connection, std::string_view connector_id, MailState& state)
{
    // The order has to follow the SELECT below; a column added there needs its key at the same
    // position here.
    static constexpr char const* keys[]
        = { "imapUid", "uidValidity", "attempts", "firstAttempt", "lastAttempt", "messageIdNorm" };
    return rows_json(connection,
        "SELECT imap_uid, uid_validity, attempts, first_attempt, last_attempt, message_id_norm\n"
        "           FROM sync_pending_uid\n"
        "          WHERE connector_id = ?1 AND mailbox = ?2\n"
        "          ORDER BY attempts DESC, last_attempt DESC",
        keys, connector_id, TRY(account_mailbox(connection, connector_id, state)).mailbox);
}

ErrorOr<Json> mail_folder_state_json(Connection const& connection, std::string_view connector_id, MailState& state)
{
    // An account without a folder row already fails here. The null answer further down is left for
    // a row that is gone by the second query.
    auto folder = TRY(account_mailbox(connection, connector_id, state));
    auto row = TRY(connection.query_optional(
        "SELECT uid_validity, scan_attempt_id, sync_epoch, last_success_attempt,\n"
        "                    last_scan_complete, last_scan_skipped, last_scan_at, last_error,\n"
        "                    rescan_from_uid_validity, rescan_to_uid_validity\n"
        "               FROM mail_mailbox WHERE connector_id = ?1 AND mailbox = ?2",
        [&](Statement& row) -> DbResult<Json> {
            Json json = Json::object();
            json["connectorId"] = connector_id;
            json["mailbox"] = folder.mailbox;
            json["uidValidity"] = TRY(row.column_int64(0));
            json["attempt"] = TRY(row.column_int64(1));
            json["syncEpoch"] = TRY(row.column_int64(2));
            json["lastSuccessAttempt"] = TRY(row.column_int64(3));
            json["lastScanComplete"] = TRY(row.column_int64(4)) != 0;
            json["lastScanSkipped"] = TRY(row.column_int64(5));
            json["lastScanAt"] = TRY(row.column_optional_int64(6));
            auto last_error = TRY(row.column_optional_text(7));
            // A stored error takes precedence; the halt text fills in only when there is none, so
            // a halted folder does not appear without an explanation.
            if (!last_error && folder.halted)
                last_error = "该文件夹已停止同步，需重启应用";
            json["lastError"] = last_error;
            // A stored source generation is what marks a migration: NULL gives inMigration false
            // and rescanFrom null.
            auto rescan_from = TRY(row.column_optional_int64(8));
            json["inMigration"] = rescan_from.has_value();
            json["rescanFrom"] = rescan_from;
            json["rescanTo"] = TRY(row.column_optional_int64(9));
            return json;
        },
        connector_id, folder.mailbox));
    if (!row)
        return Json(nullptr);
    (*row)["consecutiveErrors"] = TRY(connection.query_row(
        "SELECT count(*) FROM sync_audit\n"
        "          WHERE connector_id = ?1 AND mailbox = ?2"
        " AND level = 'error'",
        [](Statement& statement) { return statement.column_int64(0); }, connector_id, folder.mailbox));
    return std::move(*row);
}

DbResult<Json> mail_health_json(Connection const& connection)
{
    bool fts_ok = true;
    // FTS5 takes this command as an INSERT into the column named after the table. The non-zero
    // rank makes it compare the index with the content table as well, not just check the index's
    // own structure.
    auto checked = connection.execute_batch("INSERT INTO item_fts(item_fts, rank) VALUES('integrity-check', 1)");
    if (!checked) {
        // Damage is told from other failures by the error text, such as SQLite's "database disk
        // image is malformed". Anything else, a locked database for example, says nothing about
        // the index and is passed on as an error.
        auto text = to_lower_full(checked.error().to_string());
        if (text.find("malformed") == std::string::npos && text.find("corrupt") == std::string::npos)
            return std::unexpected(std::move(checked.error()));
        // A damaged index is a finding, not a failure, so the counts below are still made; if one
        // of them fails, the whole call does.
        fts_ok = false;
    }
    Json health = Json::object();
    health["ftsOk"] = fts_ok;
    health["unread"] = TRY(count_unread_mail(connection, std::nullopt));
    health["total"] = TRY(connection.query_row(
        "SELECT count(*) FROM v_current_mail", [](Statement& row) { return row.column_int64(0); }));
    return health;
}

} // namespace Quill
