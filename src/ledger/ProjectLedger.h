#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// A project's money in integer cents: the budget set at its start, what was spent and what came back. Yuan appear
// only in the texts made for people.

enum class LedgerKind {
    Budget,
    Expense,
    Income,
};

std::string_view ledger_kind_name(LedgerKind kind);

// Trimmed of white space and ASCII-lower-cased, then exactly "budget", "expense" or "income"; anything else is
// refused with "未知的账目类型：" and that text.
DbResult<LedgerKind> ledger_kind_parse(std::string_view text);

// One entry as the interface sees it; uid, rev and the times stay in the database.
struct LedgerEntry {
    std::int64_t id { 0 };
    std::int64_t project_id { 0 };
    LedgerKind kind { LedgerKind::Expense };
    std::int64_t amount_cents { 0 };
    std::string label;
    std::string happened_on;
};

void to_json(Json& json, LedgerEntry const& entry);

// Columns id, project_id, kind, amount_cents, label, happened_on. A kind the table should not hold reads as expense.
DbResult<LedgerEntry> ledger_entry_from_row(Statement const& row);

// The live entries of a project: undated ones first, then by the date text, ties by id. A project id nobody has
// gives none.
DbResult<std::vector<LedgerEntry>> ledger_query_entries(Connection const& connection, std::int64_t project_id);

// The same entries as the JSON array of their records, written from the rows as they are read: a project's whole
// ledger is one answer, however long. Text that is not UTF-8 fails as the JSON writer fails on it.
DbResult<JsonText> ledger_entries_json(Connection const& connection, std::int64_t project_id);

struct LedgerSaveInput {
    std::optional<std::int64_t> id;
    std::int64_t project_id { 0 };
    std::string kind;
    std::int64_t amount_cents { 0 };
    std::string label;
    std::string happened_on;
};

// Parses the kind before it opens a connection from `handle`. With an id, updates that live entry of the project
// ("账目 N 不在了" when the project holds no such live entry); without one, inserts a new entry with a fresh uid and
// rev 0. Answers the row as read back. `now` is the time written (Unix milliseconds).
DbResult<LedgerEntry> ledger_save_entry(DbHandle const& handle, LedgerSaveInput const& input, std::int64_t now);

// Marks the live entry removed; the number of entries that changed, 1 or 0.
DbResult<std::int64_t> ledger_remove_entry(Connection const& connection, std::int64_t id, std::int64_t now);

struct LedgerSummary {
    std::int64_t budget_cents { 0 };
    std::int64_t expense_cents { 0 };
    std::int64_t income_cents { 0 };
    // budget − expense and income − expense, wrapping in two's complement like the sums they come from.
    std::int64_t diff_cents { 0 };
    std::int64_t net_cents { 0 };
    bool paid_back { true };
};

void to_json(Json& json, LedgerSummary const& summary);

// The three sums of the live entries, one statement per kind. A sum beyond 64 bits fails as SQLite reports it.
DbResult<LedgerSummary> ledger_sums(Connection const& connection, std::int64_t project_id);

// Whole yuan without a point ("12", "-3"); otherwise exactly two decimals ("12.50", "-0.05"). Exact for every
// 64-bit amount.
std::string cents_to_yuan_text(std::int64_t cents);

// The ledger as Markdown: a title with the trimmed project name, a table of the entries in list order and the five
// totals.
DbResult<std::string> ledger_markdown_text(
    Connection const& connection, std::int64_t project_id, std::string_view project_name);

} // namespace Quill
