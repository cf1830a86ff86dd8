#include "mail/FolderScan.h"

#include "common/Uuid.h"
#include "mail/gmail/GmailSource.h"
#include "mail/imap/ImapSession.h"
#include "storage/StatementCache.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <unistd.h>

namespace Quill {

void FolderScanReport::add_error(std::string text)
{
    if (errors.size() < SCAN_REPORT_MAX_ERRORS)
        errors.push_back(std::move(text));
}

Json folder_scan_report_json(FolderScanReport const& report)
{
    Json json = Json::object();
    json["connectorId"] = report.connector_id;
    json["mailbox"] = report.mailbox;
    json["attempt"] = report.attempt;
    json["uidValidity"] = report.uid_validity;
    json["listed"] = report.listed;
    json["inserted"] = report.inserted;
    json["rebound"] = report.rebound;
    json["updated"] = report.updated;
    json["ftsRewritten"] = report.fts_rewritten;
    json["ignored"] = report.ignored;
    json["skipped"] = report.skipped;
    json["unconfirmed"] = report.unconfirmed;
    json["complete"] = report.complete;
    json["halted"] = report.halted;
    json["errors"] = report.errors;
    return json;
}

ErrorOr<std::unique_ptr<MailSource>> open_mail_source(DbHandle const& handle, MailSyncTarget const& target)
{
    if (auto const* imap = std::get_if<Imap::ImapConnectOptions>(&target.source))
        return std::unique_ptr<MailSource>(TRY(Imap::imap_connect_login(*imap)));
    auto const& gmail = std::get<GmailFolder>(target.source);
    return std::unique_ptr<MailSource>(TRY(Gmail::gmail_list_messages(handle, gmail.connector_id, gmail.label)));
}

bool folder_halted(MailState& state, std::string_view connector_id, std::string_view mailbox)
{
    std::lock_guard guard(state.halted_lock());
    return state.halted_folders().contains({ std::string(connector_id), std::string(mailbox) });
}

void folder_halt(MailState& state, std::string_view connector_id, std::string_view mailbox)
{
    std::lock_guard guard(state.halted_lock());
    state.halted_folders().insert({ std::string(connector_id), std::string(mailbox) });
}

bool folder_clear_halt(MailState& state, std::string_view connector_id, std::string_view mailbox)
{
    std::lock_guard guard(state.halted_lock());
    return state.halted_folders().erase({ std::string(connector_id), std::string(mailbox) }) > 0;
}

void sync_audit_insert(Connection const& connection, SyncAuditRecord const& record, std::int64_t now)
{
    auto inserted = connection.execute("INSERT INTO sync_audit\n"
                                       "                   (connector_id, scope, mailbox, attempt, code, level, "
                                       "message, detail_json, created_at)\n"
                                       "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        record.connector_id, record.scope, record.mailbox, record.attempt, record.code, record.level, record.message,
        record.detail_json, now);
    if (!inserted)
        std::fprintf(stderr, "[mail] 审计写入失败（已降级为日志）：%s / code=%.*s / %.*s\n",
            inserted.error().to_string().c_str(), static_cast<int>(record.code.size()), record.code.data(),
            static_cast<int>(record.message.size()), record.message.data());
}

DbResult<FolderScanState> folder_scan_state(
    Connection const& connection, std::string_view connector_id, std::string_view mailbox)
{
    return connection.query_row(
        "SELECT scan_attempt_id, uid_validity FROM mail_mailbox\n          WHERE connector_id = ?1 AND mailbox = ?2",
        [](Statement& row) -> DbResult<FolderScanState> {
            return FolderScanState { TRY(row.column_int64(0)), TRY(row.column_int64(1)) };
        },
        connector_id, mailbox);
}

std::string json_u64_array(std::span<std::int64_t const> values)
{
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += ',';
        text += std::to_string(values[i]);
    }
    text += ']';
    return text;
}

