#include "ledger/DailyStore.h"

#include "common/SyncDirty.h"
#include "common/Unicode.h"
#include "common/Uuid.h"

#include <fmt/format.h>

namespace Quill {

std::string_view daily_kind_parse(std::string_view text)
{
    return ascii_lower(trim_white_space(text)) == "income" ? "income" : "expense";
}

void to_json(Json& json, DailyEntry const& entry)
{
    json = Json { { "id", entry.id }, { "kind", entry.kind }, { "amountCents", entry.amount_cents },
        { "label", entry.label }, { "happenedOn", entry.happened_on } };
}

DbResult<DailyEntry> daily_entry_from_row(Statement const& row)
{
    DailyEntry entry;
    entry.id = TRY(row.column_int64(0));
    entry.kind = daily_kind_parse(TRY(row.column_text_view(1)));
    entry.amount_cents = TRY(row.column_int64(2));
    entry.label = TRY(row.column_text(3));
    entry.happened_on = TRY(row.column_text(4));
    return entry;
}

DbResult<std::vector<DailyEntry>> daily_day_entries(Connection const& connection, std::string_view date)
{
    auto query = TRY(connection.prepare("SELECT id, kind, amount_cents, label, happened_on\n"
                                        "FROM daily_ledger_entry\n"
                                        "WHERE happened_on = ?1 AND deleted_at IS NULL\n"
                                        "ORDER BY id"));
    TRY(query.bind(1, trim_white_space(date)));
    std::vector<DailyEntry> entries;
    while (TRY(query.step()))
        entries.push_back(TRY(daily_entry_from_row(query)));
    return entries;
}

DbResult<DailyEntry> daily_save_entry(Connection const& connection, DailySaveInput const& input, std::int64_t now)
{
    if (input.amount_cents < 0)
        return std::unexpected(DbError::invalid("金额不能是负数"));
    auto kind = daily_kind_parse(input.kind);
    auto label = trim_white_space(input.label);
    auto happened_on = trim_white_space(input.happened_on);
    std::int64_t id = 0;
    if (input.id) {
        auto changed = TRY(connection.execute("UPDATE daily_ledger_entry\n"
                                              "SET kind = ?2, amount_cents = ?3, label = ?4, happened_on = ?5,\n"
                                              "updated_at = ?6, rev = rev + 1\n"
                                              "WHERE id = ?1 AND deleted_at IS NULL",
            *input.id, kind, input.amount_cents, label, happened_on, now));
        if (changed == 0)
            return std::unexpected(DbError::message(fmt::format("账目 {} 不在了", *input.id)));
        id = *input.id;
    } else {
        TRY(connection.execute("INSERT INTO daily_ledger_entry\n"
                               "(uid, kind, amount_cents, label, happened_on, created_at, updated_at, rev)\n"
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1)",
            "daily:" + uuid_v4(), kind, input.amount_cents, label, happened_on, now));
        id = connection.last_insert_rowid();
    }
    auto saved = TRY(connection.query_row(
        "SELECT id, kind, amount_cents, label, happened_on\n"
        "FROM daily_ledger_entry WHERE id = ?1",
        [](Statement& row) { return daily_entry_from_row(row); }, id));
    mark_sync_dirty();
    return saved;
}

DbResult<std::int64_t> daily_remove_entry(Connection const& connection, std::int64_t id, std::int64_t now)
{
    auto changed = TRY(connection.execute("UPDATE daily_ledger_entry\n"
                                          "SET deleted_at = ?2, updated_at = ?2, rev = rev + 1\n"
                                          "WHERE id = ?1 AND deleted_at IS NULL",
        id, now));
    mark_sync_dirty();
    return changed;
}

void to_json(Json& json, DailyDayTotal const& total)
{
    json = Json { { "date", total.date }, { "expenseCents", total.expense_cents },
        { "incomeCents", total.income_cents }, { "count", total.count } };
}

DbResult<std::vector<DailyDayTotal>> daily_range_totals(
    Connection const& connection, std::string_view from, std::string_view to)
{
    auto query = TRY(connection.prepare("SELECT happened_on,\n"
                                        "COALESCE(SUM(CASE WHEN kind='expense' THEN amount_cents ELSE 0 END), 0),\n"
                                        "COALESCE(SUM(CASE WHEN kind='income' THEN amount_cents ELSE 0 END), 0),\n"
                                        "COUNT(1)\n"
                                        "FROM daily_ledger_entry\n"
                                        "WHERE deleted_at IS NULL AND happened_on >= ?1 AND happened_on <= ?2\n"
                                        "GROUP BY happened_on\n"
                                        "ORDER BY happened_on"));
    TRY(query.bind_all(trim_white_space(from), trim_white_space(to)));
    std::vector<DailyDayTotal> totals;
    while (TRY(query.step())) {
        auto day = TRY(query.column_text(0));
        auto expense_cents = TRY(query.column_int64(1));
        auto income_cents = TRY(query.column_int64(2));
        auto count = TRY(query.column_int64(3));
        totals.push_back({ std::move(day), expense_cents, income_cents, count });
    }
    return totals;
}

void to_json(Json& json, DailyLabelCount const& label)
{
    json = Json { { "label", label.label }, { "count", label.count } };
}

DbResult<std::vector<DailyLabelCount>> daily_top_labels(Connection const& connection, std::string_view kind)
{
    auto query = TRY(connection.prepare("SELECT TRIM(label) AS l, COUNT(1) AS n\n"
                                        "FROM daily_ledger_entry\n"
                                        "WHERE deleted_at IS NULL AND kind = ?1 AND TRIM(COALESCE(label,'')) <> ''\n"
                                        "GROUP BY l\n"
                                        "ORDER BY n DESC, l\n"
                                        "LIMIT ?2"));
    TRY(query.bind_all(daily_kind_parse(kind), DAILY_TOP_LABELS));
    std::vector<DailyLabelCount> labels;
    while (TRY(query.step())) {
        auto label = TRY(query.column_text(0));
        auto count = TRY(query.column_int64(1));
        labels.push_back({ std::move(label), count });
    }
    return labels;
}

} // namespace Quill
