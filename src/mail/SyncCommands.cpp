/*
 * Binds the mail sync commands to the functions that do the work and hands back their results as
 * JSON or text. Syncs and the full-text check run through in_blocking_pool on a database handle
 * taken beforehand, while the folder state and list commands run directly on a connection from
 * AppDb. mail_sync_all reads the account list first, then syncs the accounts one after another and
 * reports a row for each, so one failing account does not stop the rest.
 */
#include "mail/SyncCommands.h"

#include "commands_decl/AppDb.h"
#include "common/Confined.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"
#include "data_scope/SyncLog.h"
#include "lib/Runtime.h"
#include "mail/Account.h"
#include "mail/AccountSync.h"
#include "mail/SyncLists.h"
#include "mail/TaskFailure.h"

#include <algorithm>
#include <vector>

namespace Quill {

// Splits the text into views and joins the last ones, so `text` has to outlive `all`. For
// "a\r\nb\n" the loop yields "a" and "b": the final line feed leaves `rest` empty and adds no
// empty third line. Empty input gives an empty string.
std::string log_tail_lines(std::string_view bytes, std::optional<std::uint64_t> lines)
{
    // Clamped while still 64 bits wide, so a huge request is cut before the cast can narrow it: 0
    // becomes 1 and 5000 becomes 200.
    auto wanted = static_cast<std::size_t>(std::clamp<std::uint64_t>(lines.value_or(40), 1, 200));
    auto text = utf8_lossy(bytes);
    std::vector<std::string_view> all;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // A carriage return is dropped only in front of a line feed; one that ends an unterminated
        // last line stays.
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        all.push_back(line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    std::string tail;
    // Taking the minimum first keeps the unsigned subtraction from wrapping: 3 lines with 40
    // wanted start at 0, 50 lines start at 10.
    auto first = all.size() - std::min(all.size(), wanted);
    for (auto i = first; i < all.size(); ++i) {
        if (i > first)
            tail += '\n';
        tail += all[i];
    }
    return tail;
}

namespace {

constexpr std::string_view SYNC_TASK = "sync.task";
constexpr std::string_view SYNC_TASK_TEXT = "同步任务失败";
constexpr std::string_view HEALTH_TASK = "health.task";
constexpr std::string_view HEALTH_TASK_TEXT = "邮件健康检查失败";

// `reason` is empty only for status "ok"; "skipped" and "error" rows carry one and report 0
// inserted.
Json sync_all_row(
    MailConnectorRow const& account, std::string_view status, std::int64_t inserted, std::optional<std::string> reason)
{
    Json row = Json::object();
    row["id"] = account.id;
    row["displayName"] = account.display_name;
    row["status"] = status;
    row["inserted"] = inserted;
    row["reason"] = std::move(reason);
    return row;
}

// One account of mail_sync_all. Accounts that cannot sync are skipped without touching the network.
Json sync_one_of_all(DbHandle const& handle, MailState& state, MailConnectorRow const& account, std::int64_t limit)
{
    // The first check that applies gives the reason, so a disabled account without a password
    // reports "disabled".
    if (!account.enabled)
        return sync_all_row(account, "skipped", 0, "disabled");
    if (!account.has_password)
        return sync_all_row(account, "skipped", 0, "no-password");
    if (!account.onboarded)
        return sync_all_row(account, "skipped", 0, "not-onboarded");
    auto report = mail_sync_account(handle, state, account.id, limit);
    if (!report) {
        auto text = report.error().to_string();
        // Busy is recognised by its error text alone. If the sync reported it in other words than
        // mail_sync_busy_text(), the account would show up as "error" here.
        if (text == mail_sync_busy_text())
            return sync_all_row(account, "skipped", 0, "busy");
        return sync_all_row(account, "error", 0, std::move(text));
    }
    // A halted scan comes back as a successful report with the halt reason in it, so it has to be
    // checked before the "ok" row.
    if (report->halted)
        return sync_all_row(account, "skipped", 0, *report->halted);
    return sync_all_row(account, "ok", report->inserted, std::nullopt);
}

// Only failing to open the database or to list the accounts fails the whole call.
ErrorOr<Json> sync_all(DbHandle const& handle, MailState& state, std::int64_t limit)
{
    // The lambda limits the connection's life to the listing; it is not held open while the
    // accounts sync, which may take long.
    auto accounts = TRY([&]() -> DbResult<std::vector<MailConnectorRow>> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        return mail_connectors_list(connection);
    }());
    Json rows = Json::array();
    for (auto const& account : accounts)
        rows.push_back(sync_one_of_all(handle, state, account, limit));
    return rows;
}

void register_sync_commands(CommandRegistry& registry)
{
    registry.add_async("mail_sync", { "id", "unconfirmedLimit", "state" },
        [](std::string id, std::optional<std::int64_t> limit, State<MailState> state) -> ErrorOr<Json> {
            auto handle = TRY(app_db_handle(*state));
            // The job captures `handle`, `state`, `id` and `limit` by reference. They live in this
            // frame, so it must not be left before the job has finished.
            auto report = TRY(in_blocking_pool(SYNC_TASK, SYNC_TASK_TEXT, [&]() -> ErrorOr<FolderScanReport> {
                return mail_sync_account(*handle, *state, id, limit.value_or(DEFAULT_UNCONFIRMED_LIMIT));
            }));
            return folder_scan_report_json(report);
        });

    registry.add_async("mail_sync_all", { "unconfirmedLimit", "state" },
        [](std::optional<std::int64_t> limit, State<MailState> state) -> ErrorOr<Json> {
            auto handle = TRY(app_db_handle(*state));
            return in_blocking_pool(SYNC_TASK, SYNC_TASK_TEXT, [&]() -> ErrorOr<Json> {
                // The limit goes to each account in full; it is not a total shared by the run.
                return sync_all(*handle, *state, limit.value_or(DEFAULT_UNCONFIRMED_LIMIT));
            });
        });

    registry.add_sync("mail_folder_state", { "id", "state" }, [](std::string id, State<MailState> state) {
        return AppDb(state->db()).run({}, [&](Connection& connection) {
            return mail_folder_state_json(connection, id, *state);
        });
    });

    // Reads the file on the command's own task: it is kept near 200 KiB at most.
    registry.add_async(
        "mail_sync_log_tail", { "lines" }, [](App& app, std::optional<std::uint64_t> lines) -> Result<std::string> {
            // Each failure below answers an empty string, so the caller cannot tell a missing log
            // from one that could not be read.
            auto folder = resolve_app_data_dir(app.paths());
            if (!folder)
                return std::string();
            // Read through the owner, and only as much as the log keeps before it is cut: an overgrown (or sparse)
            // file is never read whole.
            auto file = ConfinedPath::in_root(*folder, SYNC_LOG_FILE_NAME);
            if (!file)
                return std::string();
            // A tail cut by bytes may begin inside a line or a multi-byte character. The lossy
            // decoding copes with the latter, and a partial first line shows only when the
            // requested lines reach back that far.
            auto bytes = confined_read_tail(*file, SYNC_LOG_CUT_BYTES);
            if (!bytes)
                return std::string();
            return log_tail_lines(*bytes, lines);
        });
}

void register_list_commands(CommandRegistry& registry)
{
    registry.add_sync("mail_ignored", { "id", "state" }, [](std::string id, State<MailState> state) {
        return AppDb(state->db()).run({}, [&](Connection& connection) {
            return mail_ignored_rows(connection, id, *state);
        });
    });

    registry.add_sync("mail_pending", { "id", "state" }, [](std::string id, State<MailState> state) {
        return AppDb(state->db()).run({}, [&](Connection& connection) {
            return mail_pending_rows(connection, id, *state);
        });
    });

    registry.add_sync("mail_ignore", { "id", "itemId", "reason" },
        [](std::string id, std::int64_t item_id, std::optional<std::string> reason, AppDb db) {
            return db.run({}, [&](Connection& connection) -> ErrorOr<std::nullptr_t> {
                TRY(ignore_mail_item(connection, id, item_id, reason, now_ms()));
                return nullptr;
            });
        });

    registry.add_sync("mail_unignore", { "id", "itemId" }, [](std::string id, std::int64_t item_id, AppDb db) {
        return db.run({}, [&](Connection& connection) -> ErrorOr<std::nullptr_t> {
            TRY(unignore_mail_item(connection, id, item_id));
            return nullptr;
        });
    });

    registry.add_sync("mail_clear_halt", { "id", "state" }, [](std::string id, State<MailState> state) {
        return AppDb(state->db()).run({}, [&](Connection& connection) -> ErrorOr<bool> {
            // The halt is looked up in MailState by account and folder, so the folder name has to
            // be read from the database first. An account without a folder row fails here.
            auto folder = TRY(account_mailbox(connection, id, *state));
            return folder_clear_halt(*state, id, folder.mailbox);
        });
    });

    // The check is an INSERT into the index, so it needs a read-write connection.
    // The full-text check reads the whole index (seconds at 100,000 messages): never on the interface's thread.
    registry.add_async("mail_health", { "state" }, [](State<MailState> state) -> ErrorOr<Json> {
        auto handle = TRY(app_db_handle(*state));
        return in_blocking_pool(HEALTH_TASK, HEALTH_TASK_TEXT, [&]() -> ErrorOr<Json> {
            // Opened inside the job, so the connection is created, used and closed there.
            auto connection = TRY(open_db(*handle, OPEN_READ_WRITE, true));
            return mail_health_json(connection);
        });
    });
}

} // namespace

void register_mail_sync_commands(CommandRegistry& registry)
{
    register_sync_commands(registry);
    register_list_commands(registry);
}

} // namespace Quill