std::vector<std::int64_t> scan_select_uids(std::span<std::int64_t const> listed, std::span<std::int64_t const> pending,
    std::optional<std::int64_t> highest_stored)
{
    std::set<std::int64_t> pending_set(pending.begin(), pending.end());
    std::size_t first_kept = listed.size() > FIRST_SCAN_UIDS ? listed.size() - FIRST_SCAN_UIDS : 0;
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        auto uid = listed[i];
        bool wanted = highest_stored ? uid > *highest_stored : i >= first_kept;
        if (wanted || pending_set.contains(uid))
            kept.push_back(uid);
    }
    return kept;
}

DbResult<void> scan_mark_seen(Connection const& connection, ScanScope const& scope, std::span<std::int64_t const> uids)
{
    // One statement per part, each its own short write: a listing of millions of UIDs never holds the write lock
    // for long, and other writers get their turn between the parts.
    auto statement
        = TRY(connection.prepare("UPDATE mail_message SET last_seen_scan_id = ?4, is_stale = 0, vanished_at = NULL\n"
                                 " WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3\n"
                                 "   AND imap_uid IN (SELECT value FROM json_each(?5))"));
    for (std::size_t start = 0; start < uids.size(); start += MARK_SEEN_PART_UIDS) {
        auto part = uids.subspan(start, std::min(MARK_SEEN_PART_UIDS, uids.size() - start));
        TRY(statement.bind_all(
            scope.connector_id, scope.mailbox, scope.uid_validity, scope.attempt, json_u64_array(part)));
        while (TRY(statement.step())) { }
        TRY(statement.reset());
    }
    return {};
}

DbResult<void> scan_confirm_uid(Connection const& connection, ScanScope const& scope, std::int64_t uid)
{
    TRY(connection.execute("UPDATE mail_message SET last_seen_scan_id = ?5, is_stale = 0, vanished_at = NULL,\n"
                           "       unconfirmed_streak = 0\n"
                           " WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3 AND imap_uid = ?4",
        scope.connector_id, scope.mailbox, scope.uid_validity, uid, scope.attempt));
    TRY(connection.execute("DELETE FROM sync_pending_uid\n"
                           "          WHERE connector_id = ?1 AND mailbox = ?2\n"
                           "            AND uid_validity = ?3 AND imap_uid = ?4",
        scope.connector_id, scope.mailbox, scope.uid_validity, uid));
    return {};
}

DbResult<std::optional<std::int64_t>> scan_item_of_uid(
    Connection const& connection, ScanScope const& scope, std::int64_t uid)
{
    return connection.query_optional(
        "SELECT item_id FROM mail_message\n"
        " WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3 AND imap_uid = ?4",
        [](Statement& row) { return row.column_int64(0); }, scope.connector_id, scope.mailbox, scope.uid_validity, uid);
}

DbResult<std::optional<std::int64_t>> scan_failed_uid(
    Connection const& connection, ScanScope const& scope, std::int64_t uid)
{
    if (auto item = TRY(scan_item_of_uid(connection, scope, uid)))
        return item;
    // Without a row nothing else remembers the UID: later scans fetch only above the highest stored UID. The
    // pending row brings it back; a failure does not count as an empty fetch, so an existing count stays.
    std::optional<std::string> no_message_id;
    TRY(connection.execute(
        "INSERT INTO sync_pending_uid (connector_id, mailbox, uid_validity, imap_uid, message_id_norm,\n"
        "                              first_attempt, last_attempt, attempts, last_reason)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1, 'failed')\n"
        "ON CONFLICT(connector_id, mailbox, uid_validity, imap_uid) DO UPDATE SET\n"
        "       last_attempt = excluded.last_attempt, last_reason = 'failed'",
        scope.connector_id, scope.mailbox, scope.uid_validity, uid, no_message_id, scope.attempt));
    return std::optional<std::int64_t> {};
}

