#include "ledger/ProjectLedger.h"
#include "LedgerFixture.h"
#include "commands_decl/Gates.h"
#include "storage/MailState.h"

#include <gtest/gtest.h>
#include <limits>
#include <regex>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class ProjectLedger : public LedgerFixture {
protected:
    Json save(std::int64_t project, std::string_view kind, std::int64_t cents, std::string_view label = "",
        std::string_view day = "")
    {
        return call("ledger_save",
            { { "projectId", project }, { "kind", kind }, { "amountCents", cents }, { "label", label },
                { "happenedOn", day } });
    }
    std::int64_t rev_of(std::int64_t id)
    {
        return scalar(fmt::format("SELECT rev FROM ledger_entry WHERE id = {}", id));
    }
};

std::vector<std::int64_t> ids_of(Json const& list)
{
    std::vector<std::int64_t> ids;
    for (auto const& entry : list)
        ids.push_back(entry["id"].get<std::int64_t>());
    return ids;
}

} // namespace

TEST_F(ProjectLedger, ListsUndatedFirstThenByDateText)
{
    auto project = add_project("新店装修");
    auto other = add_project("other");
    for (auto day : { "2024-03-01", "", "2024-01-15", "" })
        save(project, "expense", 100, "x", day);
    EXPECT_EQ(ids_of(call("ledger_list", { { "projectId", project } })), (std::vector<std::int64_t> { 2, 4, 3, 1 }));
    EXPECT_FALSE(take_sync_dirty() && take_sync_dirty()); // the saves marked; the list did not mark again

    // Dates are compared as text, byte by byte ("-" sorts before "0"), and whatever was given is kept.
    auto october = save(other, "income", 1, "", "2024-10-01")["id"].get<std::int64_t>();
    auto short_form = save(other, "income", 1, "", "2024-1-5")["id"].get<std::int64_t>();
    auto odd = save(other, "income", 1, "", "2024-02-1x")["id"].get<std::int64_t>();
    auto list = call("ledger_list", { { "projectId", other } });
    EXPECT_EQ(ids_of(list), (std::vector<std::int64_t> { odd, short_form, october }));
    EXPECT_EQ(list[2].dump(),
        fmt::format(
            R"({{"id":{},"projectId":{},"kind":"income","amountCents":1,"label":"","happenedOn":"2024-10-01"}})",
            october, other));

    take_sync_dirty();
    EXPECT_EQ(call("ledger_list", { { "projectId", 9999 } }), Json::array());
    EXPECT_FALSE(take_sync_dirty());

    // A label that is not UTF-8 (another device's bytes) fails the list as any answer the JSON writer refuses.
    ASSERT_TRUE(raw().execute("UPDATE ledger_entry SET label = CAST(X'E4BDFF' AS TEXT) WHERE id = ?1", odd));
    auto refused = refusal("ledger_list", { { "projectId", other } });
    EXPECT_EQ(refused.rfind("failed to serialize the answer: ", 0), 0u) << refused;
}

