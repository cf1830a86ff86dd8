#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// The read side of the mail store. Every list reads through `v_current_mail`, so stale instances, superseded
// generations and duplicate instances never show.

// The column list every mail list starts from; each query appends its own WHERE, ORDER BY and LIMIT.
std::string_view mail_base_select();

struct MailRow {
    std::int64_t id { 0 };
    std::string title;
    std::optional<std::string> from;
    std::string snippet;
    std::int64_t occurred_at { 0 };
    bool is_read { false };
    bool is_starred { false };
    std::string body_state;
    bool has_attachment { false };
    std::optional<std::int64_t> size_bytes;
    std::int64_t imap_uid { 0 };
    std::int64_t uid_validity { 0 };
    std::int64_t unconfirmed_streak { 0 };
    std::string connector_id;
};

// One message for display: the row, then what only the detail shows. The extras keep these defaults when their
// row cannot be read.
struct MailDetail {
    MailRow row;
    std::optional<std::string> body_text;
    std::string to_addrs;
    std::string cc_addrs;
    std::optional<std::string> message_id;
    std::string mailbox;
    bool body_kept { false };
    bool has_html { false };
};

Json mail_row_json(MailRow const& row);
Json mail_rows_json(std::vector<MailRow> const& rows);
Json mail_detail_json(std::optional<MailDetail> const& detail);

// Newest first (time, then item id), the limit clamped to 1..500 and the offset to at least 0; no connector id
// means all accounts (an empty one matches none).
DbResult<std::vector<MailRow>> mail_inbox_query(Connection const& connection, std::int64_t limit, std::int64_t offset,
    std::optional<std::string_view> connector_id);
// Unread rows newest first, the limit clamped to 1..200.
DbResult<std::vector<MailRow>> mail_unread_query(
    Connection const& connection, std::int64_t limit, std::optional<std::string_view> connector_id);
// None when the item is not a current mail instance.
DbResult<std::optional<MailDetail>> mail_detail_load(Connection const& connection, std::int64_t item_id);
// How many mail rows of the item's account are newer (every instance counts); 0 is the newest.
DbResult<std::int64_t> mail_newer_count(Connection const& connection, std::int64_t item_id);
// Every mail account with its unread current messages, by creation time then id.
DbResult<std::vector<std::pair<std::string, std::int64_t>>> mail_unread_by_connector(Connection const& connection);
// Unread current messages of one account, or of all.
DbResult<std::int64_t> count_unread_mail(Connection const& connection, std::optional<std::string_view> connector_id);

} // namespace Quill
