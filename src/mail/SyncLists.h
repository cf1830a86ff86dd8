#pragma once

// What the user sees of and steers in an account's folder scan: the ignore and pending lists, the halt, the stored
// scan state and the health of the mail store.

#include "common/Json.h"
#include "storage/Database.h"
#include "storage/MailState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

struct AccountMailbox {
    std::string mailbox;
    bool halted { false };
};
// The account's folder and whether it is halted; "该账号尚未入职" without a folder row (or on any query error).
ErrorOr<AccountMailbox> account_mailbox(Connection const& connection, std::string_view connector_id, MailState& state);

struct SourceCoords {
    std::string connector_id;
    std::string mailbox;
    std::int64_t uid_validity { 0 };
    std::int64_t imap_uid { 0 };
};
// Where a stored message of the account lives on the server; "找不到这封邮件的源坐标" otherwise.
ErrorOr<SourceCoords> mail_source_coords(
    Connection const& connection, std::string_view connector_id, std::int64_t item_id);

// Puts the message's coordinates on the ignore list; an entry already there keeps its reason and time. Without a
// reason: "user_ignore_parse_failed".
ErrorOr<void> ignore_mail_item(Connection const& connection, std::string_view connector_id, std::int64_t item_id,
    std::optional<std::string> const& reason, std::int64_t now);
ErrorOr<void> unignore_mail_item(Connection const& connection, std::string_view connector_id, std::int64_t item_id);

// Newest ignore first.
ErrorOr<Json> mail_ignored_rows(Connection const& connection, std::string_view connector_id, MailState& state);
// Most attempts first, then the most recent.
ErrorOr<Json> mail_pending_rows(Connection const& connection, std::string_view connector_id, MailState& state);
// The stored scan state of the account's folder, or null when the folder has no row.
ErrorOr<Json> mail_folder_state_json(Connection const& connection, std::string_view connector_id, MailState& state);

// FTS5's integrity check of item_fts against item, and the current and unread mail counts. A check that finds the
// index damaged answers ftsOk false; any other failure of the check fails.
DbResult<Json> mail_health_json(Connection const& connection);

} // namespace Quill
