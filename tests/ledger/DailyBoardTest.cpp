#include "LedgerFixture.h"
#include "ledger/Daily.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class Board : public LedgerFixture {
protected:
    Json board(Json arguments)
    {
        auto answer = call("daily_ledger_board", std::move(arguments));
        EXPECT_FALSE(take_sync_dirty());
        return answer;
    }
};

std::vector<std::string> keys_of(Json const& board)
{
    std::vector<std::string> keys;
    for (auto const& bucket : board["buckets"])
        keys.push_back(bucket["key"].get<std::string>());
    return keys;
}

} // namespace

// Today is 2026-05-17 throughout.
TEST_F(Board, PeriodsFollowUnitScopeAndAnchor)
{
    struct Case {
        Json arguments;
        std::string_view unit, anchor, from, to;
        std::size_t buckets;
        std::string_view first_key, last_key;
    };
    Case const cases[] = {
        { { { "unit", "month" }, { "anchor", "2024-05-17" }, { "scope", nullptr } }, "month", "2024", "2024-01-01",
            "2024-12-31", 12, "2024-01", "2024-12" },
        { { { "unit", "day" }, { "anchor", "2024-02-10" } }, "day", "2024-02", "2024-02-01", "2024-02-29", 29,
            "2024-02-01", "2024-02-29" },
        { { { "unit", "year" }, { "anchor", "2024" }, { "scope", "period" } }, "year", "2024", "2024-01-01",
            "2024-12-31", 1, "2024", "2024" },
        { { { "unit", " MONTH" }, { "anchor", "2023-12" }, { "scope", " Period\u3000" } }, "month", "2023-12",
            "2023-12-01", "2023-12-31", 1, "2023-12", "2023-12" },
        { { { "unit", "day" }, { "anchor", "2024-03-05" }, { "scope", "period" } }, "day", "2024-03-05", "2024-03-05",
            "2024-03-05", 1, "2024-03-05", "2024-03-05" },
        { { { "unit", "day" }, { "anchor", "abc" }, { "scope", "period" } }, "day", "2026-05-17", "2026-05-17",
            "2026-05-17", 1, "2026-05-17", "2026-05-17" },
        { { { "unit", "year" } }, "year", "", "2017-01-01", "2026-12-31", 10, "2017", "2026" },
        { { { "unit", "week" }, { "anchor", "2024-05" } }, "month", "2024", "2024-01-01", "2024-12-31", 12, "2024-01",
            "2024-12" },
        { { { "unit", "" }, { "anchor", nullptr } }, "month", "2026", "2026-01-01", "2026-12-31", 12, "2026-01",
            "2026-12" },
        // The year reads, the month does not: its fifth character is no ASCII character.
        { { { "unit", "day" }, { "anchor", "2024年05月" } }, "day", "2026-05", "2026-05-01", "2026-05-31", 31,
            "2026-05-01", "2026-05-31" },
        { { { "unit", "month" }, { "anchor", "2024年05月" }, { "scope", "period" } }, "month", "2026-05", "2026-05-01",
            "2026-05-31", 1, "2026-05", "2026-05" },
        { { { "unit", "year" }, { "anchor", "2024年05月" }, { "scope", "period" } }, "year", "2024", "2024-01-01",
            "2024-12-31", 1, "2024", "2024" },
        { { { "unit", "month" }, { "anchor", "1899" } }, "month", "2026", "2026-01-01", "2026-12-31", 12, "2026-01",
            "2026-12" },
        { { { "unit", "month" }, { "anchor", "20x4" }, { "scope", "period" } }, "month", "2026-05", "2026-05-01",
            "2026-05-31", 1, "2026-05", "2026-05" },
        { { { "unit", "day" }, { "anchor", "2024/05" } }, "day", "2024-05", "2024-05-01", "2024-05-31", 31,
            "2024-05-01", "2024-05-31" },
        { { { "unit", "month" }, { "anchor", "2024-13" }, { "scope", "period" } }, "month", "2026-05", "2026-05-01",
            "2026-05-31", 1, "2026-05", "2026-05" },
        { { { "unit", "month" }, { "anchor", "2024-5" }, { "scope", "period" } }, "month", "2026-05", "2026-05-01",
            "2026-05-31", 1, "2026-05", "2026-05" },
        { { { "unit", "day" }, { "anchor", " 2024-3-5 " }, { "scope", "period" } }, "day", "2024-03-05", "2024-03-05",
            "2024-03-05", 1, "2024-03-05", "2024-03-05" },
        { { { "unit", "day" }, { "anchor", "2024-02-30" }, { "scope", "period" } }, "day", "2026-05-17", "2026-05-17",
            "2026-05-17", 1, "2026-05-17", "2026-05-17" },
        // Ten bytes: a cut through "é" gives today; a cut before it reads the day.
        { { { "unit", "day" }, { "anchor", "2024-05-1é" }, { "scope", "period" } }, "day", "2026-05-17", "2026-05-17",
            "2026-05-17", 1, "2026-05-17", "2026-05-17" },
        { { { "unit", "day" }, { "anchor", "2024-05-17é" }, { "scope", "period" } }, "day", "2024-05-17", "2024-05-17",
            "2024-05-17", 1, "2024-05-17", "2024-05-17" },
        { { { "unit", "day" }, { "anchor", "2024-05-17T08:00" }, { "scope", "period" } }, "day", "2024-05-17",
            "2024-05-17", "2024-05-17", 1, "2024-05-17", "2024-05-17" },
    };
    for (auto const& c : cases) {
        auto answer = board(c.arguments);
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(answer["unit"], c.unit);
        EXPECT_EQ(answer["anchor"], c.anchor);
        EXPECT_EQ(answer["from"], c.from);
        EXPECT_EQ(answer["to"], c.to);
        auto keys = keys_of(answer);
        ASSERT_EQ(keys.size(), c.buckets);
        EXPECT_EQ(keys.front(), c.first_key);
        EXPECT_EQ(keys.back(), c.last_key);
    }

    // A whole empty answer, keys in order.
    EXPECT_EQ(board({ { "unit", "day" }, { "anchor", "2024-03-05" }, { "scope", "period" } }).dump(),
        R"({"unit":"day","anchor":"2024-03-05","from":"2024-03-05","to":"2024-03-05",)"
        R"("buckets":[{"key":"2024-03-05","expenseCents":0,"incomeCents":0,"count":0}],)"
        R"("expenseCents":0,"incomeCents":0,"daysLogged":0,"expenseCats":[],"incomeCats":[]})");

    EXPECT_NE(refusal("daily_ledger_board", { { "anchor", "2024" } }).find("unit"), std::string::npos);
    EXPECT_NE(refusal("daily_ledger_board", { { "unit", "day" }, { "scope", 5 } }).find("scope"), std::string::npos);
}

