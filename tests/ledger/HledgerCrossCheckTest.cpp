#include "HledgerPeer.h"
#include "LedgerFixture.h"

#include <future>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// Ten thousand entries still put dozens into every month of the ten years, incomes and removed ones among them
// (2024-03: 78 entries, 7 incomes, one removed); the benchmark keeps the hundred thousand. hledger's time grows with
// the journal, and this test runs with every build.
constexpr int ENTRIES = 10'000;

class HledgerCrossCheck : public LedgerFixture {
protected:
    void SetUp() override
    {
        LedgerFixture::SetUp();
        handle->close_idle();
        auto generated = generate_ledger(QUILL_SOURCE_DIR, handle->path(), ENTRIES);
        ASSERT_TRUE(generated) << generated.error();
        files = *generated;
    }

    // Several reports at once: each hledger run reads the whole journal.
    std::map<std::string, BalanceReport> reports(
        std::filesystem::path const& journal, std::map<std::string, std::vector<std::string>> const& wanted)
    {
        std::map<std::string, std::future<Result<BalanceReport>>> running;
        for (auto const& [name, arguments] : wanted)
            running[name]
                = std::async(std::launch::async, [&journal, arguments] { return hledger_balance(journal, arguments); });
        std::map<std::string, BalanceReport> done;
        for (auto& [name, report] : running) {
            auto result = report.get();
            EXPECT_TRUE(result) << name << ": " << result.error();
            if (result)
                done[name] = std::move(*result);
        }
        return done;
    }

    LedgerFiles files;
};

// An account's amount in one column of the report; an account hledger leaves out (nothing posted) is 0.
std::int64_t amount(BalanceReport const& report, std::string const& account, std::size_t column = 0)
{
    auto found = report.accounts.find(account);
    return found == report.accounts.end() ? 0 : found->second.at(column);
}

std::size_t column_of(BalanceReport const& report, std::string const& name)
{
    auto found = std::find(report.columns.begin(), report.columns.end(), name);
    EXPECT_NE(found, report.columns.end()) << name;
    return static_cast<std::size_t>(found - report.columns.begin());
}

// The labels of one kind with what hledger holds under <prefix>:<label>.
std::map<std::string, std::int64_t> labels_of(BalanceReport const& report, std::string const& prefix)
{
    std::map<std::string, std::int64_t> labels;
    for (auto const& [account, amounts] : report.accounts) {
        if (account.starts_with(prefix + ":") && amounts.at(0) != 0)
            labels[account.substr(prefix.size() + 1)] = amounts.at(0);
    }
    return labels;
}

std::map<std::string, std::int64_t> labels_of(Json const& totals, std::string const& kind)
{
    std::map<std::string, std::int64_t> labels;
    for (auto const& total : totals) {
        if (total["kind"] == kind && total["amountCents"] != 0)
            labels[total["label"].get<std::string>()] = total["amountCents"].get<std::int64_t>();
    }
    return labels;
}

} // namespace