DbResult<UnconfirmedCount> scan_unconfirmed_uid(
    Connection const& connection, ScanScope const& scope, std::int64_t uid, std::int64_t limit, std::int64_t now)
{
    auto transaction = TRY(Transaction::begin_or_nest(connection));
    struct Known {
        std::int64_t item_id;
        std::int64_t streak;
    };
    auto known = TRY(connection.query_optional(
        "SELECT item_id, unconfirmed_streak FROM mail_message\n"
        "              WHERE connector_id = ?1 AND mailbox = ?2\n"
        "                AND uid_validity = ?3 AND imap_uid = ?4",
        [](Statement& row) -> DbResult<Known> {
            return Known { TRY(row.column_int64(0)), TRY(row.column_int64(1)) };
        },
        scope.connector_id, scope.mailbox, scope.uid_validity, uid));
    UnconfirmedCount result;
    if (known) {
        result.item_id = known->item_id;
        result.count = known->streak + 1;
        auto changed = TRY(connection.execute("UPDATE mail_message SET unconfirmed_streak = ?5\n"
                                              " WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3"
                                              " AND imap_uid = ?4",
            scope.connector_id, scope.mailbox, scope.uid_validity, uid, result.count));
        if (changed != 1)
            return std::unexpected(Error::message("② 计数时 mail_message 行已消失（同一事务内不应发生）"));
    } else {
        std::optional<std::string> no_message_id;
        TRY(connection.execute(
            "INSERT INTO sync_pending_uid (connector_id, mailbox, uid_validity, imap_uid, message_id_norm,\n"
            "                              first_attempt, last_attempt, attempts, last_reason)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1, 'unconfirmed')\n"
            "ON CONFLICT(connector_id, mailbox, uid_validity, imap_uid) DO UPDATE SET\n"
            "       attempts = attempts + 1, last_attempt = excluded.last_attempt, last_reason = 'unconfirmed',\n"
            "       message_id_norm = COALESCE(excluded.message_id_norm, sync_pending_uid.message_id_norm)",
            scope.connector_id, scope.mailbox, scope.uid_validity, uid, no_message_id, scope.attempt));
        result.count = TRY(connection.query_row(
            "SELECT attempts FROM sync_pending_uid\n"
            " WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3 AND imap_uid = ?4",
            [](Statement& row) { return row.column_int64(0); }, scope.connector_id, scope.mailbox, scope.uid_validity,
            uid));
    }
    result.escalated = result.count >= limit;
    if (result.escalated) {
        Json detail = Json::object();
        detail["imap_uid"] = uid;
        detail["streak"] = result.count;
        sync_audit_insert(connection,
            { .connector_id = scope.connector_id,
                .scope = "sync",
                .mailbox = scope.mailbox,
                .attempt = scope.attempt,
                .code = "unconfirmed_escalated",
                .level = "warn",
                .message = "邮件连续多轮 FETCH 返回空结果，已升级为明确失败",
                .detail_json = json_compact(detail) },
            now);
    }
    TRY(transaction.commit());
    return result;
}

namespace {

// Runs the writes of a stage that may only land while the run marker is still this run's: `writes` answers the rows
// its marker-guarded UPDATE changed. Anything but one row rolls every write back and audits the lost marker.
template<typename Writes>
DbResult<bool> write_while_marker_ours(Connection const& connection, ScanRun const& run, Writes writes,
    std::string_view lost_message, std::string_view stage, std::int64_t now)
{
    {
        auto transaction = TRY(Transaction::begin(connection));
        if (TRY(writes()) == 1) {
            TRY(transaction.commit());
            return true;
        }
        TRY(db_rollback(connection));
    }
    Json detail = Json::object();
    detail["stage"] = stage;
    detail["action"] = "halt_folder";
    sync_audit_insert(connection,
        { .connector_id = run.connector_id,
            .scope = "sync",
            .mailbox = run.mailbox,
            .attempt = run.attempt,
            .code = HALT_LOCK_OWNER_MISMATCH,
            .level = "error",
            .message = lost_message,
            .detail_json = json_compact(detail) },
        now);
    return false;
}

} // namespace