TEST_F(Board, YearBarsReachBackToTheFirstEntry)
{
    add_daily("expense", 100, "a", "2024-06-01");
    add_daily("income", 50, "b", "2026-01-01");
    auto years = board({ { "unit", "year" } });
    EXPECT_EQ(keys_of(years),
        (std::vector<std::string> { "2017", "2018", "2019", "2020", "2021", "2022", "2023", "2024", "2025", "2026" }));
    EXPECT_EQ(years["buckets"][7].dump(), R"({"key":"2024","expenseCents":100,"incomeCents":0,"count":1})");
    EXPECT_EQ(years["buckets"][9]["incomeCents"], 50);

    add_daily("expense", 7, "a", "2010-06-01");
    add_daily("expense", 7, "a", "1999-06-01", true); // removed: not looked at
    years = board({ { "unit", "year" }, { "anchor", "2024" } });
    EXPECT_EQ(years["from"], "2010-01-01");
    EXPECT_EQ(years["buckets"].size(), 17u);
    EXPECT_EQ(years["expenseCents"], 107);
    EXPECT_EQ(years["daysLogged"], 3);
}

TEST_F(Board, BucketsTotalsDaysAndLabels)
{
    add_daily("expense", 1200, "餐饮", "2024-03-02");
    add_daily("expense", 800, " 餐饮 ", "2024-03-02");
    add_daily("income", 5000, "工资", "2024-03-02");
    add_daily("expense", 0, "免费", "2024-03-03");
    add_daily("expense", 300, "交通", "2024-03-31");
    add_daily("expense", 999, "交通", "2024-03-31", true);
    add_daily("expense", 40, "外面", "2024-04-01");

    auto month = board({ { "unit", "day" }, { "anchor", "2024-03-15" } });
    ASSERT_EQ(month["buckets"].size(), 31u);
    EXPECT_EQ(month["buckets"][1].dump(), R"({"key":"2024-03-02","expenseCents":2000,"incomeCents":5000,"count":3})");
    EXPECT_EQ(month["buckets"][2].dump(), R"({"key":"2024-03-03","expenseCents":0,"incomeCents":0,"count":1})");
    EXPECT_EQ(month["buckets"][30]["expenseCents"], 300);
    EXPECT_EQ(month["expenseCents"], 2300);
    EXPECT_EQ(month["incomeCents"], 5000);
    EXPECT_EQ(month["daysLogged"], 3);
    // A label whose entries are all of 0 cents is left out of the label totals.
    EXPECT_EQ(month["expenseCats"].dump(),
        R"([{"label":"餐饮","kind":"expense","amountCents":2000},{"label":"交通","kind":"expense","amountCents":300}])");
    EXPECT_EQ(month["incomeCats"].dump(), R"([{"label":"工资","kind":"income","amountCents":5000}])");

    // The month bars of the year put March together.
    auto year = board({ { "unit", "month" }, { "anchor", "2024" } });
    EXPECT_EQ(year["buckets"][2].dump(), R"({"key":"2024-03","expenseCents":2300,"incomeCents":5000,"count":5})");
    EXPECT_EQ(year["buckets"][3]["expenseCents"], 40);
}

