#include "LedgerFixture.h"
#include "ledger/Daily.h"
#include "ledger/DailyStore.h"

#include <gtest/gtest.h>
#include <limits>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class DailyLedger : public LedgerFixture {
protected:
    Json save(std::string_view kind, std::int64_t cents, std::string_view label, std::string_view day)
    {
        return call("daily_ledger_save",
            { { "kind", kind }, { "amountCents", cents }, { "label", label }, { "happenedOn", day } });
    }
    std::int64_t rev_of(std::int64_t id)
    {
        return scalar(fmt::format("SELECT rev FROM daily_ledger_entry WHERE id = {}", id));
    }
};

} // namespace

TEST_F(DailyLedger, EveryKindButIncomeIsAnExpense)
{
    std::pair<std::string_view, std::string_view> const cases[] = {
        { " Income ", "income" },
        { "INCOME", "income" },
        { "\u3000income\u3000", "income" },
        { "收入", "expense" },
        { "salary", "expense" },
        { "", "expense" },
        { " Expense ", "expense" },
        { "BUDGET", "expense" },
    };
    for (auto const& [sent, stored] : cases) {
        auto saved = save(sent, 1, "", "2024-03-05");
        EXPECT_EQ(saved["kind"], stored) << sent;
        EXPECT_EQ(scalar(fmt::format("SELECT kind = '{}' FROM daily_ledger_entry WHERE id = {}", stored,
                      saved["id"].get<std::int64_t>())),
            1);
    }
    // A row whose kind the table should never hold is shown as an expense.
    auto connection = raw();
    auto row = *connection.prepare("SELECT 1, 'refund', 5, 'l', ''");
    ASSERT_TRUE(*row.step());
    EXPECT_EQ(daily_entry_from_row(row)->kind, "expense");
}

TEST_F(DailyLedger, SavesAndRemovalsCountRevisionsAndMarkTheSync)
{
    auto created = save("expense", 1200, " \u3000早餐\u3000 ", "\u30002024-03-05 ");
    auto id = created["id"].get<std::int64_t>();
    EXPECT_EQ(created.dump(),
        fmt::format(R"({{"id":{},"kind":"expense","amountCents":1200,"label":"早餐","happenedOn":"2024-03-05"}})", id));
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(rev_of(id), 1);
    auto uid = *raw().query_row(
        "SELECT uid FROM daily_ledger_entry WHERE id = ?1", [](Statement& row) { return row.column_text(0); }, id);
    EXPECT_EQ(uid.size(), 42u);
    EXPECT_EQ(uid.rfind("daily:", 0), 0u);
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT created_at = updated_at AND created_at = {} FROM daily_ledger_entry", LEDGER_TEST_NOW)),
        1);

    Json update { { "id", id }, { "kind", "income" }, { "amountCents", 0 }, { "label", "a|b\nc" },
        { "happenedOn", "" } };
    EXPECT_EQ(call("daily_ledger_save", update)["label"], "a|b\nc");
    EXPECT_EQ(rev_of(id), 2);
    update["amountCents"] = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(call("daily_ledger_save", update)["amountCents"], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(rev_of(id), 3);
    EXPECT_TRUE(take_sync_dirty());

    auto refused = update;
    refused["amountCents"] = -1;
    EXPECT_EQ(refusal("daily_ledger_save", refused), "金额不能是负数");
    refused = update;
    refused["id"] = 31337;
    EXPECT_EQ(refusal("daily_ledger_save", refused), "账目 31337 不在了");
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_EQ(rev_of(id), 3);

    // A null id inserts, as an absent one does.
    auto second = update;
    second["id"] = nullptr;
    EXPECT_NE(call("daily_ledger_save", second)["id"], id);
    EXPECT_EQ(scalar("SELECT count(*) FROM daily_ledger_entry"), 2);
    take_sync_dirty();

    EXPECT_EQ(call("daily_ledger_remove", { { "id", id } }), 1);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(call("daily_ledger_remove", { { "id", id } }), 0);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(rev_of(id), 4);
    EXPECT_EQ(refusal("daily_ledger_save", update), fmt::format("账目 {} 不在了", id));
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_EQ(rev_of(id), 4);
}