DbResult<bool> scan_fail_cleanup(
    Connection const& connection, ScanRun const& run, std::int64_t skipped, std::string_view text, std::int64_t now)
{
    return write_while_marker_ours(
        connection, run,
        [&] {
            return connection.execute(
                "UPDATE mail_mailbox SET last_scan_complete = 0, last_scan_skipped = ?5, last_scan_at = ?6,\n"
                "       last_error = ?7, scan_lock_owner = NULL, scan_lock_at = NULL, scan_lock_attempt = NULL\n"
                " WHERE connector_id = ?1 AND mailbox = ?2 AND scan_lock_owner = ?3 AND scan_lock_attempt = ?4",
                run.connector_id, run.mailbox, run.owner_token, run.attempt, skipped, now, text);
        },
        "失败清理时运行标记已不属于本任务，单实例前提可能被破坏，需重启进程", "cleanup", now);
}

DbResult<bool> scan_finish(Connection const& connection, ScanRun const& run,
    std::span<std::int64_t const> protected_items, std::optional<std::int64_t> uid_next, std::int64_t now)
{
    return write_while_marker_ours(
        connection, run,
        [&]() -> DbResult<int> {
            TRY(connection.execute(
                "UPDATE mail_message SET is_stale = 1, vanished_at = ?6\n"
                " WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3 AND last_seen_scan_id < ?4\n"
                "   AND item_id NOT IN (SELECT value FROM json_each(?5))\n"
                "   AND EXISTS (SELECT 1 FROM mail_mailbox WHERE connector_id = ?1 AND mailbox = ?2\n"
                "                  AND scan_lock_owner = ?7 AND scan_lock_attempt = ?4)",
                run.connector_id, run.mailbox, run.uid_validity, run.attempt, json_u64_array(protected_items), now,
                run.owner_token));
            return connection.execute(
                "UPDATE mail_mailbox SET sync_epoch = ?4, last_scan_complete = 1, last_scan_skipped = 0,\n"
                "       last_scan_at = ?5, last_full_sync_at = ?5, last_success_attempt = ?4, uid_next = ?6,\n"
                "       rescan_from_uid_validity = NULL, rescan_to_uid_validity = NULL, scan_lock_owner = NULL,\n"
                "       scan_lock_at = NULL, scan_lock_attempt = NULL, last_error = NULL\n"
                " WHERE connector_id = ?1 AND mailbox = ?2 AND scan_lock_owner = ?3 AND scan_lock_attempt = ?4",
                run.connector_id, run.mailbox, run.owner_token, run.attempt, now, uid_next);
        },
        "阶段 6+7 的运行标记已不属于本任务，单实例前提可能被破坏，需重启进程", "6+7", now);
}

