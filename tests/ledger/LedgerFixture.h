#pragma once

#include "common/SyncDirty.h"
#include "data_scope/DataScope.h"
#include "ledger/Commands.h"
#include "support/CommandFixture.h"

#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <string>

namespace Quill::Testing {

// The clock every ledger test writes with, and the local date the board takes for today.
inline constexpr std::int64_t LEDGER_TEST_NOW = 1'760'000'000'000;
inline constexpr std::chrono::year_month_day LEDGER_TEST_TODAY { std::chrono::year(2026), std::chrono::May,
    std::chrono::day(17) };

inline void register_ledger_for_tests(CommandRegistry& registry)
{
    register_ledger_commands(
        registry, { .clock = [] { return LEDGER_TEST_NOW; }, .today = [] { return LEDGER_TEST_TODAY; } });
}

// A migrated database, a signed-in scope and the ledger commands with a fixed clock and today.
class LedgerFixture : public CommandFixture {
protected:
    LedgerFixture()
        : CommandFixture({ register_ledger_for_tests })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    std::int64_t add_project(std::string const& name)
    {
        auto connection = raw();
        auto added = connection.execute("INSERT INTO project (uid, name, slug, created_at, updated_at) "
                                        "VALUES (?1, ?2, ?1, 1, 1)",
            "project:" + name, name);
        EXPECT_TRUE(added) << added.error().to_string();
        return connection.last_insert_rowid();
    }

    // A daily entry written straight into the table, as the cloud sync or an older version may have left it.
    std::int64_t add_daily(
        std::string_view kind, std::int64_t cents, std::string_view label, std::string_view day, bool removed = false)
    {
        auto connection = raw();
        static int serial = 0;
        auto added = connection.execute(
            "INSERT INTO daily_ledger_entry (uid, kind, amount_cents, label, happened_on, created_at, updated_at, "
            "deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 1, ?6)",
            fmt::format("daily:test-{}", ++serial), kind, cents, label, day,
            removed ? std::optional<std::int64_t>(5) : std::nullopt);
        EXPECT_TRUE(added) << added.error().to_string();
        return connection.last_insert_rowid();
    }
};

} // namespace Quill::Testing
