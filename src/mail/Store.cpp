/*
 * Stores mail headers and bodies in the SQLite tables item and mail_message, with the full-text
 * index rewritten alongside changes to indexed text. A header is first cut to its length limits,
 * then matched by mailbox coordinates, then, during a migration between generations, by normalised
 * message id, and is inserted when neither match settles it. A body arrives later for an item that
 * already exists, and retention takes old bodies away again, returning the item to the pending
 * state. Each public write runs in one transaction, so the paired rows and their index entry
 * change together.
 */
#include "mail/Store.h"

#include "common/Json.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "common/Uuid.h"
#include "storage/ItemIndex.h"

#include <vector>

namespace Quill {

namespace {

// The stored values that update_known compares with an incoming header, so that unchanged rows
// need no write to item and no index rewrite.
struct KnownInstance {
    std::int64_t item_id { 0 };
    std::string title;
    std::optional<std::string> from_addr;
    std::string snippet;
    bool is_read { false };
    bool is_starred { false };
};

// Looks a message up by its full coordinates: connector, mailbox, uid_validity and uid. The uid
// alone is not enough, because IMAP uids identify a message only within one mailbox and one
// uid_validity. An empty result means this generation has not stored the message yet.
DbResult<std::optional<KnownInstance>> known_instance(
    Connection const& connection, ScanScope const& scope, std::int64_t uid)
{
    return connection.query_optional(
        "SELECT i.id, i.title, i.from_addr, i.snippet, i.is_read, i.is_starred\n"
        "  FROM mail_message m JOIN item i ON i.id = m.item_id\n"
        " WHERE m.connector_id = ?1 AND m.mailbox = ?2 AND m.uid_validity = ?3 AND m.imap_uid = ?4",
        [](Statement& row) -> DbResult<KnownInstance> {
            auto item_id = TRY(row.column_int64(0));
            auto title = TRY(row.column_text(1));
            auto from_addr = TRY(row.column_optional_text(2));
            auto snippet = TRY(row.column_text(3));
            auto is_read = TRY(row.column_int64(4)) != 0;
            auto is_starred = TRY(row.column_int64(5)) != 0;
            return KnownInstance { item_id, std::move(title), std::move(from_addr), std::move(snippet), is_read,
                is_starred };
        },
        scope.connector_id, scope.mailbox, scope.uid_validity, uid);
}

DbResult<HeaderStoreOutcome> update_known(Connection const& connection, ScanScope const& scope,
    MailHeader const& header, KnownInstance const& known, std::int64_t now)
{
    // The server's flags win over local changes.
    if (known.is_read != header.seen || known.is_starred != header.flagged)
        TRY(connection.execute("UPDATE item SET is_read = ?2, is_starred = ?3, updated_at = ?4 WHERE id = ?1",
            known.item_id, header.seen, header.flagged, now));

    // Updated is also the outcome when only the flags changed, or nothing at all; the other
    // outcome tells the caller that the index entry was rewritten too.
    auto outcome = HeaderStoreOutcome::Updated;
    // The header was already cut to the stored limits, so an overlong subject compares equal to
    // its stored, cut form. For from, two absent values are equal, but an absent one differs from
    // an empty string.
    if (header.subject != known.title || header.from != known.from_addr || header.snippet != known.snippet) {
        // The update runs as a callback because the index entry and the row have to change as one
        // step; a plain UPDATE of these columns, like the one for the flags above, would leave the
        // old words searchable.
        TRY(item_fts_rewrite(connection, known.item_id, [&]() -> DbResult<void> {
            TRY(connection.execute(
                "UPDATE item SET title = ?2, from_addr = ?3, snippet = ?4, updated_at = ?5 WHERE id = ?1",
                known.item_id, header.subject, header.from, header.snippet, now));
            return {};
        }));
        outcome = HeaderStoreOutcome::UpdatedFtsRewritten;
    }

    // Written even when nothing else changed: being seen in this attempt is itself the news, and
    // it clears the stale and vanished marks left by earlier scans.
    TRY(connection.execute("UPDATE mail_message SET last_seen_scan_id = ?2, is_stale = 0, vanished_at = NULL,\n"
                           "       unconfirmed_streak = 0 WHERE item_id = ?1",
        known.item_id, scope.attempt));
    // The message is stored, so its uid is no longer waiting. When no such row exists, the DELETE
    // does nothing.
    TRY(connection.execute("DELETE FROM sync_pending_uid\n"
                           " WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3 AND imap_uid = ?4",
        scope.connector_id, scope.mailbox, scope.uid_validity, header.uid));
    return outcome;
}

// Finds the items of the older generation that carry the same normalised message id. A message id
// need not be unique within a mailbox, so all matches are returned and the caller decides by their
// number; the ordering keeps the list stable for the audit entry.
DbResult<std::vector<std::int64_t>> weak_candidates(Connection const& connection, ScanScope const& scope,
    std::int64_t source_generation, std::string_view message_id_norm)
{
    auto statement = TRY(connection.prepare("SELECT item_id FROM mail_message\n"
                                            " WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3\n"
                                            "   AND message_id_norm = ?4\n"
                                            " ORDER BY item_id ASC"));
    TRY(statement.bind_all(scope.connector_id, scope.mailbox, source_generation, message_id_norm));
    std::vector<std::int64_t> ids;
    while (TRY(statement.step()))
        ids.push_back(TRY(statement.column_int64(0)));
    return ids;
}

// Moves the one source-generation instance to the new coordinates, only while it still sits where it was found.
DbResult<bool> rebind(Connection const& connection, ScanScope const& scope, std::int64_t source_generation,
    std::int64_t item_id, std::int64_t uid)
{
    auto changed = TRY(connection.execute(
        "UPDATE mail_message SET uid_validity = ?1, imap_uid = ?2, last_seen_scan_id = ?3, is_stale = 0,\n"
        "       vanished_at = NULL\n"
        " WHERE item_id = ?4 AND connector_id = ?5 AND mailbox = ?6 AND uid_validity = ?7",
        scope.uid_validity, uid, scope.attempt, item_id, scope.connector_id, scope.mailbox, source_generation));
    // Zero changed rows means the instance has moved since it was found; the caller then inserts
    // the message as new.
    return changed == 1;
}

// Records the competing item ids, for example {"candidates":[4,9]}, in the same transaction as the
// insert that follows, so the entry is kept only if that insert is.
DbResult<void> audit_ambiguous(
    Connection const& connection, ScanScope const& scope, std::vector<std::int64_t> const& candidates, std::int64_t now)
{
    Json detail = Json::object();
    detail["candidates"] = candidates;
    TRY(connection.execute(
        "INSERT INTO sync_audit\n"
        "       (connector_id, scope, mailbox, attempt, code, level, message, detail_json, created_at)\n"
        "VALUES (?1, 'weak_dedup', ?2, ?3, 'weak_dedup_ambiguous', 'warn', ?4, ?5, ?6)",
        scope.connector_id, scope.mailbox, scope.attempt, "弱去重命中多个候选，已改为新增实例", json_compact(detail),
        now));
    return {};
}

DbResult<void> insert_new(
    Connection const& connection, ScanScope const& scope, MailHeader const& header, std::int64_t now)
{
    TRY(connection.execute(
        "INSERT INTO item (uid, connector_id, kind, title, from_addr, snippet, body_text, body_state,\n"
        "                  occurred_at, is_read, is_starred, flags_json, created_at, updated_at)\n"
        "VALUES (?1, ?2, 'mail', ?3, ?4, ?5, NULL, 'pending', ?6, ?7, ?8, '{}', ?9, ?9)",
        uuid_v4(), scope.connector_id, header.subject, header.from, header.snippet, header.occurred_at, header.seen,
        header.flagged, now));
    // Must be read before the next INSERT, which would replace the value; it links the
    // mail_message row to its item.
    auto item_id = connection.last_insert_rowid();
    TRY(connection.execute(
        "INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid, message_id,\n"
        "                          message_id_norm, in_reply_to, references_hdr, to_addrs, cc_addrs, size_bytes,\n"
        "                          has_attachment, last_seen_scan_id, is_stale, vanished_at, fetched_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, NULL, ?15)",
        item_id, scope.connector_id, scope.mailbox, scope.uid_validity, header.uid, header.message_id,
        header.message_id_norm, header.in_reply_to, header.references, header.to, header.cc, header.size,
        header.has_attachment, scope.attempt, now));
    // Comes last, once both rows for the message exist.
    return item_fts_index(connection, item_id);
}

// Counts the limit in Unicode scalars but cuts in bytes, so a multi-byte character is never split:
// with a limit of 2, "你好吗" (9 bytes) is cut at byte 6. The size check keeps resize from
// lengthening a text that is already short enough.
void cut_chars(std::string& text, std::size_t max_chars)
{
    auto end = byte_offset_of_scalar(text, max_chars);
    if (end < text.size())
        text.resize(end);
}

void cut_chars(std::optional<std::string>& text, std::size_t max_chars)
{
    if (text)
        cut_chars(*text, max_chars);
}

} // namespace

// Works on its own copy, so the caller's header stays whole. message_id_norm is cut here as well,
// which keeps the value searched for in weak_candidates equal to the one insert_new stored.
MailHeader bounded_mail_header(MailHeader header)
{
    cut_chars(header.subject, MAIL_TITLE_MAX_CHARS);
    cut_chars(header.snippet, MAIL_TITLE_MAX_CHARS);
    cut_chars(header.from, MAIL_ADDRESS_MAX_CHARS);
    cut_chars(header.to, MAIL_ADDRESS_LIST_MAX_CHARS);
    cut_chars(header.cc, MAIL_ADDRESS_LIST_MAX_CHARS);
    cut_chars(header.message_id, MAIL_ADDRESS_MAX_CHARS);
    cut_chars(header.message_id_norm, MAIL_ADDRESS_MAX_CHARS);
    cut_chars(header.in_reply_to, MAIL_ADDRESS_MAX_CHARS);
    cut_chars(header.references, MAIL_REFERENCES_MAX_CHARS);
    return header;
}

DbResult<HeaderStoreOutcome> mail_store_upsert_header(Connection const& connection, ScanScope const& scope,
    bool migrating, std::int64_t source_generation, MailHeader const& received, std::int64_t now)
{
    // Every stored header passes here, from either source: fields are cut before anything is compared or written.
    auto header = bounded_mail_header(received);
    // The write lock is taken before the lookup, so the lookup and the writes of one message are atomic; inside the
    // scan's batch of messages this is a savepoint of the batch's transaction.
    auto transaction = TRY(Transaction::begin_or_nest(connection));
    if (auto known = TRY(known_instance(connection, scope, header.uid))) {
        auto outcome = TRY(update_known(connection, scope, header, *known, now));
        TRY(transaction.commit());
        return outcome;
    }

    // The generations must differ: within one generation, two messages sharing an id are separate
    // instances, and a rebind would pull the first away from its own uid. A missing or empty id
    // cannot identify anything, so such messages go straight to the insert.
    bool weak_dedup = migrating && source_generation != scope.uid_validity && header.message_id_norm
        && !header.message_id_norm->empty();
    if (weak_dedup) {
        auto candidates = TRY(weak_candidates(connection, scope, source_generation, *header.message_id_norm));
        // Suppose generation 7 holds one item with this id and the scan is in generation 9. The
        // item moves to 9 with the new uid and keeps its item id and stored body. A second message
        // with the same id then finds no candidate left in 7 and is inserted. Had 7 held two such
        // items, neither would be touched, since picking one could attach the wrong history.
        if (candidates.size() == 1) {
            if (TRY(rebind(connection, scope, source_generation, candidates.front(), header.uid))) {
                TRY(transaction.commit());
                return HeaderStoreOutcome::Rebound;
            }
        } else if (candidates.size() > 1) {
            TRY(audit_ambiguous(connection, scope, candidates, now));
        }
    }

    TRY(insert_new(connection, scope, header, now));
    TRY(transaction.commit());
    return HeaderStoreOutcome::Inserted;
}

// Fills in the body of an existing item and marks it fetched. The text goes to item and the index;
// the raw HTML goes to mail_message and is not passed to the index.
DbResult<void> mail_store_body(Connection const& connection, std::int64_t item_id, std::string_view text,
    std::optional<std::string_view> html, std::int64_t now)
{
    auto transaction = TRY(Transaction::begin(connection));
    auto snippet = truncate_chars_ellipsis(text, SNIPPET_CHARS);
    TRY(item_fts_rewrite_body(connection, item_id, text, [&]() -> DbResult<void> {
        // The CASE reads the snippet as it was before this UPDATE, so one that came with the
        // header is kept and the body's opening words are used only where it was empty.
        TRY(connection.execute("UPDATE item SET body_text = ?2, body_state = 'fetched',\n"
                               "       snippet = CASE WHEN snippet = '' THEN ?3 ELSE snippet END, updated_at = ?4\n"
                               " WHERE id = ?1",
            item_id, text, snippet, now));
        return {};
    }));
    // HTML over the limit is dropped whole, not cut, since a cut could fall inside a tag. NULL is
    // then written, which also clears HTML kept from an earlier fetch, while the text is stored
    // regardless.
    std::optional<std::string_view> kept_html;
    if (html && html->size() <= BODY_HTML_MAX_BYTES)
        kept_html = html;
    TRY(connection.execute("UPDATE mail_message SET body_fetched_at = ?2, body_html_raw = ?3 WHERE item_id = ?1",
        item_id, now, kept_html));
    return transaction.commit();
}

// Drops the text and raw HTML of the given items and returns how many actually held a body.
// Setting body_state back to 'pending' marks the body as one to fetch again; the title and snippet
// stay. An empty list returns 0 without opening a transaction.
DbResult<std::int64_t> release_stored_body(
    Connection const& connection, std::span<std::int64_t const> item_ids, std::int64_t now)
{
    if (item_ids.empty())
        return 0;
    auto transaction = TRY(Transaction::begin(connection));
    std::int64_t released = 0;
    for (auto item_id : item_ids) {
        auto holds_body = TRY(connection.query_row(
            "SELECT CASE WHEN body_text IS NULL THEN 0 ELSE 1 END FROM item WHERE id = ?1",
            [](Statement& row) { return row.column_int64(0); }, item_id));
        // Skipping these avoids a needless index rewrite and keeps the count true: an id listed
        // twice has no body the second time and is counted once.
        if (!holds_body)
            continue;
        TRY(item_fts_rewrite(connection, item_id, [&]() -> DbResult<void> {
            TRY(connection.execute(
                "UPDATE item SET body_text = NULL, body_state = 'pending', updated_at = ?2 WHERE id = ?1", item_id,
                now));
            TRY(connection.execute("UPDATE mail_message SET body_html_raw = NULL WHERE item_id = ?1", item_id));
            return {};
        }));
        ++released;
    }
    TRY(transaction.commit());
    return released;
}

// Keeps the newest BODY_WINDOW bodies of one connector and releases the rest. Only items that hold
// a body count towards the window, so with a window of 3 and 5 stored bodies the 2 oldest are
// released, and a repeated run finds nothing more to do.
DbResult<std::int64_t> mail_body_retention(
    Connection const& connection, std::string_view connector_id, std::int64_t now)
{
    std::vector<std::int64_t> ids;
    {
        // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit. Ordering by id after
        // occurred_at settles ties, so messages of the same moment fall on the same side of the
        // window each time.
        auto statement = TRY(connection.prepare("SELECT i.id\n"
                                                "               FROM item i JOIN mail_message m ON m.item_id = i.id\n"
                                                "              WHERE m.connector_id = ?1\n"
                                                "                AND i.body_text IS NOT NULL\n"
                                                "              ORDER BY i.occurred_at DESC, i.id DESC\n"
                                                "              LIMIT -1 OFFSET ?2"));
        TRY(statement.bind_all(connector_id, BODY_WINDOW));
        // The ids are collected in full and the statement leaves scope before any release, because
        // clearing bodies changes the very set this query is paging through.
        while (TRY(statement.step()))
            ids.push_back(TRY(statement.column_int64(0)));
    }
    return release_stored_body(connection, ids, now);
}

} // namespace Quill
