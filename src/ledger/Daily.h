#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The daily ledger's statistics page and its board, read from the live entries; neither writes anything.

struct DailyMonthTotal {
    std::string month;
    std::int64_t expense_cents { 0 };
    std::int64_t income_cents { 0 };
};

struct DailyCategoryTotal {
    std::string label;
    std::string kind;
    std::int64_t amount_cents { 0 };
};

struct DailyStats {
    std::int64_t expense_cents { 0 };
    std::int64_t income_cents { 0 };
    std::int64_t net_cents { 0 };
    std::string month;
    std::int64_t month_expense_cents { 0 };
    std::int64_t month_income_cents { 0 };
    std::int64_t month_days { 0 };
    std::int64_t prev_expense_cents { 0 };
    std::int64_t prev_income_cents { 0 };
    std::vector<DailyMonthTotal> months;
    std::vector<DailyCategoryTotal> categories;
    std::int64_t days { 0 };
};

void to_json(Json& json, DailyMonthTotal const& total);
void to_json(Json& json, DailyCategoryTotal const& total);
void to_json(Json& json, DailyStats const& stats);

inline constexpr std::int64_t DAILY_STATS_MONTHS = 6;

// All-time sums, the (at most six) latest months with dated entries, the day counts, then the month (trimmed, as
// "YYYY-MM") and the month before it with the month's categories. A month that is no calendar month is refused with
// "月份格式不对（要 YYYY-MM）：" and the reason, after the all-time figures were read.
DbResult<DailyStats> daily_ledger_stats(Connection const& connection, std::string_view month);

enum class DailyBoardUnit {
    Year,
    Month,
    Day,
};

std::string_view daily_board_unit_name(DailyBoardUnit unit);

// The key a date text is filed under: its first 4 characters for a year, 7 for a month, all of it for a day.
std::string_view daily_bucket_key(DailyBoardUnit unit, std::string_view date);

// Trimmed and ASCII-lower-cased: "year" and "day"; anything else is a month.
DailyBoardUnit daily_board_unit_parse(std::string_view text);

// The three readings of the board's anchor (already trimmed). Each gives `today`'s when the anchor does not read.
// The year: four ASCII digits from 1900 to 9999 at the start.
std::chrono::year daily_anchor_year(std::string_view anchor, std::chrono::year_month_day today);
// The month: a year as above, any one ASCII character, and a month 01 to 12.
std::chrono::year_month daily_anchor_month(std::string_view anchor, std::chrono::year_month_day today);
// The day: the first ten bytes (all of a shorter anchor) as "YYYY-MM-DD"; a cut inside a character gives today.
std::chrono::year_month_day daily_anchor_day(std::string_view anchor, std::chrono::year_month_day today);

struct DailyBucket {
    std::string key;
    std::int64_t expense_cents { 0 };
    std::int64_t income_cents { 0 };
    std::int64_t count { 0 };
};

struct DailyBoard {
    DailyBoardUnit unit { DailyBoardUnit::Month };
    std::string anchor;
    std::string from;
    std::string to;
    std::vector<DailyBucket> buckets;
    std::int64_t expense_cents { 0 };
    std::int64_t income_cents { 0 };
    std::int64_t days_logged { 0 };
    std::vector<DailyCategoryTotal> expense_cats;
    std::vector<DailyCategoryTotal> income_cats;
};

void to_json(Json& json, DailyBucket const& bucket);
void to_json(Json& json, DailyBoard const& board);

struct DailyBoardRequest {
    std::string unit;
    std::string anchor;
    std::string scope;
};

// The board of one period: one bucket per year, month or day of it (empty ones included), the totals, the number of
// dates written down and the sums per label. `today` is the local calendar date.
DbResult<DailyBoard> daily_ledger_board(
    Connection const& connection, DailyBoardRequest const& request, std::chrono::year_month_day today);

// The labels (trimmed of blanks by SQLite) of one kind with a positive sum between the two date texts, largest
// first.
DbResult<std::vector<DailyCategoryTotal>> daily_label_totals(
    Connection const& connection, std::string_view kind, std::string_view from, std::string_view to);

} // namespace Quill