TEST_F(DailyLedger, DayListsExactlyTheEntriesStoredUnderTheText)
{
    auto first = save("expense", 1, "a", "2024-03-05")["id"];
    save("expense", 2, "b", "2024-3-5");
    auto undated = save("income", 3, "\u3000", " ")["id"];
    auto removed = save("expense", 4, "c", "2024-03-05")["id"];
    auto last = save("income", 5, "d", "2024-03-05")["id"];
    call("daily_ledger_remove", { { "id", removed } });
    take_sync_dirty();

    auto day = call("daily_ledger_day", { { "date", " 2024-03-05\u3000" } });
    ASSERT_EQ(day.size(), 2u);
    EXPECT_EQ(day[0]["id"], first);
    EXPECT_EQ(day[1]["id"], last);
    auto blank = call("daily_ledger_day", { { "date", "  " } });
    ASSERT_EQ(blank.size(), 1u);
    EXPECT_EQ(blank[0].dump(),
        fmt::format(
            R"({{"id":{},"kind":"income","amountCents":3,"label":"","happenedOn":""}})", undated.get<std::int64_t>()));
    EXPECT_EQ(call("daily_ledger_day", { { "date", "2024-03-06" } }), Json::array());
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(DailyLedger, RangeSumsEachDayWithEntries)
{
    add_daily("expense", 1200, "餐饮", "2024-03-02");
    add_daily("expense", 800, "交通", "2024-03-02");
    add_daily("income", 500000, "工资", "2024-03-05");
    add_daily("income", 7, "x", "2024-03-05", true);
    add_daily("expense", 9, "x", "2024-04-01");
    add_daily("expense", 3, "x", "2024-02-29");
    EXPECT_EQ(call("daily_ledger_range", { { "from", " 2024-03-01" }, { "to", "2024-03-31 " } }).dump(),
        R"([{"date":"2024-03-02","expenseCents":2000,"incomeCents":0,"count":2},)"
        R"({"date":"2024-03-05","expenseCents":0,"incomeCents":500000,"count":1}])");
    EXPECT_EQ(call("daily_ledger_range", { { "from", "2024-03-31" }, { "to", "2024-03-01" } }), Json::array());
    // Bounds are text: a date that is no day still falls between them.
    add_daily("expense", 11, "x", "2024-03-1x");
    EXPECT_EQ(
        call("daily_ledger_range", { { "from", "2024-03-01" }, { "to", "2024-03-31" } })[2]["date"], "2024-03-1x");
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(DailyLedger, LabelsByUseThenByteOrderAtMostThirty)
{
    for (int i = 0; i < 3; ++i) {
        add_daily("expense", 1, "餐饮", "2024-03-01");
        add_daily("expense", 1, i == 0 ? " 交通 " : "交通", "2024-03-01");
    }
    add_daily("expense", 1, "房租", "2024-03-01");
    add_daily("expense", 1, "房租", "2024-03-01", true);
    add_daily("expense", 1, "   ", "2024-03-01");
    add_daily("expense", 1, "", "2024-03-01");
    for (int i = 0; i < 5; ++i)
        add_daily("income", 1, "工资", "2024-03-01");
    EXPECT_EQ(call("daily_ledger_labels", { { "kind", "expense" } }).dump(),
        R"([{"label":"交通","count":3},{"label":"餐饮","count":3},{"label":"房租","count":1}])");
    EXPECT_EQ(call("daily_ledger_labels", { { "kind", " INCOME " } }).dump(), R"([{"label":"工资","count":5}])");
    EXPECT_EQ(call("daily_ledger_labels", { { "kind", "whatever" } }).size(), 3u);

    for (int i = 0; i < 35; ++i)
        add_daily("expense", 1, fmt::format("l{:02}", i), "2024-03-01");
    auto labels = call("daily_ledger_labels", { { "kind", "expense" } });
    ASSERT_EQ(labels.size(), 30u);
    // Equal counts in byte order: "l" (0x6C) before "房" (0xE6), so 房租 falls beyond the thirty.
    EXPECT_EQ(labels[2]["label"], "l00");
    EXPECT_EQ(labels[29]["label"], "l27");
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(DailyLedger, StatsOfAnEmptyLedger)
{
    EXPECT_EQ(call("daily_ledger_stats", { { "month", " 2024-03 " } }).dump(),
        R"({"expenseCents":0,"incomeCents":0,"netCents":0,"month":"2024-03","monthExpenseCents":0,)"
        R"("monthIncomeCents":0,"monthDays":0,"prevExpenseCents":0,"prevIncomeCents":0,"months":[],)"
        R"("categories":[],"days":0})");
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(DailyLedger, StatsOfMonthsCategoriesAndDays)
{
    add_daily("expense", 3000, "餐饮", "2024-03-02");
    add_daily("expense", 500, " 交通", "2024-03-02");
    add_daily("income", 800000, "工资", "2024-03-10");
    add_daily("expense", 0, "其他", "2024-03-11");
    add_daily("income", 100, "餐饮", "2024-03-11");
    add_daily("expense", 70, "", "2024-03-11");
    add_daily("expense", 999999, "gone", "2024-03-11", true);
    add_daily("expense", 11, "a", "2024-02-29");
    add_daily("income", 22, "b", "2024-02-01");
    add_daily("expense", 5, "a", "2024-01-31");
    add_daily("expense", 44, "undated", "");
    add_daily("income", 6, "undated", "");
    add_daily("expense", 7, "a", "2023-11-30");

    auto stats = call("daily_ledger_stats", { { "month", "2024-03" } });
    EXPECT_EQ(stats["expenseCents"], 3000 + 500 + 70 + 11 + 5 + 44 + 7);
    EXPECT_EQ(stats["incomeCents"], 800000 + 100 + 22 + 6);
    EXPECT_EQ(stats["netCents"], 800128 - 3637);
    EXPECT_EQ(stats["monthExpenseCents"], 3570);
    EXPECT_EQ(stats["monthIncomeCents"], 800100);
    EXPECT_EQ(stats["monthDays"], 3);
    EXPECT_EQ(stats["prevExpenseCents"], 11);
    EXPECT_EQ(stats["prevIncomeCents"], 22);
    // Months without entries are not filled in; undated entries belong to none.
    EXPECT_EQ(stats["months"].dump(),
        R"([{"month":"2023-11","expenseCents":7,"incomeCents":0},{"month":"2024-01","expenseCents":5,"incomeCents":0},)"
        R"({"month":"2024-02","expenseCents":11,"incomeCents":22},{"month":"2024-03","expenseCents":3570,"incomeCents":800100}])");
    EXPECT_EQ(stats["categories"].dump(),
        R"([{"label":"餐饮","kind":"expense","amountCents":3000},{"label":"交通","kind":"expense","amountCents":500},)"
        R"({"label":"","kind":"expense","amountCents":70},{"label":"其他","kind":"expense","amountCents":0},)"
        R"({"label":"工资","kind":"income","amountCents":800000},{"label":"餐饮","kind":"income","amountCents":100}])");
    EXPECT_EQ(stats["days"], 7);

    // January looks back at the December before it.
    add_daily("income", 33, "c", "2023-12-24");
    auto january = call("daily_ledger_stats", { { "month", "2024-01" } });
    EXPECT_EQ(january["prevIncomeCents"], 33);
    EXPECT_EQ(january["monthExpenseCents"], 5);

    // Nine months with entries: the latest six, oldest first.
    for (auto month : { "2024-04", "2024-05", "2024-06", "2024-07" })
        add_daily("expense", 1, "m", fmt::format("{}-15", month));
    auto months = call("daily_ledger_stats", { { "month", "2020-01" } })["months"];
    ASSERT_EQ(months.size(), 6u);
    EXPECT_EQ(months.front()["month"], "2024-02");
    EXPECT_EQ(months.back()["month"], "2024-07");
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(DailyLedger, AMonthThatIsNoMonthIsRefusedWithTheReason)
{
    std::pair<std::string_view, std::string_view> const cases[] = {
        { "2024-13", "input is out of range" }, { "", "premature end of input" }, { "  ", "premature end of input" },
        { "2024", "premature end of input" }, { "2024/03", "input contains invalid characters" },
        { "2024-03-05", "trailing input" }, { "三月", "input contains invalid characters" },
        { "-32767-01", "input is out of range" }, // the calendar holds no month before it
    };
    for (auto const& [month, reason] : cases)
        EXPECT_EQ(refusal("daily_ledger_stats", { { "month", month } }),
            fmt::format("月份格式不对（要 YYYY-MM）：{}", reason))
            << month;
    // "2024-3" is a month, but entries are matched by their first seven characters as text.
    add_daily("expense", 5, "x", "2024-3-05");
    add_daily("expense", 7, "x", "2024-03-05");
    add_daily("income", 9, "x", "2024-02-05");
    auto loose = call("daily_ledger_stats", { { "month", "2024-3" } });
    EXPECT_EQ(loose["month"], "2024-3");
    EXPECT_EQ(loose["monthExpenseCents"], 0);
    EXPECT_EQ(loose["prevIncomeCents"], 9);

    // The month is checked only after the all-time figures: their failure comes first.
    add_daily("expense", std::numeric_limits<std::int64_t>::max(), "x", "2024-01-01");
    EXPECT_EQ(refusal("daily_ledger_stats", { { "month", "2024-13" } }), "数据库错误：integer overflow");
}
