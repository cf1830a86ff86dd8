#include "ledger/ProjectLedger.h"

#include "common/Unicode.h"
#include "common/Uuid.h"
#include "ledger/Sums.h"
#include "lib/Answer.h"

#include <fmt/format.h>

namespace Quill {

namespace {

constexpr std::string_view ENTRY_COLUMNS
    = "SELECT id, project_id, kind, amount_cents, label, happened_on FROM ledger_entry";

std::string_view kind_label(LedgerKind kind)
{
    switch (kind) {
    case LedgerKind::Budget:
        return "预算";
    case LedgerKind::Expense:
        return "支出";
    case LedgerKind::Income:
        return "收益";
    }
    return "支出";
}

DbResult<Statement> prepare_entry_list(Connection const& connection, std::int64_t project_id)
{
    auto query = TRY(connection.prepare(fmt::format("{} WHERE project_id = ?1 AND deleted_at IS NULL "
                                                    "ORDER BY CASE WHEN happened_on = '' THEN 0 ELSE 1 END, "
                                                    "happened_on, id",
        ENTRY_COLUMNS)));
    TRY(query.bind(1, project_id));
    return query;
}

DbResult<void> append_json_text(std::string& out, std::string_view text)
{
    if (auto written = append_json_string(out, text); !written)
        return std::unexpected(DbError::message(answer_serialize_error(written.error())));
    return {};
}

// One row of the list as the JSON text of its LedgerEntry, read straight from the columns.
DbResult<void> append_entry_row_json(std::string& out, Statement const& row)
{
    auto kind = ledger_kind_parse(TRY(row.column_text_view(2)));
    out += "{\"id\":";
    append_json_number(out, TRY(row.column_int64(0)));
    out += ",\"projectId\":";
    append_json_number(out, TRY(row.column_int64(1)));
    out += ",\"kind\":\"";
    out += ledger_kind_name(kind ? *kind : LedgerKind::Expense);
    out += "\",\"amountCents\":";
    append_json_number(out, TRY(row.column_int64(3)));
    out += ",\"label\":";
    TRY(append_json_text(out, TRY(row.column_text_view(4))));
    out += ",\"happenedOn\":";
    TRY(append_json_text(out, TRY(row.column_text_view(5))));
    out += '}';
    return {};
}

std::string_view cell(std::string_view text)
{
    return text.empty() ? std::string_view("—") : text;
}

} // namespace

std::string_view ledger_kind_name(LedgerKind kind)
{
    switch (kind) {
    case LedgerKind::Budget:
        return "budget";
    case LedgerKind::Expense:
        return "expense";
    case LedgerKind::Income:
        return "income";
    }
    return "expense";
}

DbResult<LedgerKind> ledger_kind_parse(std::string_view text)
{
    auto wanted = ascii_lower(trim_white_space(text));
    for (auto kind : { LedgerKind::Budget, LedgerKind::Expense, LedgerKind::Income }) {
        if (wanted == ledger_kind_name(kind))
            return kind;
    }
    return std::unexpected(DbError::invalid("未知的账目类型：" + wanted));
}

void to_json(Json& json, LedgerEntry const& entry)
{
    json = Json { { "id", entry.id }, { "projectId", entry.project_id }, { "kind", ledger_kind_name(entry.kind) },
        { "amountCents", entry.amount_cents }, { "label", entry.label }, { "happenedOn", entry.happened_on } };
}

DbResult<LedgerEntry> ledger_entry_from_row(Statement const& row)
{
    LedgerEntry entry;
    entry.id = TRY(row.column_int64(0));
    entry.project_id = TRY(row.column_int64(1));
    auto kind = ledger_kind_parse(TRY(row.column_text_view(2)));
    entry.kind = kind ? *kind : LedgerKind::Expense;
    entry.amount_cents = TRY(row.column_int64(3));
    entry.label = TRY(row.column_text(4));
    entry.happened_on = TRY(row.column_text(5));
    return entry;
}

DbResult<std::vector<LedgerEntry>> ledger_query_entries(Connection const& connection, std::int64_t project_id)
{
    auto query = TRY(prepare_entry_list(connection, project_id));
    std::vector<LedgerEntry> entries;
    while (TRY(query.step()))
        entries.push_back(TRY(ledger_entry_from_row(query)));
    return entries;
}

DbResult<JsonText> ledger_entries_json(Connection const& connection, std::int64_t project_id)
{
    auto query = TRY(prepare_entry_list(connection, project_id));
    JsonText json { "[" };
    while (TRY(query.step())) {
        if (json.text.size() > 1)
            json.text += ',';
        TRY(append_entry_row_json(json.text, query));
    }
    json.text += ']';
    return json;
}

DbResult<LedgerEntry> ledger_save_entry(DbHandle const& handle, LedgerSaveInput const& input, std::int64_t now)
{
    auto kind = TRY(ledger_kind_parse(input.kind));
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    if (input.amount_cents < 0)
        return std::unexpected(DbError::invalid("金额不能是负数"));
    auto label = trim_white_space(input.label);
    auto happened_on = trim_white_space(input.happened_on);
    std::int64_t id = 0;
    if (input.id) {
        // A removed entry is not edited back to life behind the user's back: the edit is refused, as the daily
        // ledger refuses it, instead of being answered as saved and never shown again.
        auto changed = TRY(connection.execute("UPDATE ledger_entry SET kind = ?2, amount_cents = ?3, label = ?4, "
                                              "happened_on = ?5, updated_at = ?6, rev = rev + 1 "
                                              "WHERE id = ?1 AND project_id = ?7 AND deleted_at IS NULL",
            *input.id, ledger_kind_name(kind), input.amount_cents, label, happened_on, now, input.project_id));
        if (changed == 0)
            return std::unexpected(DbError::message(fmt::format("账目 {} 不在了", *input.id)));
        id = *input.id;
    } else {
        TRY(connection.execute("INSERT INTO ledger_entry "
                               "(uid, project_id, kind, amount_cents, label, happened_on, created_at, updated_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
            uuid_v4(), input.project_id, ledger_kind_name(kind), input.amount_cents, label, happened_on, now));
        id = connection.last_insert_rowid();
    }
    return connection.query_row(
        fmt::format("{} WHERE id = ?1", ENTRY_COLUMNS), [](Statement& row) { return ledger_entry_from_row(row); }, id);
}

DbResult<std::int64_t> ledger_remove_entry(Connection const& connection, std::int64_t id, std::int64_t now)
{
    return TRY(connection.execute(
        "UPDATE ledger_entry SET deleted_at = ?2, updated_at = ?2, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL",
        id, now));
}

void to_json(Json& json, LedgerSummary const& summary)
{
    json = Json { { "budgetCents", summary.budget_cents }, { "expenseCents", summary.expense_cents },
        { "incomeCents", summary.income_cents }, { "diffCents", summary.diff_cents }, { "netCents", summary.net_cents },
        { "paidBack", summary.paid_back } };
}

DbResult<LedgerSummary> ledger_sums(Connection const& connection, std::int64_t project_id)
{
    auto query = TRY(connection.prepare("SELECT COALESCE(SUM(amount_cents), 0) FROM ledger_entry "
                                        "WHERE project_id = ?1 AND kind = ?2 AND deleted_at IS NULL"));
    auto sum_of = [&](LedgerKind kind) -> DbResult<std::int64_t> {
        TRY(query.bind_all(project_id, ledger_kind_name(kind)));
        return single_integer(query);
    };
    LedgerSummary summary;
    summary.budget_cents = TRY(sum_of(LedgerKind::Budget));
    summary.expense_cents = TRY(sum_of(LedgerKind::Expense));
    summary.income_cents = TRY(sum_of(LedgerKind::Income));
    summary.diff_cents = wrapping_difference(summary.budget_cents, summary.expense_cents);
    summary.net_cents = wrapping_difference(summary.income_cents, summary.expense_cents);
    summary.paid_back = summary.income_cents >= summary.expense_cents;
    return summary;
}

std::string cents_to_yuan_text(std::int64_t cents)
{
    // The magnitude as unsigned, so that the most negative amount has one too.
    std::uint64_t magnitude
        = cents < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    std::string_view sign = cents < 0 ? "-" : "";
    if (magnitude % 100 == 0)
        return fmt::format("{}{}", sign, magnitude / 100);
    return fmt::format("{}{}.{:02}", sign, magnitude / 100, magnitude % 100);
}

DbResult<std::string> ledger_markdown_text(
    Connection const& connection, std::int64_t project_id, std::string_view project_name)
{
    auto entries = TRY(ledger_query_entries(connection, project_id));
    auto summary = TRY(ledger_sums(connection, project_id));
    std::string text = fmt::format("# {} · 成本收益台账\n\n", trim_white_space(project_name));
    text += "| 日期 | 类型 | 项目 | 金额 |\n| --- | --- | --- | --- |\n";
    for (auto const& entry : entries) {
        text += fmt::format("| {} | {} | {} | {} |\n", cell(entry.happened_on), kind_label(entry.kind),
            cell(entry.label), cents_to_yuan_text(entry.amount_cents));
    }
    if (entries.empty())
        text += "| — | — | 还没有账目 | — |\n";
    text += fmt::format("\n- 预算合计：{}\n- 实际支出：{}\n- 实际收益：{}\n- 差额（预算 − 支出）：{}\n"
                        "- 净额（收益 − 支出）：{}{}\n",
        cents_to_yuan_text(summary.budget_cents), cents_to_yuan_text(summary.expense_cents),
        cents_to_yuan_text(summary.income_cents), cents_to_yuan_text(summary.diff_cents),
        cents_to_yuan_text(summary.net_cents), summary.paid_back ? "（已回本）" : "（还没回本）");
    return text;
}

} // namespace Quill