TEST_F(ProjectLedger, AcceptsOnlyTheThreeKindNames)
{
    auto project = add_project("p");
    struct Case {
        std::string_view sent;
        std::string_view stored; // empty: refused with the text
        std::string_view refusal;
    };
    Case const cases[] = {
        { " Expense ", "expense", "" }, { "BUDGET", "budget", "" }, { "\u3000Income\n", "income", "" },
        { "cost", "", "未知的账目类型：cost" }, { " COST ", "", "未知的账目类型：cost" },
        { "收益", "", "未知的账目类型：收益" }, { "", "", "未知的账目类型：" },
        { "Ｉncome", "", "未知的账目类型：Ｉncome" }, // only ASCII letters are lowered
    };
    for (auto const& c : cases) {
        Json arguments { { "projectId", project }, { "kind", c.sent }, { "amountCents", 5 }, { "label", "" },
            { "happenedOn", "" } };
        if (c.refusal.empty()) {
            EXPECT_EQ(call("ledger_save", arguments)["kind"], c.stored) << c.sent;
            EXPECT_TRUE(take_sync_dirty());
        } else {
            EXPECT_EQ(refusal("ledger_save", arguments), c.refusal);
            EXPECT_FALSE(take_sync_dirty());
        }
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM ledger_entry"), 3);

    // A stored kind the table should never hold reads as expense.
    EXPECT_EQ(ledger_kind_parse(" budget ").value(), LedgerKind::Budget);
    auto connection = raw();
    auto row = *connection.prepare("SELECT 7, 1, 'refund', 5, 'l', ''");
    ASSERT_TRUE(*row.step());
    EXPECT_EQ(ledger_entry_from_row(row)->kind, LedgerKind::Expense);
}

TEST_F(ProjectLedger, SavesCountRevisionsAndRefuseWhatIsNotThere)
{
    auto project = add_project("p");
    auto other = add_project("q");
    auto created = save(project, "budget", 100000, "  总预算\u3000", " 2026-11-03 ");
    auto id = created["id"].get<std::int64_t>();
    EXPECT_EQ(created.dump(),
        fmt::format(
            R"({{"id":{},"projectId":{},"kind":"budget","amountCents":100000,"label":"总预算","happenedOn":"2026-11-03"}})",
            id, project));
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(rev_of(id), 0);
    auto uid = *raw().query_row(
        "SELECT uid FROM ledger_entry WHERE id = ?1", [](Statement& row) { return row.column_text(0); }, id);
    EXPECT_TRUE(
        std::regex_match(uid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << uid;
    EXPECT_EQ(scalar(fmt::format("SELECT created_at = updated_at AND updated_at = {} FROM ledger_entry WHERE id = {}",
                  LEDGER_TEST_NOW, id)),
        1);

    Json update { { "id", id }, { "projectId", project }, { "kind", "expense" }, { "amountCents", 0 },
        { "label", "a|b\nc" }, { "happenedOn", "" } };
    auto updated = call("ledger_save", update);
    EXPECT_EQ(updated["label"], "a|b\nc");
    EXPECT_EQ(updated["amountCents"], 0);
    EXPECT_EQ(rev_of(id), 1);
    update["amountCents"] = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(call("ledger_save", update)["amountCents"], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(rev_of(id), 2);
    EXPECT_TRUE(take_sync_dirty());

    // Each refusal leaves the row and the flag alone.
    struct Case {
        Json arguments;
        std::string refusal;
    };
    auto with = [&](std::initializer_list<std::pair<std::string const, Json>> changes) {
        Json arguments = update;
        for (auto const& [key, value] : changes)
            arguments[key] = value;
        return arguments;
    };
    Case const cases[] = {
        { with({ { "amountCents", -1 } }), "金额不能是负数" },
        { with({ { "projectId", other } }), fmt::format("账目 {} 不在了", id) },
        { with({ { "id", 424242 } }), "账目 424242 不在了" },
        { with({ { "id", nullptr }, { "projectId", 9999 } }), "数据库错误：FOREIGN KEY constraint failed" },
        { with({ { "amountCents", "5" } }),
            "invalid args `amountCents` for command `ledger_save`: invalid type: string `\"5\"`, expected i64" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("ledger_save", c.arguments), c.refusal) << c.arguments.dump();
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_EQ(rev_of(id), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM ledger_entry"), 1);
    EXPECT_EQ(scalar(fmt::format("SELECT project_id FROM ledger_entry WHERE id = {}", id)), project);

    // A save without an id and one with a null id both insert.
    auto second = call("ledger_save", with({ { "id", nullptr } }))["id"].get<std::int64_t>();
    EXPECT_NE(second, id);
    EXPECT_EQ(rev_of(second), 0);

    // Removing counts one write; a second removal and one of nothing change no row but still mark.
    take_sync_dirty();
    EXPECT_EQ(call("ledger_remove", { { "id", id } }), 1);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(rev_of(id), 3);
    EXPECT_EQ(call("ledger_remove", { { "id", id } }), 0);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(call("ledger_remove", { { "id", 777 } }), 0);
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(rev_of(id), 3);

    // An edit of a removed entry is refused instead of being answered as saved and never shown.
    EXPECT_EQ(refusal("ledger_save", update), fmt::format("账目 {} 不在了", id));
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_EQ(rev_of(id), 3);
    EXPECT_EQ(ids_of(call("ledger_list", { { "projectId", project } })), (std::vector<std::int64_t> { second }));
}

TEST_F(ProjectLedger, TheKindIsCheckedBeforeTheDatabaseIsOpened)
{
    auto project = add_project("p");
    auto path = handle->path();
    handle->set_path(dir.path().string()); // a folder: SQLite cannot open it
    Json arguments { { "projectId", project }, { "kind", "cost" }, { "amountCents", -5 }, { "label", "" },
        { "happenedOn", "" } };
    EXPECT_EQ(refusal("ledger_save", arguments), "未知的账目类型：cost");
    arguments["kind"] = "income";
    EXPECT_EQ(refusal("ledger_save", arguments).rfind("数据库错误：", 0), 0u);
    EXPECT_FALSE(take_sync_dirty());
    handle->set_path(path);
}

TEST_F(ProjectLedger, EveryLedgerCommandRefusesTheGuestScopeAndAMissingDatabase)
{
    Json const calls[][2] = {
        { "ledger_list", { { "projectId", 1 } } },
        { "ledger_save",
            { { "projectId", 1 }, { "kind", "income" }, { "amountCents", 1 }, { "label", "" }, { "happenedOn", "" } } },
        { "ledger_remove", { { "id", 1 } } },
        { "ledger_summary", { { "projectId", 1 } } },
        { "ledger_markdown", { { "projectId", 1 }, { "projectName", "p" } } },
        { "daily_ledger_day", { { "date", "2024-03-05" } } },
        { "daily_ledger_save", { { "kind", "income" }, { "amountCents", 1 }, { "label", "" }, { "happenedOn", "" } } },
        { "daily_ledger_remove", { { "id", 1 } } },
        { "daily_ledger_range", { { "from", "2024-01-01" }, { "to", "2024-12-31" } } },
        { "daily_ledger_labels", { { "kind", "expense" } } },
        { "daily_ledger_stats", { { "month", "2024-03" } } },
        { "daily_ledger_board", { { "unit", "month" } } },
    };
    ASSERT_EQ(add_project("p"), 1);
    for (auto const& [name, arguments] : calls)
        EXPECT_TRUE(bridge.call(name.get<std::string>(), arguments)) << name;
    take_sync_dirty();
    auto rows = "SELECT (SELECT count(*) FROM ledger_entry) + (SELECT count(*) FROM daily_ledger_entry)";
    EXPECT_EQ(scalar(rows), 2);

    for (auto account : { std::optional<std::string>(), std::optional<std::string>("_guest") }) {
        set_active_account_id(account);
        for (auto const& [name, arguments] : calls)
            EXPECT_EQ(refusal(name.get<std::string>(), arguments), NOT_SIGNED_IN) << name;
    }
    set_active_account_id("acct1");
    app.state<MailState>()->set_db(nullptr);
    for (auto const& [name, arguments] : calls)
        EXPECT_EQ(refusal(name.get<std::string>(), arguments), DB_NOT_INITIALISED) << name;
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_EQ(scalar(rows), 2);
}

TEST_F(ProjectLedger, SummaryComparesSpendingWithBudgetAndReturn)
{
    struct Case {
        std::vector<std::pair<std::string_view, std::int64_t>> entries;
        std::string summary;
    };
    Case const cases[] = {
        { {}, R"({"budgetCents":0,"expenseCents":0,"incomeCents":0,"diffCents":0,"netCents":0,"paidBack":true})" },
        { { { "income", 500 }, { "expense", 500 } },
            R"({"budgetCents":0,"expenseCents":500,"incomeCents":500,"diffCents":-500,"netCents":0,"paidBack":true})" },
        { { { "income", 499 }, { "expense", 500 }, { "budget", 300 }, { "budget", 100 } },
            R"({"budgetCents":400,"expenseCents":500,"incomeCents":499,"diffCents":-100,"netCents":-1,"paidBack":false})" },
        // The differences of extreme sums wrap as 64-bit two's complement.
        { { { "budget", 0 }, { "expense", std::numeric_limits<std::int64_t>::max() } },
            R"({"budgetCents":0,"expenseCents":9223372036854775807,"incomeCents":0,"diffCents":-9223372036854775807,"netCents":-9223372036854775807,"paidBack":false})" },
    };
    int serial = 0;
    for (auto const& c : cases) {
        auto project = add_project(fmt::format("p{}", ++serial));
        for (auto const& [kind, cents] : c.entries)
            save(project, kind, cents);
        // A removed entry never counts.
        auto removed = save(project, "income", 1000000)["id"];
        call("ledger_remove", { { "id", removed } });
        take_sync_dirty();
        EXPECT_EQ(call("ledger_summary", { { "projectId", project } }).dump(), c.summary);
        EXPECT_FALSE(take_sync_dirty());
    }

    // A sum beyond 64 bits is SQLite's error, not a wrapped figure.
    auto project = add_project("overflow");
    save(project, "budget", std::numeric_limits<std::int64_t>::max());
    save(project, "budget", 1);
    EXPECT_EQ(refusal("ledger_summary", { { "projectId", project } }), "数据库错误：integer overflow");
    EXPECT_EQ(refusal("ledger_markdown", { { "projectId", project }, { "projectName", "x" } }),
        "数据库错误：integer overflow");
}

TEST_F(ProjectLedger, YuanTextIsExactForEveryAmount)
{
    std::pair<std::int64_t, std::string_view> const cases[] = {
        { 0, "0" },
        { 1200, "12" },
        { -300, "-3" },
        { 1250, "12.50" },
        { 5, "0.05" },
        { -5, "-0.05" },
        { 123456, "1234.56" },
        { 1999, "19.99" },
        { 2000, "20" },
        { -1, "-0.01" },
        { 9007199254740993, "90071992547409.93" }, // 2^53 + 1: a double would lose the last cent
        { 8588680700919824, "85886807009198.24" }, // below 2^53, where dividing a double by 100 prints .23
        { std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08" },
        { std::numeric_limits<std::int64_t>::max(), "92233720368547758.07" },
    };
    for (auto const& [cents, text] : cases)
        EXPECT_EQ(cents_to_yuan_text(cents), text) << cents;
}

TEST_F(ProjectLedger, MarkdownOfTheWorkedExampleAndOfAnEmptyProject)
{
    auto project = add_project("新店装修");
    save(project, "expense", 125050, "服务器", "2026-11-03");
    save(project, "budget", 100000, "总预算", "");
    auto removed = save(project, "income", 999, "gone", "2026-01-01")["id"];
    call("ledger_remove", { { "id", removed } });
    take_sync_dirty();
    EXPECT_EQ(call("ledger_markdown", { { "projectId", project }, { "projectName", "  新店装修 " } }),
        "# 新店装修 · 成本收益台账\n"
        "\n"
        "| 日期 | 类型 | 项目 | 金额 |\n"
        "| --- | --- | --- | --- |\n"
        "| — | 预算 | 总预算 | 1000 |\n"
        "| 2026-11-03 | 支出 | 服务器 | 1250.50 |\n"
        "\n"
        "- 预算合计：1000\n"
        "- 实际支出：1250.50\n"
        "- 实际收益：0\n"
        "- 差额（预算 − 支出）：-250.50\n"
        "- 净额（收益 − 支出）：-1250.50（还没回本）\n");

    auto empty = add_project("empty");
    EXPECT_EQ(call("ledger_markdown", { { "projectId", empty }, { "projectName", "\u3000" } }),
        "#  · 成本收益台账\n"
        "\n"
        "| 日期 | 类型 | 项目 | 金额 |\n"
        "| --- | --- | --- | --- |\n"
        "| — | — | 还没有账目 | — |\n"
        "\n"
        "- 预算合计：0\n"
        "- 实际支出：0\n"
        "- 实际收益：0\n"
        "- 差额（预算 − 支出）：0\n"
        "- 净额（收益 − 支出）：0（已回本）\n");

    // Labels are written as stored, "|" and line breaks included; an empty label is a dash.
    auto raw_cells = add_project("cells");
    save(raw_cells, "income", 1999, "a|b\nc", "2024-01-01");
    save(raw_cells, "income", 1, "", "2024-01-02");
    take_sync_dirty();
    auto text = call("ledger_markdown", { { "projectId", raw_cells }, { "projectName", "c" } }).get<std::string>();
    EXPECT_NE(
        text.find("| 2024-01-01 | 收益 | a|b\nc | 19.99 |\n| 2024-01-02 | 收益 | — | 0.01 |\n"), std::string::npos);
    EXPECT_NE(text.find("- 净额（收益 − 支出）：20（已回本）\n"), std::string::npos);
    EXPECT_FALSE(take_sync_dirty());

    EXPECT_NE(refusal("ledger_markdown", { { "projectId", empty } }).find("projectName"), std::string::npos);
}