namespace {

Error not_onboarded()
{
    return Imap::coded_error("account.not_onboarded", {}, "该账号尚未完成入职：请先连接一次以写入初始同步状态");
}

// Stage 0: the run marker and the attempt number, committed before any network work.
DbResult<ScanRun> take_run_marker(Connection const& connection, MailSyncTarget const& target, std::int64_t now)
{
    auto transaction = TRY(Transaction::begin(connection));
    ScanRun run { target.connector_id, target.mailbox, fmt::format("{}-{}", ::getpid(), uuid_v4()), 0, 0 };
    // Overwritten whatever it held: a marker left by a crashed run must not block the folder forever. Exclusion
    // comes from the single-instance guard and the folder lock; the marker is only a tripwire.
    auto marked = TRY(connection.execute("UPDATE mail_mailbox SET scan_lock_owner = ?3, scan_lock_at = ?4,\n"
                                         "       scan_lock_attempt = scan_attempt_id + 1\n"
                                         " WHERE connector_id = ?1 AND mailbox = ?2",
        run.connector_id, run.mailbox, run.owner_token, now));
    if (marked == 0)
        return std::unexpected(not_onboarded());
    auto started = TRY(
        connection.execute("UPDATE mail_mailbox SET scan_attempt_id = scan_attempt_id + 1, last_scan_complete = 0,\n"
                           "       last_scan_skipped = 0, last_scan_started_at = ?4\n"
                           " WHERE connector_id = ?1 AND mailbox = ?2 AND scan_lock_owner = ?3",
            run.connector_id, run.mailbox, run.owner_token, now));
    if (started != 1)
        return std::unexpected(not_onboarded());
    auto state = TRY(folder_scan_state(connection, run.connector_id, run.mailbox));
    run.attempt = state.attempt;
    run.uid_validity = state.uid_validity;
    TRY(transaction.commit());
    return run;
}

struct Generation {
    std::int64_t current { 0 };
    bool migrating { false };
    std::int64_t source { 0 }; // the migration's source generation, 0 without one
    bool reverted { false };
};

struct StoredGeneration {
    std::int64_t uid_validity { 0 };
    std::optional<std::int64_t> rescan_from;
    std::optional<std::int64_t> rescan_to;
};

// Stage 3: compares the source's UIDVALIDITY with the folder row and opens, continues or moves a migration.
DbResult<Generation> check_generation(Connection const& connection, ScanRun const& run, std::int64_t reported)
{
    auto stored = TRY(connection.query_optional(
        "SELECT uid_validity, rescan_from_uid_validity, rescan_to_uid_validity\n"
        "               FROM mail_mailbox WHERE connector_id = ?1 AND mailbox = ?2",
        [](Statement& row) -> DbResult<StoredGeneration> {
            return StoredGeneration { TRY(row.column_int64(0)), TRY(row.column_optional_int64(1)),
                TRY(row.column_optional_int64(2)) };
        },
        run.connector_id, run.mailbox));
    if (!stored)
        return std::unexpected(Error::message("mail_mailbox 行在阶段 3 消失（配置异常）"));

    if (stored->rescan_from && stored->rescan_to) {
        auto from = *stored->rescan_from;
        auto to = *stored->rescan_to;
        if (reported == to)
            return Generation { to, true, from, false };
        if (reported == from)
            return Generation { to, true, from, true };
        // Branch 1: the generation changed again while the migration was open; its target moves.
        auto transaction = TRY(Transaction::begin(connection));
        auto changed = TRY(connection.execute("UPDATE mail_mailbox SET uid_validity = ?3, rescan_to_uid_validity = ?3\n"
                                              " WHERE connector_id = ?1 AND mailbox = ?2"
                                              " AND rescan_from_uid_validity IS NOT NULL",
            run.connector_id, run.mailbox, reported));
        if (changed != 1)
            return std::unexpected(Error::message("分支① 又变代时 mail_mailbox 行已消失（配置异常）"));
        TRY(transaction.commit());
        return Generation { reported, true, from, false };
    }
    if (reported == stored->uid_validity)
        return Generation { reported, false, 0, false };
    // Branch 2: a settled folder got a new generation; the old one stays visible until a complete scan.
    auto transaction = TRY(Transaction::begin(connection));
    auto changed = TRY(connection.execute("UPDATE mail_mailbox SET uid_validity = ?3, sync_epoch = 0,\n"
                                          "       rescan_from_uid_validity = ?4, rescan_to_uid_validity = ?3\n"
                                          " WHERE connector_id = ?1 AND mailbox = ?2",
        run.connector_id, run.mailbox, reported, stored->uid_validity));
    if (changed != 1)
        return std::unexpected(Imap::coded_error("mailboxMissing", {}, "mail_mailbox 行不存在（配置异常）"));
    TRY(transaction.commit());
    return Generation { reported, true, stored->uid_validity, false };
}

DbResult<std::optional<std::int64_t>> highest_stored_uid(Connection const& connection, ScanScope const& scope)
{
    return connection.query_row(
        "SELECT MAX(imap_uid) FROM mail_message\n          WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = "
        "?3",
        [](Statement& row) { return row.column_optional_int64(0); }, scope.connector_id, scope.mailbox,
        scope.uid_validity);
}

DbResult<std::vector<std::int64_t>> pending_uids(Connection const& connection, ScanScope const& scope)
{
    auto statement = TRY(connection.prepare("SELECT imap_uid FROM sync_pending_uid\n"
                                            "          WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3\n"
                                            "          ORDER BY imap_uid"));
    TRY(statement.bind_all(scope.connector_id, scope.mailbox, scope.uid_validity));
    std::vector<std::int64_t> uids;
    while (TRY(statement.step()))
        uids.push_back(TRY(statement.column_int64(0)));
    return uids;
}

DbResult<bool> uid_ignored(Connection const& connection, ScanScope const& scope, std::int64_t uid)
{
    auto count = TRY(connection.query_row(
        "SELECT count(*) FROM sync_ignored_uid\n"
        "          WHERE connector_id = ?1 AND mailbox = ?2\n"
        "            AND uid_validity = ?3 AND imap_uid = ?4",
        [](Statement& row) { return row.column_int64(0); }, scope.connector_id, scope.mailbox, scope.uid_validity,
        uid));
    return count > 0;
}

// One attempt after stage 0, with the source open. Owns the source until it returns.
class ScanAttempt {
public:
    ScanAttempt(Connection const& connection, MailSyncTarget const& target, MailState& state,
        ScanOptions const& options, ScanRun run)
        : m_connection(connection)
        , m_target(target)
        , m_state(state)
        , m_options(options)
        , m_run(std::move(run))
    {
        m_report.connector_id = m_run.connector_id;
        m_report.mailbox = m_run.mailbox;
        m_report.attempt = m_run.attempt;
        m_report.uid_validity = m_run.uid_validity;
    }

