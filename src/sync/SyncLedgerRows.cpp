#include "common/Unicode.h"
#include "sync/SyncMerge.h"

namespace Quill {

namespace {

struct LocalVersion {
    std::int64_t updated_at;
    std::int64_t rev;
};

DbResult<LocalVersion> read_version(Statement& row)
{
    return LocalVersion { TRY(row.column_int64(0)), TRY(row.column_int64(1)) };
}

// The rule with its tie-break for a ledger row: on a full tie the content the update writes, as it writes it (the
// project by its uid, the kind as stored), decides alike on both devices. `content` reads the local row of ?1 as
// project uid, kind, amount, label, day and whether it is deleted.
DbResult<bool> pulled_ledger_row_wins(SyncRecord const& entry, LocalVersion const& local, SyncStatement& content,
    std::string_view uid, std::string_view kind)
{
    bool has_project = entry.shape == &SYNC_LEDGER_REC;
    auto pulled_digest = [&] {
        return sync_content_digest({ has_project ? entry.text("project_uid") : std::string(), kind,
            std::to_string(entry.integer("amount_cents")), entry.text("label"), entry.text("happened_on"),
            sync_deleted_at(entry) ? "1" : "0" });
    };
    return sync_pulled_wins_with_tie_break(
        entry, local.updated_at, local.rev, pulled_digest, [&]() -> DbResult<std::string> {
            auto digest = TRY(content.row(
                [](Statement& row) -> DbResult<std::string> {
                    return sync_content_digest(
                        { TRY(row.column_text(0)), TRY(row.column_text(1)), std::to_string(TRY(row.column_int64(2))),
                            TRY(row.column_text(3)), TRY(row.column_text(4)), TRY(row.column_int64(5)) ? "1" : "0" });
                },
                uid));
            return digest.value_or(std::string());
        });
}

DbResult<std::int64_t> sync_merge_ledger(SyncMerge& merge, std::vector<SyncRecord> const& entries)
{
    auto const& connection = merge.connection();
    auto find = TRY(SyncStatement::prepare(connection, "SELECT updated_at, rev FROM ledger_entry WHERE uid = ?1"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE ledger_entry SET project_id = ?2, kind = ?3, amount_cents = ?4, label = ?5, happened_on = ?6, "
        "updated_at = ?7, rev = ?8, deleted_at = ?9 WHERE uid = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO ledger_entry (uid, project_id, kind, amount_cents, label, happened_on, created_at, updated_at, "
        "rev, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9)"));
    auto content = TRY(SyncStatement::prepare(connection,
        "SELECT COALESCE((SELECT p.uid FROM project p WHERE p.id = e.project_id), ''), e.kind, e.amount_cents, "
        "e.label, e.happened_on, e.deleted_at IS NOT NULL FROM ledger_entry e WHERE e.uid = ?1"));
    std::int64_t written = 0;
    for (auto const& entry : entries) {
        auto uid = trim_white_space(entry.text("uid"));
        if (uid.empty() || merge.project_ids.empty())
            continue;
        // The project uid is matched exactly as it came.
        auto project = merge.project_ids.find(entry.text("project_uid"));
        if (project == merge.project_ids.end())
            continue;
        written += TRY(merge.apply("ledger", uid, [&]() -> DbResult<std::int64_t> {
            auto local = TRY(find.row(read_version, uid));
            if (local && !TRY(pulled_ledger_row_wins(entry, *local, content, uid, entry.text("kind"))))
                return 0;
            TRY(merge.write(local ? update : insert, uid, project->second, entry.text("kind"),
                entry.integer("amount_cents"), entry.text("label"), entry.text("happened_on"),
                entry.integer("updated_at"), entry.integer("rev"), sync_deleted_at(entry)));
            return 1;
        }));
    }
    return written;
}

DbResult<std::int64_t> sync_merge_finance(SyncMerge& merge, std::vector<SyncRecord> const& entries)
{
    auto const& connection = merge.connection();
    auto find = TRY(SyncStatement::prepare(connection, "SELECT updated_at, rev FROM finance_entry WHERE uid = ?1"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE finance_entry SET kind = ?2, amount_cents = ?3, category = ?4, note = ?5, happened_on = ?6, "
        "updated_at = ?7, rev = ?8, deleted_at = ?9 WHERE uid = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO finance_entry (uid, kind, amount_cents, category, note, happened_on, created_at, updated_at, "
        "rev, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9)"));
    std::int64_t written = 0;
    for (auto const& entry : entries) {
        auto uid = trim_white_space(entry.text("uid"));
        if (uid.empty() || trim_white_space(entry.text("happened_on")).empty())
            continue;
        written += TRY(merge.apply("finance", uid, [&]() -> DbResult<std::int64_t> {
            auto local = TRY(find.row(read_version, uid));
            if (local && !sync_pulled_wins(entry, local->updated_at, local->rev))
                return 0;
            TRY(merge.write(local ? update : insert, uid, entry.text("kind"), entry.integer("amount_cents"),
                entry.text("category"), entry.text("note"), entry.text("happened_on"), entry.integer("updated_at"),
                entry.integer("rev"), sync_deleted_at(entry)));
            return 1;
        }));
    }
    return written;
}

// Each legacy row reaches the daily ledger once; later changes of it stay in the legacy table.
DbResult<std::int64_t> sync_copy_finance_to_daily(SyncMerge& merge)
{
    auto copy = TRY(SyncStatement::prepare(merge.connection(),
        "INSERT OR IGNORE INTO daily_ledger_entry (uid, kind, amount_cents, label, happened_on, created_at, "
        "updated_at, rev, deleted_at) "
        "SELECT CASE WHEN uid LIKE 'daily:%' THEN uid ELSE 'daily:' || uid END, kind, amount_cents, category, "
        "happened_on, created_at, updated_at, rev, deleted_at FROM finance_entry WHERE TRIM(uid) <> ''"));
    return merge.apply("finance", "", [&]() -> DbResult<std::int64_t> { return TRY(merge.write(copy)); });
}

std::string_view daily_kind(std::string_view kind)
{
    return ascii_lower(trim_white_space(kind)) == "income" ? "income" : "expense";
}

DbResult<std::int64_t> sync_merge_daily_ledger(SyncMerge& merge, std::vector<SyncRecord> const& entries)
{
    auto const& connection = merge.connection();
    auto find
        = TRY(SyncStatement::prepare(connection, "SELECT updated_at, rev FROM daily_ledger_entry WHERE uid = ?1"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE daily_ledger_entry SET kind = ?2, amount_cents = ?3, label = ?4, happened_on = ?5, updated_at = ?6, "
        "rev = ?7, deleted_at = ?8 WHERE uid = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO daily_ledger_entry (uid, kind, amount_cents, label, happened_on, created_at, updated_at, rev, "
        "deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    auto content = TRY(SyncStatement::prepare(connection,
        "SELECT '', kind, amount_cents, label, happened_on, deleted_at IS NOT NULL FROM daily_ledger_entry "
        "WHERE uid = ?1"));
    std::int64_t written = 0;
    for (auto const& entry : entries) {
        auto uid = trim_white_space(entry.text("uid"));
        if (uid.empty() || trim_white_space(entry.text("happened_on")).empty())
            continue;
        written += TRY(merge.apply("daily_ledger", uid, [&]() -> DbResult<std::int64_t> {
            auto local = TRY(find.row(read_version, uid));
            auto kind = daily_kind(entry.text("kind"));
            auto deleted_at = sync_deleted_at(entry);
            if (local) {
                if (!TRY(pulled_ledger_row_wins(entry, *local, content, uid, kind)))
                    return 0;
                // A row that wins by its time never lowers the local revision.
                TRY(merge.write(update, uid, kind, entry.integer("amount_cents"), entry.text("label"),
                    entry.text("happened_on"), entry.integer("updated_at"), std::max(local->rev, entry.integer("rev")),
                    deleted_at));
                return 1;
            }
            if (deleted_at)
                return 0;
            auto created_at
                = entry.integer("created_at") > 0 ? entry.integer("created_at") : entry.integer("updated_at");
            TRY(merge.write(insert, uid, kind, entry.integer("amount_cents"), entry.text("label"),
                entry.text("happened_on"), created_at, entry.integer("updated_at"), entry.integer("rev"), nullptr));
            return 1;
        }));
    }
    return written;
}

} // namespace

DbResult<std::vector<SyncRecord>> sync_snapshot_ledger(Connection const& connection)
{
    return sync_read_rows(connection,
        "SELECT e.uid, COALESCE(p.uid, ''), e.kind, e.amount_cents, e.label, e.happened_on, e.updated_at, e.rev, "
        "e.deleted_at FROM ledger_entry e LEFT JOIN project p ON p.id = e.project_id "
        "WHERE e.uid IS NOT NULL AND e.uid <> ''",
        SYNC_LEDGER_REC);
}

DbResult<std::vector<SyncRecord>> sync_snapshot_daily_ledger(Connection const& connection)
{
    return sync_read_rows(connection,
        "SELECT uid, COALESCE(kind, 'expense'), COALESCE(amount_cents, 0), COALESCE(label, ''), "
        "COALESCE(happened_on, ''), COALESCE(created_at, 0), COALESCE(updated_at, 0), COALESCE(rev, 0), deleted_at "
        "FROM daily_ledger_entry WHERE TRIM(uid) <> ''",
        SYNC_DAILY_LEDGER_REC);
}

DbResult<std::int64_t> sync_merge_ledgers(SyncMerge& merge, Payload const& pulled)
{
    std::int64_t written = TRY(sync_merge_ledger(merge, pulled.ledger));
    written += TRY(sync_merge_finance(merge, pulled.finance));
    written += TRY(sync_copy_finance_to_daily(merge));
    written += TRY(sync_merge_daily_ledger(merge, pulled.daily_ledger));
    return written;
}

} // namespace Quill