TEST_F(Board, ADateThatIsNoDayCountsInDaysAndLabelsButInNoBucket)
{
    add_daily("expense", 500, "书", "2024-02-1x");
    add_daily("expense", 100, "书", "2024-02-10");
    auto february = board({ { "unit", "day" }, { "anchor", "2024-02-10" } });
    EXPECT_EQ(february["buckets"].size(), 29u);
    EXPECT_EQ(february["buckets"][9]["expenseCents"], 100);
    EXPECT_EQ(february["expenseCents"], 100);
    EXPECT_EQ(february["daysLogged"], 2);
    EXPECT_EQ(february["expenseCats"].dump(), R"([{"label":"书","kind":"expense","amountCents":600}])");
    // By month it does land in February, whose key it shares.
    EXPECT_EQ(board({ { "unit", "month" }, { "anchor", "2024" } })["buckets"][1]["expenseCents"], 600);
}

TEST(DailyBoardKeys, KeysCountCharactersNotBytes)
{
    EXPECT_EQ(daily_bucket_key(DailyBoardUnit::Year, "2024-03-05"), "2024");
    EXPECT_EQ(daily_bucket_key(DailyBoardUnit::Month, "2024-03-05"), "2024-03");
    EXPECT_EQ(daily_bucket_key(DailyBoardUnit::Day, "2024-03-05"), "2024-03-05");
    EXPECT_EQ(daily_bucket_key(DailyBoardUnit::Month, "二〇二四年三月五日"), "二〇二四年三月");
    EXPECT_EQ(daily_bucket_key(DailyBoardUnit::Year, "24"), "24");
}

// A row written elsewhere can hold a fraction of a cent where whole cents belong: the label totals refuse it rather
// than round it, and the label already read for that row is freed on the way out (the sanitizer build sees a leak).
TEST_F(Board, LabelTotalsRefuseAFractionOfACent)
{
    auto label = std::string("a label long enough to live outside the string's own buffer");
    auto connection = raw();
    auto added = connection.execute(
        "INSERT INTO daily_ledger_entry (uid, kind, amount_cents, label, happened_on, created_at, updated_at) "
        "VALUES ('daily:fraction', 'expense', 12.5, ?1, '2024-03-05', 1, 1)",
        label);
    ASSERT_TRUE(added) << added.error().to_string();
    auto totals = daily_label_totals(connection, "expense", "2024-03-01", "2024-03-31");
    ASSERT_FALSE(totals);
    EXPECT_EQ(totals.error().kind(), Error::Kind::Sqlite);
    EXPECT_EQ(totals.error().code(), -1);
    EXPECT_EQ(daily_label_totals(connection, "income", "2024-03-01", "2024-03-31")->size(), 0u);
}
