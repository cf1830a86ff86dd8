#include "mail/OnDemand.h"

#include "mail/Account.h"
#include "mail/AccountSync.h"
#include "mail/Mime.h"
#include "mail/Store.h"
#include "mail/TaskFailure.h"
#include "mail/gmail/GmailSignIn.h"
#include "mail/gmail/GmailSource.h"
#include "mail/imap/ImapSession.h"
#include "storage/MailState.h"

#include <fmt/format.h>

namespace Quill {

Error older_generation_error()
{
    return Imap::coded_error("fetch.generation", {},
        "这封邮件属于文件夹的旧代次（服务器的 UIDVALIDITY 已变），它的 UID 现在可能指向另一封邮件：请先同步再操作");
}

ErrorOr<std::unique_ptr<Imap::ImapSource>> imap_open_generation(
    Imap::ImapConnectOptions options, std::string const& mailbox, std::int64_t uid_validity)
{
    options.mailbox = mailbox;
    auto source = TRY(Imap::imap_connect_login(options));
    if (source->uid_validity() != uid_validity) {
        Imap::imap_source_drop(std::move(source));
        return std::unexpected(older_generation_error());
    }
    return source;
}

ErrorOr<std::int64_t> mail_account_onboard_imap(
    DbHandle const& handle, std::string_view connector_id, Imap::ImapConnectOptions const& options)
{
    auto source = TRY(Imap::imap_connect_login(options));
    std::int64_t uid_validity = source->uid_validity();
    // Stored first: LOGOUT only ends the session, and a server slow to answer it must not hold the answer back.
    auto stored = [&]() -> DbResult<void> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        return mail_mailbox_insert(connection, connector_id, options.mailbox, uid_validity);
    }();
    Imap::imap_source_drop(std::move(source));
    TRY(stored);
    return uid_validity;
}

namespace {

struct StoredCoords {
    std::string mailbox;
    std::int64_t uid_validity { 0 };
    std::int64_t imap_uid { 0 };
};

ErrorOr<StoredCoords> stored_coords(Connection const& connection, std::string_view connector_id, std::int64_t item_id)
{
    auto coords = TRY(connection.query_optional(
        "SELECT mailbox, uid_validity, imap_uid FROM mail_message WHERE item_id = ?1 AND connector_id = ?2",
        [](Statement& row) -> DbResult<StoredCoords> {
            auto mailbox = TRY(row.column_text(0));
            auto uid_validity = TRY(row.column_int64(1));
            auto imap_uid = TRY(row.column_int64(2));
            return StoredCoords { std::move(mailbox), uid_validity, imap_uid };
        },
        item_id, connector_id));
    if (!coords)
        return std::unexpected(Imap::coded_error("noSourceCoords", {}, "找不到这封邮件的源坐标"));
    return std::move(*coords);
}

// The whole message of a FETCH answer, taken out of it: BODY[] without a section, or RFC822.
std::optional<std::string> take_whole_message(std::vector<Imap::Response>& responses)
{
    for (auto& response : responses) {
        for (auto const* name : { "BODY[]", "RFC822" }) {
            if (auto* value = Imap::fetch_item(response, name))
                return std::move(value->text);
        }
    }
    return std::nullopt;
}

} // namespace

ErrorOr<std::string> mail_fetch_body_imap(
    DbHandle const& handle, std::string_view connector_id, std::int64_t item_id, Imap::ImapConnectOptions options)
{
    auto coords = TRY([&]() -> ErrorOr<StoredCoords> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        return stored_coords(connection, connector_id, item_id);
    }());
    auto source = TRY(imap_open_generation(std::move(options), coords.mailbox, coords.uid_validity));
    auto fetched = [&]() -> ErrorOr<std::string> {
        TRY(Imap::scan_deadline_exceeded(source->deadline()));
        auto responses = Imap::imap_uid_fetch(source->client(), std::to_string(coords.imap_uid), "(BODY.PEEK[])");
        if (!responses) {
            TRY(Imap::scan_deadline_exceeded(source->deadline()));
            return std::unexpected(
                Error::message(fmt::format("FETCH 正文失败（uid={}）：{}", coords.imap_uid, responses.error())));
        }
        auto raw = take_whole_message(*responses);
        if (!raw)
            return std::unexpected(Error::message(fmt::format("正文缺失（uid={}）", coords.imap_uid)));
        return std::move(*raw);
    }();
    if (!fetched) {
        Imap::imap_source_drop(std::move(source));
        return std::unexpected(std::move(fetched.error()));
    }
    MimeLimitsHit limits;
    auto text = mime_readable_or_why(mime_text_body(*fetched, &limits), limits);
    auto html = mime_html_part(*fetched);
    // Stored before LOGOUT: the body is here, and a server slow to answer LOGOUT must not hold it back.
    auto stored = [&]() -> DbResult<void> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        std::optional<std::string_view> html_view;
        if (html)
            html_view = *html;
        return mail_store_body(connection, item_id, text, html_view);
    }();
    Imap::imap_source_drop(std::move(source));
    TRY(stored);
    return text;
}