    DbResult<FolderScanReport> run(std::unique_ptr<MailSource> source)
    {
        m_source = std::move(source);
        auto body = scan();
        if (m_source)
            m_source->drop();
        if (!body)
            return fail(std::move(body.error()));
        if (m_cleanup_failed)
            return std::unexpected(std::move(*m_cleanup_failed));
        return std::move(m_report);
    }

private:
    std::int64_t now() const { return m_options.clock ? m_options.clock() : now_ms(); }

    // The general failure path: stage 5 with the failures so far; the report is discarded.
    DbResult<FolderScanReport> fail(Error error)
    {
        auto ours = TRY(scan_fail_cleanup(m_connection, m_run, m_report.skipped, error.to_string(), now()));
        if (!ours)
            folder_halt(m_state, m_run.connector_id, m_run.mailbox);
        return std::unexpected(std::move(error));
    }

    DbResult<void> scan()
    {
        auto generation = TRY(check_generation(m_connection, m_run, m_source->uid_validity()));
        m_run.uid_validity = generation.current;
        m_report.uid_validity = generation.current;
        if (generation.reverted)
            return halt_reverted();

        auto listed = TRY(m_source->list_uids());
        m_report.listed = static_cast<std::int64_t>(listed.size());
        ScanScope scope { m_run.connector_id, m_run.mailbox, m_run.uid_validity, m_run.attempt };
        auto highest = TRY(highest_stored_uid(m_connection, scope));
        auto pending = TRY(pending_uids(m_connection, scope));
        m_pending.insert(pending.begin(), pending.end());
        auto chosen = scan_select_uids(listed, pending, highest);
        TRY(scan_mark_seen(m_connection, scope, listed));

        // Batches of UIDs: each fetched in one request, the next one sent before this one is stored, so the server
        // answers it meanwhile; each stored in transactions of at most one batch.
        std::size_t next = 0;
        auto batch = TRY(next_fetch_batch(scope, chosen, next));
        while (!batch.empty()) {
            auto answers = m_source->fetch_header_batch(batch);
            auto following = TRY(next_fetch_batch(scope, chosen, next));
            m_source->prefetch_header_batch(following);
            TRY(store_batch(scope, generation, batch, answers));
            batch = std::move(following);
        }

        if (m_options.between_stages)
            m_options.between_stages(ScanStage::UidsHandled);
        if (m_report.skipped > 0) {
            end_failed(m_report.skipped, "本轮有明确失败的邮件，未推进代次");
            return {};
        }
        std::optional<std::int64_t> uid_next;
        if (auto next = m_source->uid_next())
            uid_next = *next;
        if (TRY(scan_finish(m_connection, m_run, m_protected, uid_next, now())))
            m_report.complete = true;
        else
            halt(HALT_LOCK_OWNER_MISMATCH);
        return {};
    }

