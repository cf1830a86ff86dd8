#include "mail/AccountSync.h"

#include "mail/Account.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace Quill {

std::string mail_sync_busy_text()
{
    return ui_error_string("mail.sync.busy", {}, "该文件夹正在同步，请稍后再试");
}

Imap::ImapConnectOptions account_imap_options(AccountCredentials credentials)
{
    Imap::ImapConnectOptions options;
    options.host = std::move(credentials.config.host);
    options.username = std::move(credentials.config.username);
    options.password = std::move(credentials.password);
    options.mailbox = std::move(credentials.config.mailbox);
    options.port = credentials.config.port;
    options.tls = credentials.config.tls;
    options.connect_timeout = std::chrono::seconds(15);
    options.read_timeout = std::chrono::seconds(60);
    options.write_timeout = std::chrono::seconds(30);
    options.session_timeout = std::chrono::seconds(600);
    return options;
}

namespace {

struct AccountSetting {
    AccountConfig config;
    std::string backend;
};

ErrorOr<AccountSetting> read_account_setting(DbHandle const& handle, std::string_view connector_id)
{
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    auto config = TRY(mail_account_config_json(connection, connector_id));
    auto backend = TRY(mail_backend_of(connection, connector_id));
    return AccountSetting { std::move(config), std::move(backend) };
}

ErrorOr<MailSyncTarget> sync_target(DbHandle const& handle, std::string_view connector_id,
    AccountSetting const& setting, std::int64_t unconfirmed_limit)
{
    MailSyncTarget target { std::string(connector_id), setting.config.mailbox, {}, unconfirmed_limit };
    if (setting.backend == "gmail") {
        target.source = GmailFolder { std::string(connector_id), setting.config.mailbox };
        return target;
    }
    auto credentials = TRY([&]() -> ErrorOr<AccountCredentials> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        return mail_account_credentials(connection, connector_id);
    }());
    target.source = account_imap_options(std::move(credentials));
    return target;
}

void keep_body_window(DbHandle const& handle, std::string_view connector_id, std::int64_t now)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return;
    auto released = mail_body_retention(*connection, connector_id, now);
    auto id = std::string(connector_id);
    if (!released)
        std::fprintf(stderr, "[mail] %s 清理窗口外正文失败：%s\n", id.c_str(), released.error().to_string().c_str());
    else if (*released > 0)
        std::fprintf(stderr, "[mail] %s 清掉 %lld 封窗口外的正文\n", id.c_str(), static_cast<long long>(*released));
}

} // namespace

ErrorOr<FolderScanReport> mail_sync_account(DbHandle const& handle, MailState& state, std::string_view connector_id,
    std::int64_t unconfirmed_limit, ScanOptions const& options)
{
    auto setting = TRY(read_account_setting(handle, connector_id));
    auto folder_lock = state.scan_lock({ std::string(connector_id), setting.config.mailbox });
    std::unique_lock guard(*folder_lock, std::try_to_lock);
    if (!guard.owns_lock())
        return std::unexpected(Error::message(mail_sync_busy_text()));

    auto target = TRY(sync_target(handle, connector_id, setting, unconfirmed_limit));
    auto report = TRY(mail_scan_folder(handle, target, state, options));
    keep_body_window(handle, connector_id, options.clock ? options.clock() : now_ms());
    return report;
}

} // namespace Quill
