#include "mail/Queries.h"

#include "mail/Store.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

namespace {

DbResult<MailRow> map_row(Statement& row)
{
    MailRow mail;
    mail.id = TRY(row.column_int64(0));
    mail.title = TRY(row.column_text(1));
    mail.from = TRY(row.column_optional_text(2));
    mail.snippet = TRY(row.column_text(3));
    mail.occurred_at = TRY(row.column_int64(4));
    mail.is_read = TRY(row.column_int64(5)) != 0;
    mail.is_starred = TRY(row.column_int64(6)) != 0;
    mail.body_state = TRY(row.column_text(7));
    mail.has_attachment = TRY(row.column_int64(8)) != 0;
    mail.size_bytes = TRY(row.column_optional_int64(9));
    mail.imap_uid = TRY(row.column_int64(10));
    mail.uid_validity = TRY(row.column_int64(11));
    mail.unconfirmed_streak = TRY(row.column_int64(12));
    mail.connector_id = TRY(row.column_text(13));
    return mail;
}

template<typename... Args>
DbResult<std::vector<MailRow>> query_rows(Connection const& connection, std::string_view tail, Args const&... args)
{
    auto statement = TRY(connection.prepare(fmt::format("{}\n{}", mail_base_select(), tail)));
    TRY(statement.bind_all(args...));
    std::vector<MailRow> rows;
    while (TRY(statement.step()))
        rows.push_back(TRY(map_row(statement)));
    return rows;
}

} // namespace

std::string_view mail_base_select()
{
    // Texts are cut to the stored bounds: rows stored before them may hold a whole sender-made field.
    static std::string const select = fmt::format(
        "SELECT i.id, substr(i.title, 1, {0}), substr(i.from_addr, 1, {1}), substr(i.snippet, 1, {0}),\n"
        "       i.occurred_at, i.is_read, i.is_starred, i.body_state,\n"
        "       m.has_attachment, m.size_bytes, m.imap_uid, m.uid_validity, m.unconfirmed_streak, i.connector_id\n"
        "  FROM v_current_mail v\n"
        "  JOIN item i ON i.id = v.item_id\n"
        "  JOIN mail_message m ON m.item_id = v.item_id",
        MAIL_TITLE_MAX_CHARS, MAIL_ADDRESS_MAX_CHARS);
    return select;
}

Json mail_row_json(MailRow const& row)
{
    Json json = Json::object();
    json["itemId"] = row.id;
    json["title"] = row.title;
    json["fromAddr"] = row.from;
    json["snippet"] = row.snippet;
    json["occurredAt"] = row.occurred_at;
    json["isRead"] = row.is_read;
    json["isStarred"] = row.is_starred;
    json["bodyState"] = row.body_state;
    json["hasAttachment"] = row.has_attachment;
    json["sizeBytes"] = row.size_bytes;
    json["imapUid"] = row.imap_uid;
    json["uidValidity"] = row.uid_validity;
    json["unconfirmedStreak"] = row.unconfirmed_streak;
    json["connectorId"] = row.connector_id;
    return json;
}

Json mail_rows_json(std::vector<MailRow> const& rows)
{
    Json json = Json::array();
    for (auto const& row : rows)
        json.push_back(mail_row_json(row));
    return json;
}

Json mail_detail_json(std::optional<MailDetail> const& detail)
{
    if (!detail)
        return nullptr;
    Json json = mail_row_json(detail->row);
    json["bodyText"] = detail->body_text;
    json["toAddrs"] = detail->to_addrs;
    json["ccAddrs"] = detail->cc_addrs;
    json["messageId"] = detail->message_id;
    json["mailbox"] = detail->mailbox;
    json["bodyKept"] = detail->body_kept;
    json["hasHtml"] = detail->has_html;
    return json;
}

DbResult<std::vector<MailRow>> mail_inbox_query(
    Connection const& connection, std::int64_t limit, std::int64_t offset, std::optional<std::string_view> connector_id)
{
    return query_rows(connection,
        "WHERE (?3 IS NULL OR i.connector_id = ?3) ORDER BY i.occurred_at DESC, i.id DESC LIMIT ?1 OFFSET ?2",
        std::clamp<std::int64_t>(limit, 1, 500), std::max<std::int64_t>(offset, 0), connector_id);
}

DbResult<std::vector<MailRow>> mail_unread_query(
    Connection const& connection, std::int64_t limit, std::optional<std::string_view> connector_id)
{
    return query_rows(connection,
        "WHERE i.is_read = 0 AND (?2 IS NULL OR i.connector_id = ?2) ORDER BY i.occurred_at DESC, i.id DESC LIMIT ?1",
        std::clamp<std::int64_t>(limit, 1, 200), connector_id);
}