TEST_F(HledgerCrossCheck, DailyStatisticsAndBoardAddUpAsHledgerDoes)
{
    auto journal = files.journal;
    auto report = reports(journal,
        {
            { "total", { "--depth", "1" } },
            { "years", { "--depth", "1", "-Y" } },
            { "months", { "--depth", "1", "-M" } },
            { "labels", {} },
            { "2024-03", { "-p", "2024-03" } },
        });
    ASSERT_EQ(report.size(), 5u);

    // All-time sums, the six latest months, the chosen month and the one before it, its categories.
    auto const& months = report["months"];
    auto stats = call("daily_ledger_stats", { { "month", "2024-03" } });
    EXPECT_EQ(stats["expenseCents"], amount(report["total"], "expenses"));
    EXPECT_EQ(stats["incomeCents"], amount(report["total"], "income"));
    ASSERT_EQ(stats["months"].size(), 6u);
    for (auto const& month : stats["months"]) {
        auto column = column_of(months, month["month"].get<std::string>());
        EXPECT_EQ(month["expenseCents"], amount(months, "expenses", column)) << month.dump();
        EXPECT_EQ(month["incomeCents"], amount(months, "income", column)) << month.dump();
    }
    EXPECT_EQ(stats["months"].back()["month"], "2026-12");
    EXPECT_EQ(stats["monthExpenseCents"], amount(months, "expenses", column_of(months, "2024-03")));
    EXPECT_EQ(stats["monthIncomeCents"], amount(months, "income", column_of(months, "2024-03")));
    EXPECT_EQ(stats["prevExpenseCents"], amount(months, "expenses", column_of(months, "2024-02")));
    auto january = call("daily_ledger_stats", { { "month", "2024-01" } });
    EXPECT_EQ(january["prevIncomeCents"], amount(months, "income", column_of(months, "2023-12")));
    EXPECT_EQ(labels_of(stats["categories"], "expense"), labels_of(report["2024-03"], "expenses"));
    EXPECT_EQ(labels_of(stats["categories"], "income"), labels_of(report["2024-03"], "income"));

    // The default year board (today is 2026-05-17): one bar per year 2017 to 2026, and the labels of it all.
    auto years = call("daily_ledger_board", { { "unit", "year" } });
    ASSERT_EQ(years["buckets"].size(), report["years"].columns.size());
    for (std::size_t at = 0; at < years["buckets"].size(); ++at) {
        auto const& bucket = years["buckets"][at];
        EXPECT_EQ(bucket["key"], report["years"].columns[at]);
        EXPECT_EQ(bucket["expenseCents"], amount(report["years"], "expenses", at)) << bucket.dump();
        EXPECT_EQ(bucket["incomeCents"], amount(report["years"], "income", at)) << bucket.dump();
    }
    EXPECT_EQ(years["expenseCents"], amount(report["total"], "expenses"));
    EXPECT_EQ(labels_of(years["expenseCats"], "expense"), labels_of(report["labels"], "expenses"));
    EXPECT_EQ(labels_of(years["incomeCats"], "income"), labels_of(report["labels"], "income"));

    // The month bars of every year.
    for (int year = 2017; year <= 2026; ++year) {
        auto board = call("daily_ledger_board", { { "unit", "month" }, { "anchor", std::to_string(year) } });
        ASSERT_EQ(board["buckets"].size(), 12u);
        for (auto const& bucket : board["buckets"]) {
            auto column = column_of(months, bucket["key"].get<std::string>());
            EXPECT_EQ(bucket["expenseCents"], amount(months, "expenses", column)) << bucket.dump();
            EXPECT_EQ(bucket["incomeCents"], amount(months, "income", column)) << bucket.dump();
        }
    }
}

TEST_F(HledgerCrossCheck, ProjectSummariesAddUpAsHledgerDoes)
{
    auto report = reports(files.projects_journal, { { "all", {} } })["all"];
    auto connection = raw();
    auto projects = *connection.prepare("SELECT id FROM project WHERE uid LIKE 'project:gen%' ORDER BY id");
    int seen = 0;
    while (*projects.step()) {
        auto project = *projects.column_int64(0);
        auto account = [&](std::string_view kind) { return amount(report, fmt::format("p{}:{}", project, kind)); };
        auto summary = call("ledger_summary", { { "projectId", project } });
        EXPECT_EQ(summary["budgetCents"], account("budget"));
        EXPECT_EQ(summary["expenseCents"], account("expense"));
        EXPECT_EQ(summary["incomeCents"], account("income"));
        EXPECT_EQ(summary["diffCents"], account("budget") - account("expense"));
        EXPECT_EQ(summary["netCents"], account("income") - account("expense"));
        EXPECT_EQ(summary["paidBack"], account("income") >= account("expense"));
        ++seen;
    }
    EXPECT_EQ(seen, 3);
}
