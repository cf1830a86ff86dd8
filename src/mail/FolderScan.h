#pragma once

// The folder scan: mirrors one folder of one mail account into the database. It takes a run marker on the folder's
// `mail_mailbox` row (committed before any network work), opens the account's mail source, follows changes of the
// folder's UIDVALIDITY generation, fetches the chosen headers in batches into the item store, counts UIDs whose
// fetch came back empty, marks vanished messages stale and records the attempt on the folder row. Decisions that
// cannot be taken silently go to `sync_audit`; a folder whose state can no longer be trusted is halted in MailState
// until the user clears the halt or the process ends.

#include "common/Json.h"
#include "common/System.h"
#include "mail/MailSource.h"
#include "mail/Store.h"
#include "mail/imap/ImapConnection.h"
#include "storage/Database.h"
#include "storage/MailState.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quill {

// A Gmail folder: the account and the label that stands for the folder.
struct GmailFolder {
    std::string connector_id;
    std::string label;
};

// What one scan reads and how many empty fetches in a row make a UID an explicit failure.
struct MailSyncTarget {
    std::string connector_id;
    std::string mailbox;
    std::variant<Imap::ImapConnectOptions, GmailFolder> source;
    std::int64_t unconfirmed_limit { 3 };
};

// The place between stages a test may act in, to play another process taking the folder.
enum class ScanStage {
    MarkerTaken, // stage 0 committed, the source not yet opened
    UidsHandled, // every chosen UID handled, the attempt not yet ended
};

using MailSourceOpener
    = std::function<ErrorOr<std::unique_ptr<MailSource>>(DbHandle const& handle, MailSyncTarget const& target)>;

// Opens what the target names: IMAP through imap_connect_login, Gmail through its REST source.
ErrorOr<std::unique_ptr<MailSource>> open_mail_source(DbHandle const& handle, MailSyncTarget const& target);

struct ScanOptions {
    // Default: open_mail_source. Tests hand in a double.
    MailSourceOpener open_source;
    // Default: now_ms.
    std::function<std::int64_t()> clock;
    // Default: nothing. Called once at each stage of ScanStage.
    std::function<void(ScanStage)> between_stages;
};

inline constexpr std::size_t SCAN_REPORT_MAX_ERRORS = 20;
// UIDs a first scan of a generation fetches: the highest this many.
inline constexpr std::size_t FIRST_SCAN_UIDS = 200;
// UIDs asked for in one header request, and stored in one transaction.
inline constexpr std::size_t FETCH_BATCH_UIDS = 200;
// A batch that takes longer to store is committed in parts, so other writers wait at most about this long.
inline constexpr std::chrono::milliseconds BATCH_COMMIT_AFTER { 250 };

inline constexpr char const* HALT_LOCK_OWNER_MISMATCH = "lock_owner_mismatch";
inline constexpr char const* HALT_UIDVALIDITY_REVERTED = "uidvalidity_reverted_to_source";

struct FolderScanReport {
    std::string connector_id;
    std::string mailbox;
    std::int64_t attempt { 0 };
    std::int64_t uid_validity { 0 };
    std::int64_t listed { 0 };
    std::int64_t inserted { 0 };
    std::int64_t rebound { 0 };
    std::int64_t updated { 0 };
    std::int64_t fts_rewritten { 0 };
    std::int64_t ignored { 0 };
    std::int64_t skipped { 0 };
    std::int64_t unconfirmed { 0 };
    bool complete { false };
    std::optional<std::string> halted;
    std::vector<std::string> errors; // at most SCAN_REPORT_MAX_ERRORS

    // Keeps the text while there is room; later ones are dropped.
    void add_error(std::string text);
};

Json folder_scan_report_json(FolderScanReport const& report);

// One attempt on one folder.
struct ScanRun {
    std::string connector_id;
    std::string mailbox;
    std::string owner_token; // "{pid}-{uuid}"
    std::int64_t attempt { 0 };
    std::int64_t uid_validity { 0 };
};