DbResult<std::optional<MailDetail>> mail_detail_load(Connection const& connection, std::int64_t item_id)
{
    auto rows = TRY(query_rows(connection, "WHERE v.item_id = ?1", item_id));
    if (rows.empty())
        return std::optional<MailDetail>();
    MailDetail detail;
    detail.row = std::move(rows.front());

    // The extras are a nicety: when they cannot be read the detail still shows with their defaults.
    auto extras = connection.query_row(
        fmt::format("SELECT i.body_text, substr(m.to_addrs, 1, {0}), substr(m.cc_addrs, 1, {0}),\n"
                    "       substr(m.message_id, 1, {1}), m.connector_id, m.mailbox, (m.body_html_raw IS NOT NULL)\n"
                    "  FROM item i JOIN mail_message m ON m.item_id = i.id WHERE i.id = ?1",
            MAIL_ADDRESS_LIST_MAX_CHARS, MAIL_ADDRESS_MAX_CHARS),
        [&](Statement& row) -> DbResult<MailDetail> {
            MailDetail read = detail;
            read.body_text = TRY(row.column_optional_text(0));
            read.to_addrs = TRY(row.column_text(1));
            read.cc_addrs = TRY(row.column_text(2));
            read.message_id = TRY(row.column_optional_text(3));
            read.row.connector_id = TRY(row.column_text(4));
            read.mailbox = TRY(row.column_text(5));
            read.has_html = TRY(row.column_int64(6)) != 0;
            return read;
        },
        item_id);
    if (extras)
        detail = std::move(*extras);

    detail.body_kept = TRY(mail_newer_count(connection, item_id)) < BODY_WINDOW;
    return std::optional<MailDetail>(std::move(detail));
}

DbResult<std::int64_t> mail_newer_count(Connection const& connection, std::int64_t item_id)
{
    struct Position {
        std::string connector_id;
        std::int64_t occurred_at;
    };
    auto position = TRY(connection.query_row(
        "SELECT m.connector_id, i.occurred_at FROM item i JOIN mail_message m ON m.item_id = i.id WHERE i.id = ?1",
        [](Statement& row) -> DbResult<Position> {
            auto connector_id = TRY(row.column_text(0));
            auto occurred_at = TRY(row.column_int64(1));
            return Position { std::move(connector_id), occurred_at };
        },
        item_id));
    return connection.query_row(
        "SELECT count(*) FROM item i JOIN mail_message m ON m.item_id = i.id\n"
        " WHERE m.connector_id = ?1\n"
        "   AND (i.occurred_at > ?2 OR (i.occurred_at = ?2 AND i.id > ?3))",
        [](Statement& row) { return row.column_int64(0); }, position.connector_id, position.occurred_at, item_id);
}

DbResult<std::vector<std::pair<std::string, std::int64_t>>> mail_unread_by_connector(Connection const& connection)
{
    // Each account counts its own unread items (an index holds them by account), so the current-mail rules run for
    // the unread rows only, each once, and nothing is grouped or sorted.
    auto statement = TRY(connection.prepare("SELECT c.id, (SELECT count(*) FROM item i\n"
                                            "                 JOIN v_current_mail v ON v.item_id = i.id\n"
                                            "                WHERE i.connector_id = c.id AND i.is_read = 0)\n"
                                            "  FROM connector c\n"
                                            " WHERE c.kind = 'imap'\n"
                                            " ORDER BY c.created_at, c.id"));
    std::vector<std::pair<std::string, std::int64_t>> counts;
    while (TRY(statement.step()))
        counts.emplace_back(TRY(statement.column_text(0)), TRY(statement.column_int64(1)));
    return counts;
}

DbResult<std::int64_t> count_unread_mail(Connection const& connection, std::optional<std::string_view> connector_id)
{
    // From the unread items alone: of one account through its index of unread items, of all through theirs.
    auto count = [](Statement& row) { return row.column_int64(0); };
    if (connector_id)
        return connection.query_row("SELECT count(*) FROM item i\n"
                                    "  JOIN v_current_mail v ON v.item_id = i.id\n"
                                    " WHERE i.connector_id = ?1 AND i.is_read = 0",
            count, *connector_id);
    return connection.query_row("SELECT count(*) FROM item i\n"
                                "  JOIN v_current_mail v ON v.item_id = i.id\n"
                                " WHERE i.is_read = 0",
        count);
}

} // namespace Quill
