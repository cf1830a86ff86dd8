#include "ledger/Daily.h"

#include "common/CalendarDate.h"
#include "common/Unicode.h"
#include "ledger/Sums.h"
#include "storage/Rows.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <optional>

namespace Quill {

namespace {

using namespace std::chrono;

// Adds as SQLite's SUM does: a total beyond 64 bits is an error, never a wrapped figure.
DbResult<void> add_checked(std::int64_t& total, std::int64_t value)
{
    if (__builtin_add_overflow(total, value, &total))
        return std::unexpected(DbError::sqlite(SQLITE_ERROR, "integer overflow"));
    return {};
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One to nine ASCII digits filling text[offset, offset + length).
std::optional<int> digits_at(std::string_view text, std::size_t offset, std::size_t length)
{
    if (length == 0 || length > 9 || text.size() < offset + length)
        return std::nullopt;
    int value = 0;
    for (std::size_t at = offset; at < offset + length; ++at) {
        if (!is_ascii_digit(text[at]))
            return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return value;
}

std::optional<int> anchored_year_number(std::string_view anchor)
{
    auto year = digits_at(anchor, 0, 4);
    if (!year || *year < 1900 || *year > 9999)
        return std::nullopt;
    return year;
}

// An optional sign and decimal digits, as a year text of the table reads.
std::optional<int> whole_number(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    else if (text.starts_with('-') && text.size() > 1 && is_ascii_digit(text[1]))
        return digits_at(text, 1, text.size() - 1).transform([](int value) { return -value; });
    return digits_at(text, 0, text.size());
}

year first_board_year(Connection const& connection, year_month_day today)
{
    auto fallback = today.year() - years(9);
    auto earliest = connection.query_row("SELECT MIN(substr(happened_on, 1, 4)) FROM daily_ledger_entry\n"
                                         "WHERE deleted_at IS NULL AND happened_on <> ''",
        [](Statement& row) { return row.column_optional_text(0); });
    if (!earliest || !*earliest)
        return fallback;
    auto number = whole_number(**earliest);
    if (!number)
        return fallback;
    return std::min(year(*number), fallback);
}

year_month_day last_day_of(year_month month)
{
    return year_month_day { month / std::chrono::last };
}

struct Period {
    year_month_day from;
    year_month_day to;
    std::string anchor;
};

Period board_period(
    Connection const& connection, DailyBoardUnit unit, bool period_scope, std::string_view anchor, year_month_day today)
{
    if (period_scope) {
        switch (unit) {
        case DailyBoardUnit::Year: {
            auto anchored = daily_anchor_year(anchor, today);
            return { anchored / January / 1, anchored / December / 31, fmt::format("{}", int(anchored)) };
        }
        case DailyBoardUnit::Month: {
            auto anchored = daily_anchor_month(anchor, today);
            return { anchored / 1, last_day_of(anchored), format_calendar_month(anchored) };
        }
        case DailyBoardUnit::Day: {
            auto anchored = daily_anchor_day(anchor, today);
            return { anchored, anchored, format_calendar_day(anchored) };
        }
        }
    }
    switch (unit) {
    case DailyBoardUnit::Year:
        return { first_board_year(connection, today) / January / 1, today.year() / December / 31, {} };
    case DailyBoardUnit::Month: {
        auto anchored = daily_anchor_year(anchor, today);
        return { anchored / January / 1, anchored / December / 31, fmt::format("{}", int(anchored)) };
    }
    case DailyBoardUnit::Day:
        break;
    }
    auto anchored = daily_anchor_month(anchor, today);
    return { anchored / 1, last_day_of(anchored), format_calendar_month(anchored) };
}

struct KeyTotals {
    std::int64_t expense_cents { 0 };
    std::int64_t income_cents { 0 };
    std::int64_t count { 0 };
};

} // namespace

void to_json(Json& json, DailyMonthTotal const& total)
{
    json = Json { { "month", total.month }, { "expenseCents", total.expense_cents },
        { "incomeCents", total.income_cents } };
}

void to_json(Json& json, DailyCategoryTotal const& total)
{
    json = Json { { "label", total.label }, { "kind", total.kind }, { "amountCents", total.amount_cents } };
}

void to_json(Json& json, DailyStats const& stats)
{
    json = Json { { "expenseCents", stats.expense_cents }, { "incomeCents", stats.income_cents },
        { "netCents", stats.net_cents }, { "month", stats.month }, { "monthExpenseCents", stats.month_expense_cents },
        { "monthIncomeCents", stats.month_income_cents }, { "monthDays", stats.month_days },
        { "prevExpenseCents", stats.prev_expense_cents }, { "prevIncomeCents", stats.prev_income_cents },
        { "months", stats.months }, { "categories", stats.categories }, { "days", stats.days } };
}

DbResult<DailyStats> daily_ledger_stats(Connection const& connection, std::string_view month_text)
{
    DailyStats stats;
    stats.month = std::string(trim_white_space(month_text));

    auto all_time = TRY(connection.prepare("SELECT COALESCE(SUM(amount_cents), 0) FROM daily_ledger_entry\n"
                                           "WHERE kind = ?1 AND deleted_at IS NULL"));
    TRY(all_time.bind(1, "expense"));
    stats.expense_cents = TRY(single_integer(all_time));
    TRY(all_time.bind(1, "income"));
    stats.income_cents = TRY(single_integer(all_time));

    auto month_list
        = TRY(connection.prepare("SELECT substr(happened_on, 1, 7) AS m,\n"
                                 "COALESCE(SUM(CASE WHEN kind='expense' THEN amount_cents ELSE 0 END), 0),\n"
                                 "COALESCE(SUM(CASE WHEN kind='income' THEN amount_cents ELSE 0 END), 0)\n"
                                 "FROM daily_ledger_entry\n"
                                 "WHERE deleted_at IS NULL AND happened_on <> ''\n"
                                 "GROUP BY m\n"
                                 "ORDER BY m DESC\n"
                                 "LIMIT ?1"));
    TRY(month_list.bind(1, DAILY_STATS_MONTHS));
    auto newest_first = TRY(collect_text_count_sum_rows(month_list));
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
        stats.months.push_back({ std::move(std::get<0>(*it)), std::get<1>(*it), std::get<2>(*it) });

    auto day_count = TRY(connection.prepare("SELECT COUNT(DISTINCT happened_on) FROM daily_ledger_entry\n"
                                            "WHERE deleted_at IS NULL AND happened_on <> ''"));
    stats.days = TRY(single_integer(day_count));
    auto month_days = TRY(connection.prepare("SELECT COUNT(DISTINCT happened_on) FROM daily_ledger_entry\n"
                                             "WHERE deleted_at IS NULL AND substr(happened_on, 1, 7) = ?1"));
    TRY(month_days.bind(1, stats.month));
    stats.month_days = TRY(single_integer(month_days));

    auto first_day = parse_calendar_day(stats.month + "-01");
    // The first month the calendar holds has no month before it; it is refused like any month out of range.
    std::optional<year_month_day> before;
    if (first_day)
        before = year_month_day { sys_days(*first_day) - days(1) };
    if (!first_day || !before->ok()) {
        auto reason = first_day ? DateParseFailure::OutOfRange : first_day.error();
        return std::unexpected(
            DbError::invalid(fmt::format("月份格式不对（要 YYYY-MM）：{}", date_parse_failure_text(reason))));
    }
    auto previous = format_calendar_month(before->year() / before->month());

    auto month_sum
        = TRY(connection.prepare("SELECT COALESCE(SUM(amount_cents), 0) FROM daily_ledger_entry\n"
                                 "WHERE kind = ?1 AND deleted_at IS NULL AND substr(happened_on, 1, 7) = ?2"));
    TRY(month_sum.bind_all("expense", stats.month));
    stats.month_expense_cents = TRY(single_integer(month_sum));
    TRY(month_sum.bind_all("income", stats.month));
    stats.month_income_cents = TRY(single_integer(month_sum));
    TRY(month_sum.bind_all("expense", previous));
    stats.prev_expense_cents = TRY(single_integer(month_sum));
    TRY(month_sum.bind_all("income", previous));
    stats.prev_income_cents = TRY(single_integer(month_sum));

    auto categories
        = TRY(connection.prepare("SELECT TRIM(COALESCE(label,'')) AS l, kind, COALESCE(SUM(amount_cents), 0) AS total\n"
                                 "FROM daily_ledger_entry\n"
                                 "WHERE deleted_at IS NULL AND substr(happened_on, 1, 7) = ?1\n"
                                 "GROUP BY l, kind\n"
                                 "ORDER BY kind = 'expense' DESC, total DESC"));
    TRY(categories.bind(1, stats.month));
    while (TRY(categories.step())) {
        auto label = TRY(categories.column_text(0));
        auto kind = TRY(categories.column_text(1));
        auto amount_cents = TRY(categories.column_int64(2));
        stats.categories.push_back({ std::move(label), std::move(kind), amount_cents });
    }

    stats.net_cents = wrapping_difference(stats.income_cents, stats.expense_cents);
    return stats;
}

std::string_view daily_board_unit_name(DailyBoardUnit unit)
{
    switch (unit) {
    case DailyBoardUnit::Year:
        return "year";
    case DailyBoardUnit::Day:
        return "day";
    case DailyBoardUnit::Month:
        break;
    }
    return "month";
}

std::string_view daily_bucket_key(DailyBoardUnit unit, std::string_view date)
{
    std::size_t characters = unit == DailyBoardUnit::Year ? 4 : unit == DailyBoardUnit::Month ? 7 : date.size();
    return date.substr(0, byte_offset_of_scalar(date, characters));
}

DailyBoardUnit daily_board_unit_parse(std::string_view text)
{
    auto unit = ascii_lower(trim_white_space(text));
    if (unit == "year")
        return DailyBoardUnit::Year;
    if (unit == "day")
        return DailyBoardUnit::Day;
    return DailyBoardUnit::Month;
}

year daily_anchor_year(std::string_view anchor, year_month_day today)
{
    auto number = anchored_year_number(anchor);
    return number ? year(*number) : today.year();
}

year_month daily_anchor_month(std::string_view anchor, year_month_day today)
{
    auto number = anchored_year_number(anchor);
    // Bytes 0 to 3 are digits once the year reads, so the fifth character is the fifth byte when it is ASCII.
    if (number && anchor.size() >= 7 && static_cast<unsigned char>(anchor[4]) < 0x80) {
        if (auto month_number = digits_at(anchor, 5, 2); month_number && *month_number >= 1 && *month_number <= 12)
            return year(*number) / month(static_cast<unsigned>(*month_number));
    }
    return today.year() / today.month();
}

year_month_day daily_anchor_day(std::string_view anchor, year_month_day today)
{
    constexpr std::size_t DAY_BYTES = 10;
    if (anchor.size() > DAY_BYTES && (static_cast<unsigned char>(anchor[DAY_BYTES]) & 0xC0) == 0x80)
        return today;
    auto day = parse_calendar_day(anchor.substr(0, DAY_BYTES));
    return day ? *day : today;
}

void to_json(Json& json, DailyBucket const& bucket)
{
    json = Json { { "key", bucket.key }, { "expenseCents", bucket.expense_cents },
        { "incomeCents", bucket.income_cents }, { "count", bucket.count } };
}

void to_json(Json& json, DailyBoard const& board)
{
    json = Json { { "unit", daily_board_unit_name(board.unit) }, { "anchor", board.anchor }, { "from", board.from },
        { "to", board.to }, { "buckets", board.buckets }, { "expenseCents", board.expense_cents },
        { "incomeCents", board.income_cents }, { "daysLogged", board.days_logged },
        { "expenseCats", board.expense_cats }, { "incomeCats", board.income_cats } };
}

DbResult<DailyBoard> daily_ledger_board(
    Connection const& connection, DailyBoardRequest const& request, year_month_day today)
{
    DailyBoard board;
    board.unit = daily_board_unit_parse(request.unit);
    bool period_scope = ascii_lower(trim_white_space(request.scope)) == "period";
    auto period = board_period(connection, board.unit, period_scope, trim_white_space(request.anchor), today);
    board.anchor = std::move(period.anchor);
    board.from = format_calendar_day(period.from);
    board.to = format_calendar_day(period.to);

    std::map<std::string, KeyTotals, std::less<>> totals;
    auto grouped = TRY(connection.prepare("SELECT happened_on, kind, COUNT(1), COALESCE(SUM(amount_cents),0)\n"
                                          "FROM daily_ledger_entry\n"
                                          "WHERE deleted_at IS NULL AND happened_on >= ?1 AND happened_on <= ?2\n"
                                          "GROUP BY happened_on, kind"));
    TRY(grouped.bind_all(board.from, board.to));
    while (TRY(grouped.step())) {
        auto key = daily_bucket_key(board.unit, TRY(grouped.column_text_view(0)));
        auto found = totals.find(key);
        if (found == totals.end())
            found = totals.emplace(std::string(key), KeyTotals {}).first;
        auto& into = found->second;
        bool income = TRY(grouped.column_text_view(1)) == "income";
        TRY(add_checked(income ? into.income_cents : into.expense_cents, TRY(grouped.column_int64(3))));
        TRY(add_checked(into.count, TRY(grouped.column_int64(2))));
    }

    // One key per year, month or day the period's days fall in, in calendar order; empty ones too.
    for (auto day = sys_days(period.from); day <= sys_days(period.to); day += days(1)) {
        auto text = format_calendar_day(year_month_day(day));
        auto key = daily_bucket_key(board.unit, text);
        if (!board.buckets.empty() && board.buckets.back().key == key)
            continue;
        DailyBucket bucket { std::string(key) };
        if (auto found = totals.find(key); found != totals.end()) {
            bucket.expense_cents = found->second.expense_cents;
            bucket.income_cents = found->second.income_cents;
            bucket.count = found->second.count;
        }
        TRY(add_checked(board.expense_cents, bucket.expense_cents));
        TRY(add_checked(board.income_cents, bucket.income_cents));
        board.buckets.push_back(std::move(bucket));
    }

    auto days_logged = TRY(connection.prepare("SELECT COUNT(DISTINCT happened_on) FROM daily_ledger_entry\n"
                                              "WHERE deleted_at IS NULL AND happened_on >= ?1 AND happened_on <= ?2"));
    TRY(days_logged.bind_all(board.from, board.to));
    board.days_logged = TRY(single_integer(days_logged));
    board.expense_cats = TRY(daily_label_totals(connection, "expense", board.from, board.to));
    board.income_cats = TRY(daily_label_totals(connection, "income", board.from, board.to));
    return board;
}

DbResult<std::vector<DailyCategoryTotal>> daily_label_totals(
    Connection const& connection, std::string_view kind, std::string_view from, std::string_view to)
{
    auto query
        = TRY(connection.prepare("SELECT TRIM(COALESCE(label,'')) AS l, COALESCE(SUM(amount_cents), 0) AS total\n"
                                 "FROM daily_ledger_entry\n"
                                 "WHERE deleted_at IS NULL AND kind = ?1 AND happened_on >= ?2 AND happened_on <= ?3\n"
                                 "GROUP BY l\n"
                                 "HAVING total > 0\n"
                                 "ORDER BY total DESC"));
    TRY(query.bind_all(kind, from, to));
    std::vector<DailyCategoryTotal> totals;
    while (TRY(query.step())) {
        auto label = TRY(query.column_text(0));
        auto amount_cents = TRY(query.column_int64(1));
        totals.push_back({ std::move(label), std::string(kind), amount_cents });
    }
    return totals;
}

} // namespace Quill