    // The next UIDs to fetch, at most FETCH_BATCH_UIDS, from `next` on; ignored ones met on the way are confirmed
    // without a fetch. Empty once every chosen UID is handled.
    DbResult<std::vector<std::int64_t>> next_fetch_batch(
        ScanScope const& scope, std::span<std::int64_t const> chosen, std::size_t& next)
    {
        std::vector<std::int64_t> batch;
        while (next < chosen.size() && batch.size() < FETCH_BATCH_UIDS) {
            auto uid = chosen[next++];
            if (TRY(uid_ignored(m_connection, scope, uid))) {
                TRY(scan_confirm_uid(m_connection, scope, uid));
                ++m_report.ignored;
                continue;
            }
            batch.push_back(uid);
        }
        return batch;
    }

    // Stores a batch's answers in one transaction, committed early when storing takes longer than
    // BATCH_COMMIT_AFTER; a failure rolls back only the messages since the last commit.
    DbResult<void> store_batch(ScanScope const& scope, Generation const& generation, std::span<std::int64_t const> uids,
        std::vector<ErrorOr<std::optional<MailHeader>>>& answers)
    {
        std::optional<Transaction> transaction;
        transaction.emplace(TRY(Transaction::begin(m_connection)));
        auto started = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < uids.size(); ++i) {
            if (std::chrono::steady_clock::now() - started >= BATCH_COMMIT_AFTER) {
                TRY(transaction->commit());
                transaction.reset();
                transaction.emplace(TRY(Transaction::begin(m_connection)));
                started = std::chrono::steady_clock::now();
            }
            TRY(handle_answer(scope, generation, uids[i], answers[i]));
        }
        return transaction->commit();
    }

    DbResult<void> handle_answer(ScanScope const& scope, Generation const& generation, std::int64_t uid,
        ErrorOr<std::optional<MailHeader>>& fetched)
    {
        if (!fetched) {
            ++m_report.skipped;
            if (auto item = TRY(scan_failed_uid(m_connection, scope, uid)))
                m_protected.push_back(*item);
            m_report.add_error(fmt::format("uid {}: {}", uid, fetched.error().to_string()));
            return {};
        }
        if (!*fetched) {
            auto count = TRY(scan_unconfirmed_uid(m_connection, scope, uid, m_target.unconfirmed_limit, now()));
            if (count.item_id)
                m_protected.push_back(*count.item_id);
            if (count.escalated) {
                ++m_report.skipped;
                m_report.add_error(fmt::format("uid {}: 连续多轮 FETCH 回空，已升级为失败", uid));
            } else {
                ++m_report.unconfirmed;
            }
            return {};
        }
        auto outcome = TRY(
            mail_store_upsert_header(m_connection, scope, generation.migrating, generation.source, **fetched, now()));
        // A UID pending only because its fetch failed is no longer pending once its message is stored.
        if (m_pending.contains(uid)
            && (outcome == HeaderStoreOutcome::Inserted || outcome == HeaderStoreOutcome::Rebound))
            TRY(m_connection.execute("DELETE FROM sync_pending_uid\n"
                                     " WHERE connector_id = ?1 AND mailbox = ?2 AND uid_validity = ?3 AND imap_uid = ?4"
                                     "   AND last_reason = 'failed'",
                scope.connector_id, scope.mailbox, scope.uid_validity, uid));
        switch (outcome) {
        case HeaderStoreOutcome::Updated:
            ++m_report.updated;
            break;
        case HeaderStoreOutcome::UpdatedFtsRewritten:
            ++m_report.updated;
            ++m_report.fts_rewritten;
            break;
        case HeaderStoreOutcome::Inserted:
            ++m_report.inserted;
            break;
        case HeaderStoreOutcome::Rebound:
            ++m_report.rebound;
            break;
        }
        return {};
    }

