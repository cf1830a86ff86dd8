#include "mail/ReadState.h"

#include "mail/Account.h"
#include "mail/AccountSync.h"
#include "mail/OnDemand.h"
#include "mail/TaskFailure.h"
#include "mail/imap/ImapSession.h"
#include "storage/MailState.h"

#include <fmt/format.h>
#include <map>
#include <tuple>

namespace Quill {

DbResult<int> item_set_read(Connection const& connection, std::int64_t item_id, bool read, std::int64_t now)
{
    return connection.execute(
        "UPDATE item SET is_read = ?1, updated_at = ?2\n          WHERE id = ?3 AND is_read <> ?1", read, now, item_id);
}

DbResult<std::optional<SourceCoords>> mail_current_coords(Connection const& connection, std::int64_t item_id)
{
    return connection.query_optional(
        "SELECT m.connector_id, m.mailbox, m.uid_validity, m.imap_uid\n"
        "               FROM v_current_mail v\n"
        "               JOIN mail_message m ON m.item_id = v.item_id\n"
        "              WHERE v.item_id = ?1",
        [](Statement& row) -> DbResult<SourceCoords> {
            auto connector_id = TRY(row.column_text(0));
            auto mailbox = TRY(row.column_text(1));
            auto uid_validity = TRY(row.column_int64(2));
            auto imap_uid = TRY(row.column_int64(3));
            return SourceCoords { std::move(connector_id), std::move(mailbox), uid_validity, imap_uid };
        },
        item_id);
}

Json mark_all_read_report_json(MarkAllReadReport const& report)
{
    Json json = Json::object();
    json["marked"] = report.marked;
    json["pushed"] = report.pushed;
    json["errors"] = report.errors;
    return json;
}

namespace {

// One message's \Seen, set or cleared.
ErrorOr<void> push_seen(Imap::ImapConnectOptions options, SourceCoords const& coords, bool read)
{
    auto source = TRY(imap_open_generation(std::move(options), coords.mailbox, coords.uid_validity));
    auto stored = Imap::imap_set_seen(*source, coords.imap_uid, read);
    if (stored)
        Imap::imap_logout(*source);
    Imap::imap_source_drop(std::move(source));
    return stored;
}

// Runs the push in the blocking pool and turns its outcome into the command's answer: null, or the warning.
ErrorOr<Json> pushed_answer(
    Imap::ImapConnectOptions options, SourceCoords const& coords, bool read, std::string_view warning_prefix)
{
    // The outer failure is the task's own; the inner one is the push's, answered as a warning.
    auto pushed = run_blocking([&]() -> ErrorOr<ErrorOr<void>> { return push_seen(std::move(options), coords, read); },
        [](std::string failure) { return Error::message("同步已读状态失败：" + failure); });
    if (!pushed)
        return std::unexpected(std::move(pushed.error()));
    if (!*pushed)
        return Json(std::string(warning_prefix) + pushed->error().to_string());
    return Json(nullptr);
}

ErrorOr<Json> mark_read(MailState const& state, std::int64_t item_id)
{
    auto handle = TRY(app_db_handle(state));
    SourceCoords coords;
    {
        auto connection = TRY(open_db(*handle, OPEN_READ_WRITE, true));
        auto found = TRY(mail_current_coords(connection, item_id));
        if (!found)
            return std::unexpected(Error::message("找不到这封邮件的源坐标"));
        coords = std::move(*found);
        TRY(item_set_read(connection, item_id, true));
    }
    auto credentials = [&]() -> ErrorOr<AccountCredentials> {
        auto connection = TRY(open_db(*handle, OPEN_READ_WRITE, true));
        return mail_account_credentials(connection, coords.connector_id);
    }();
    if (!credentials)
        return Json("本地已标为已读，但读不到这个账号的凭证，未能同步到服务器：" + credentials.error().to_string());
    return pushed_answer(
        account_imap_options(std::move(*credentials)), coords, true, "本地已标为已读，但未能同步到服务器：");
}

ErrorOr<Json> set_read(MailState const& state, std::string const& id, std::int64_t item_id, bool read)
{
    auto handle = TRY(app_db_handle(state));
    {
        auto connection = TRY(open_db(*handle, OPEN_READ_WRITE, true));
        TRY(item_set_read(connection, item_id, read));
    }
    auto connection = TRY(open_db(*handle, OPEN_READ_WRITE, true));
    auto options = account_imap_options(TRY(mail_account_credentials(connection, id)));
    // The message's own folder and generation, not the account's configured folder, which may have changed.
    auto coords = TRY(mail_source_coords(connection, id, item_id));
    connection = Connection();
    return pushed_answer(std::move(options), coords, read, "本地已更新，但未能同步到服务器：");
}

struct UnreadFolder {
    std::string connector_id;
    std::string mailbox;
    std::int64_t uid_validity { 0 };
    auto operator<=>(UnreadFolder const&) const = default;
};

DbResult<std::map<UnreadFolder, std::vector<std::int64_t>>> unread_by_folder(
    DbHandle const& handle, std::optional<std::string> const& target)
{
    auto connection = TRY(open_db(handle, OPEN_READ_ONLY, false));
    auto statement
        = TRY(connection.prepare("SELECT m.connector_id, m.mailbox, m.uid_validity, m.imap_uid\n"
                                 "           FROM v_current_mail v\n"
                                 "           JOIN item i         ON i.id = v.item_id\n"
                                 "           JOIN mail_message m ON m.item_id = v.item_id\n"
                                 "          WHERE i.is_read = 0\n"
                                 "            AND (?1 IS NULL OR m.connector_id = ?1)\n"
                                 "          ORDER BY m.connector_id, m.mailbox, m.uid_validity, m.imap_uid"));
    TRY(statement.bind_all(target));
    std::map<UnreadFolder, std::vector<std::int64_t>> folders;
    while (TRY(statement.step())) {
        auto connector_id = TRY(statement.column_text(0));
        auto mailbox = TRY(statement.column_text(1));
        auto uid_validity = TRY(statement.column_int64(2));
        auto imap_uid = TRY(statement.column_int64(3));
        folders[UnreadFolder { std::move(connector_id), std::move(mailbox), uid_validity }].push_back(imap_uid);
    }
    return folders;
}

// Every UID of one folder generation, STORE_BATCH_UIDS per command; the first failure ends the folder.
ErrorOr<void> push_folder(Imap::ImapSource& source, std::vector<std::int64_t> const& uids)
{
    for (std::size_t start = 0; start < uids.size(); start += STORE_BATCH_UIDS) {
        TRY(Imap::scan_deadline_exceeded(source.deadline()));
        auto end = std::min(uids.size(), start + STORE_BATCH_UIDS);
        std::string set;
        for (auto i = start; i < end; ++i)
            set += (i > start ? "," : "") + std::to_string(uids[i]);
        auto stored = Imap::imap_uid_store(source.client(), set, "+FLAGS (\\Seen)");
        if (!stored)
            return std::unexpected(Error::message(fmt::format("批量写 FLAGS 失败：{}", stored.error())));
    }
    return {};
}

} // namespace

ErrorOr<MarkAllReadReport> mail_mark_all_read_run(DbHandle const& handle, std::optional<std::string> const& target)
{
    MarkAllReadReport report;
    auto folders = TRY(unread_by_folder(handle, target));
    std::optional<std::string> account;
    std::optional<ErrorOr<Imap::ImapConnectOptions>> options;
    for (auto const& [folder, uids] : folders) {
        if (folder.connector_id != account) {
            account = folder.connector_id;
            auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
            auto credentials = mail_account_credentials(connection, folder.connector_id);
            if (credentials)
                options = account_imap_options(std::move(*credentials));
            else
                options = std::unexpected(std::move(credentials.error()));
            if (!*options)
                report.errors.push_back(fmt::format("{}：{}", folder.connector_id, (*options).error().to_string()));
        }
        if (!*options)
            continue;
        auto pushed = [&]() -> ErrorOr<void> {
            auto source = TRY(imap_open_generation(**options, folder.mailbox, folder.uid_validity));
            auto stored = push_folder(*source, uids);
            Imap::imap_logout(*source);
            Imap::imap_source_drop(std::move(source));
            return stored;
        }();
        if (pushed)
            report.pushed += static_cast<std::int64_t>(uids.size());
        else
            report.errors.push_back(
                fmt::format("{}/{}：{}", folder.connector_id, folder.mailbox, pushed.error().to_string()));
    }
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    report.marked = TRY(connection.execute("UPDATE item SET is_read = 1, updated_at = ?1\n"
                                           "          WHERE is_read = 0\n"
                                           "            AND id IN (\n"
                                           "                SELECT v.item_id\n"
                                           "                  FROM v_current_mail v\n"
                                           "                  JOIN mail_message m ON m.item_id = v.item_id\n"
                                           "                 WHERE (?2 IS NULL OR m.connector_id = ?2))",
        now_ms(), target));
    return report;
}

void register_mail_read_state_commands(CommandRegistry& registry)
{
    registry.add_async("mail_mark_read", { "itemId", "state" },
        [](std::int64_t item_id, State<MailState> state) { return mark_read(*state, item_id); });

    registry.add_async("mail_set_read", { "id", "itemId", "read", "state" },
        [](std::string id, std::int64_t item_id, bool read, State<MailState> state) {
            return set_read(*state, id, item_id, read);
        });

    registry.add_async("mail_mark_all_read", { "id", "state" },
        [](std::optional<std::string> id, State<MailState> state) -> ErrorOr<Json> {
            auto handle = TRY(app_db_handle(*state));
            auto report = TRY(run_blocking([&] { return mail_mark_all_read_run(*handle, id); },
                [](std::string failure) { return Error::message("标记已读失败：" + failure); }));
            return mark_all_read_report_json(report);
        });
}

} // namespace Quill