// The halted folders of MailState; each holds the set's lock only for its one test or change.
bool folder_halted(MailState& state, std::string_view connector_id, std::string_view mailbox);
void folder_halt(MailState& state, std::string_view connector_id, std::string_view mailbox);
// True when the folder was halted.
bool folder_clear_halt(MailState& state, std::string_view connector_id, std::string_view mailbox);

// Scans one folder. The caller holds the folder's lock in MailState (mail_sync_account does).
DbResult<FolderScanReport> mail_scan_folder(
    DbHandle const& handle, MailSyncTarget const& target, MailState& state, ScanOptions const& options = {});

// The parts of the scan, each on a connection.

struct FolderScanState {
    std::int64_t attempt { 0 };
    std::int64_t uid_validity { 0 };
};
DbResult<FolderScanState> folder_scan_state(
    Connection const& connection, std::string_view connector_id, std::string_view mailbox);

// A list of integers as compact JSON text, the argument of json_each.
std::string json_u64_array(std::span<std::int64_t const> values);

// The UIDs to fetch, in list order: the pending ones, and the FIRST_SCAN_UIDS highest of a generation without a
// stored message, or those above the highest stored UID.
std::vector<std::int64_t> scan_select_uids(std::span<std::int64_t const> listed, std::span<std::int64_t const> pending,
    std::optional<std::int64_t> highest_stored);

// UIDs stamped as seen per statement (scan_mark_seen).
inline constexpr std::size_t MARK_SEEN_PART_UIDS = 5000;

// Stamps every listed UID of the scope's generation as seen by the attempt, in parts of MARK_SEEN_PART_UIDS, each
// its own statement.
DbResult<void> scan_mark_seen(Connection const& connection, ScanScope const& scope, std::span<std::int64_t const> uids);
// Outcome 1 without a fetch: seen, no longer stale or unconfirmed, its pending row gone.
DbResult<void> scan_confirm_uid(Connection const& connection, ScanScope const& scope, std::int64_t uid);
DbResult<std::optional<std::int64_t>> scan_item_of_uid(
    Connection const& connection, ScanScope const& scope, std::int64_t uid);

// Outcome 3: the item id of the UID's message, to protect it; a UID without a message keeps (or gets) a pending row
// with the reason 'failed', so the next scan fetches it again.
DbResult<std::optional<std::int64_t>> scan_failed_uid(
    Connection const& connection, ScanScope const& scope, std::int64_t uid);

struct UnconfirmedCount {
    bool escalated { false };
    std::int64_t count { 0 };
    std::optional<std::int64_t> item_id;
};
// Outcome 2: counts one more empty fetch of the UID (on its message, or on its pending row when it has none) and
// audits the escalation once the count reaches the limit.
DbResult<UnconfirmedCount> scan_unconfirmed_uid(Connection const& connection, ScanScope const& scope, std::int64_t uid,
    std::int64_t limit, std::int64_t now = now_ms());

// Stage 5: the end of a failed attempt. False when the run marker was no longer this run's (audited).
DbResult<bool> scan_fail_cleanup(Connection const& connection, ScanRun const& run, std::int64_t skipped,
    std::string_view text, std::int64_t now = now_ms());
// Stages 6 and 7: stale marking and the end of a complete attempt. False when the marker was no longer this run's
// (audited; nothing written).
DbResult<bool> scan_finish(Connection const& connection, ScanRun const& run,
    std::span<std::int64_t const> protected_items, std::optional<std::int64_t> uid_next, std::int64_t now = now_ms());

struct SyncAuditRecord {
    std::optional<std::string> connector_id;
    std::string_view scope; // 'weak_dedup', 'orphan_cleanup', 'fts_repair', 'migration' or 'sync'
    std::optional<std::string> mailbox;
    std::optional<std::int64_t> attempt;
    std::string_view code;
    std::string_view level; // 'info', 'warn' or 'error'
    std::string_view message;
    std::string detail_json { "{}" };
};
// Never fails its caller: a failed insert is reported on standard error.
void sync_audit_insert(Connection const& connection, SyncAuditRecord const& record, std::int64_t now = now_ms());

} // namespace Quill