    // The server went back to the migration's source generation: nothing it lists can be trusted any more.
    DbResult<void> halt_reverted()
    {
        Json detail = Json::object();
        detail["action"] = "halt_folder";
        sync_audit_insert(m_connection,
            { .connector_id = m_run.connector_id,
                .scope = "migration",
                .mailbox = m_run.mailbox,
                .attempt = m_run.attempt,
                .code = HALT_UIDVALIDITY_REVERTED,
                .level = "error",
                .message = "服务器 UIDVALIDITY 回退到迁移来源，需人工重建同步状态",
                .detail_json = json_compact(detail) },
            now());
        halt(HALT_UIDVALIDITY_REVERTED);
        end_failed(0, "uidvalidity_reverted_to_source：需人工重建同步状态");
        return {};
    }

    // Stage 5 at the planned end of an incomplete attempt. A failed clean-up fails the scan with its own error,
    // without a second clean-up; a marker no longer ours halts the folder.
    void end_failed(std::int64_t skipped, std::string_view text)
    {
        auto ours = scan_fail_cleanup(m_connection, m_run, skipped, text, now());
        if (!ours)
            m_cleanup_failed = std::move(ours.error());
        else if (!*ours)
            halt(HALT_LOCK_OWNER_MISMATCH);
    }

    void halt(char const* code)
    {
        folder_halt(m_state, m_run.connector_id, m_run.mailbox);
        if (!m_report.halted)
            m_report.halted = code;
    }

    Connection const& m_connection;
    MailSyncTarget const& m_target;
    MailState& m_state;
    ScanOptions const& m_options;
    ScanRun m_run;
    FolderScanReport m_report;
    std::unique_ptr<MailSource> m_source;
    std::vector<std::int64_t> m_protected;
    std::set<std::int64_t> m_pending; // the UIDs with a pending row when the scan chose its UIDs
    std::optional<Error> m_cleanup_failed;
};

} // namespace

DbResult<FolderScanReport> mail_scan_folder(
    DbHandle const& handle, MailSyncTarget const& target, MailState& state, ScanOptions const& options)
{
    if (folder_halted(state, target.connector_id, target.mailbox))
        return std::unexpected(
            Imap::coded_error("folder.stopped", {}, "该文件夹已被停止同步，请重启应用或重新同步此文件夹"));
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    // The same few statements run for every message of the folder.
    enable_statement_cache(connection);
    auto now = options.clock ? options.clock() : now_ms();
    auto run = TRY(take_run_marker(connection, target, now));
    if (options.between_stages)
        options.between_stages(ScanStage::MarkerTaken);

    auto source = options.open_source ? options.open_source(handle, target) : open_mail_source(handle, target);
    if (!source) {
        auto ours = TRY(scan_fail_cleanup(
            connection, run, 0, source.error().to_string(), options.clock ? options.clock() : now_ms()));
        if (!ours)
            folder_halt(state, target.connector_id, target.mailbox);
        return std::unexpected(std::move(source.error()));
    }
    return ScanAttempt(connection, target, state, options, std::move(run)).run(std::move(*source));
}

} // namespace Quill
