#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The personal daily ledger: one expense or income per entry, on one day, with a free-text label, in integer cents.
// It belongs to no project and never mixes with a project's ledger.

// Trimmed of white space and ASCII-lower-cased, "income" is income; every other text, the empty one included, is
// expense. Never fails.
std::string_view daily_kind_parse(std::string_view text);

struct DailyEntry {
    std::int64_t id { 0 };
    std::string kind;
    std::int64_t amount_cents { 0 };
    std::string label;
    std::string happened_on;
};

void to_json(Json& json, DailyEntry const& entry);

// Columns id, kind, amount_cents, label, happened_on; the kind goes through daily_kind_parse.
DbResult<DailyEntry> daily_entry_from_row(Statement const& row);

// The live entries stored under exactly this date text (trimmed), by id.
DbResult<std::vector<DailyEntry>> daily_day_entries(Connection const& connection, std::string_view date);

struct DailySaveInput {
    std::optional<std::int64_t> id;
    std::string kind;
    std::int64_t amount_cents { 0 };
    std::string label;
    std::string happened_on;
};

// With an id, updates that live entry ("账目 N 不在了" when there is none); without one, inserts an entry with the
// uid "daily:" + a new UUID and rev 1. Answers the row as read back and then marks the data changed for the cloud
// sync.
DbResult<DailyEntry> daily_save_entry(Connection const& connection, DailySaveInput const& input, std::int64_t now);

// Marks the live entry removed and the data changed for the cloud sync, even when no entry changed; the number of
// entries removed, 1 or 0.
DbResult<std::int64_t> daily_remove_entry(Connection const& connection, std::int64_t id, std::int64_t now);

struct DailyDayTotal {
    std::string date;
    std::int64_t expense_cents { 0 };
    std::int64_t income_cents { 0 };
    std::int64_t count { 0 };
};

void to_json(Json& json, DailyDayTotal const& total);

// One total per date text between the trimmed bounds (both inclusive, compared as text) that has live entries, in
// ascending text order.
DbResult<std::vector<DailyDayTotal>> daily_range_totals(
    Connection const& connection, std::string_view from, std::string_view to);

struct DailyLabelCount {
    std::string label;
    std::int64_t count { 0 };
};

void to_json(Json& json, DailyLabelCount const& label);

inline constexpr std::int64_t DAILY_TOP_LABELS = 30;

// The most used non-blank labels of the kind (trimmed of blanks by SQLite), equal counts in byte order, at most
// DAILY_TOP_LABELS.
DbResult<std::vector<DailyLabelCount>> daily_top_labels(Connection const& connection, std::string_view kind);

} // namespace Quill