ErrorOr<std::string> mail_fetch_body_gmail_task(
    DbHandle const& handle, std::string_view connector_id, std::int64_t item_id)
{
    // Each read holds its own short connection: none stays open across the request to Google.
    auto uid = TRY([&]() -> ErrorOr<std::int64_t> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        auto found = connection.query_row(
            "SELECT imap_uid FROM mail_message WHERE item_id = ?1 AND connector_id = ?2",
            [](Statement& row) { return row.column_int64(0); }, item_id, connector_id);
        if (!found)
            return std::unexpected(Imap::coded_error("noSourceCoords", {}, "找不到这封邮件的源坐标"));
        return *found;
    }());
    auto message_id = TRY([&]() -> ErrorOr<std::string> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        auto found = connection.query_row(
            "SELECT message_id FROM mail_gmail_uid WHERE connector_id = ?1 AND uid = ?2",
            [](Statement& row) { return row.column_text(0); }, connector_id, uid);
        if (!found)
            return std::unexpected(Imap::coded_error("gmailNoId", {}, "找不到这封 Gmail 邮件的 id（映射表缺失）"));
        return std::move(*found);
    }());
    auto session = TRY(Gmail::gmail_auth_load(connector_id));
    auto message = TRY(Gmail::gmail_fetch_raw(session, message_id));
    MimeLimitsHit limits;
    auto text = mime_readable_or_why(mime_text_body(message.raw, &limits), limits);
    auto html = mime_html_part(message.raw);
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    std::optional<std::string_view> html_view;
    if (html)
        html_view = *html;
    TRY(mail_store_body(connection, item_id, text, html_view));
    return text;
}

namespace {

// The account's IMAP settings and password, read on the command's task.
ErrorOr<Imap::ImapConnectOptions> imap_options_of(DbHandle const& handle, std::string_view connector_id)
{
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    return account_imap_options(TRY(mail_account_credentials(connection, connector_id)));
}

ErrorOr<std::string> backend_of(DbHandle const& handle, std::string_view connector_id)
{
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    return mail_backend_of(connection, connector_id);
}

ErrorOr<std::string> mailbox_of(DbHandle const& handle, std::string_view connector_id)
{
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    return TRY(mail_account_config_json(connection, connector_id)).mailbox;
}

} // namespace

void register_mail_on_demand_commands(CommandRegistry& registry)
{
    registry.add_async(
        "mail_account_onboard", { "id", "state" }, [](std::string id, State<MailState> state) -> ErrorOr<std::int64_t> {
            auto handle = TRY(app_db_handle(*state));
            if (TRY(backend_of(*handle, id)) == "gmail") {
                auto mailbox = TRY(mailbox_of(*handle, id));
                return in_blocking_pool("onboard.task", "入职任务失败",
                    [&]() -> ErrorOr<std::int64_t> { return TRY(Gmail::gmail_onboard(*handle, id, mailbox)); });
            }
            auto options = TRY(imap_options_of(*handle, id));
            return in_blocking_pool("onboard.task", "入职任务失败",
                [&]() -> ErrorOr<std::int64_t> { return mail_account_onboard_imap(*handle, id, options); });
        });

    registry.add_async("mail_fetch_body", { "id", "itemId", "state" },
        [](std::string id, std::int64_t item_id, State<MailState> state) -> ErrorOr<std::string> {
            auto handle = TRY(app_db_handle(*state));
            if (TRY(backend_of(*handle, id)) == "gmail")
                return in_blocking_pool("fetch.body", "取正文失败",
                    [&]() -> ErrorOr<std::string> { return mail_fetch_body_gmail_task(*handle, id, item_id); });
            auto options = TRY(imap_options_of(*handle, id));
            return in_blocking_pool("fetch.body", "取正文失败",
                [&]() -> ErrorOr<std::string> { return mail_fetch_body_imap(*handle, id, item_id, options); });
        });
}

} // namespace Quill
