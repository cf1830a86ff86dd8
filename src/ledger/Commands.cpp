#include "ledger/Commands.h"

#include "commands_decl/AppDb.h"
#include "commands_decl/Gates.h"
#include "common/System.h"
#include "ledger/Daily.h"
#include "ledger/DailyStore.h"
#include "ledger/ProjectLedger.h"
#include "storage/Shared.h"

namespace Quill {

namespace {

using Clock = std::function<std::int64_t()>;
using Today = std::function<std::chrono::year_month_day()>;

std::chrono::year_month_day local_today()
{
    using namespace std::chrono;
    auto local = local_date_from_ms(now_ms());
    if (!local)
        return year_month_day { floor<days>(system_clock::now()) };
    return year(local->tm_year + 1900) / month(static_cast<unsigned>(local->tm_mon + 1))
        / day(static_cast<unsigned>(local->tm_mday));
}

void register_project_ledger(CommandRegistry& registry, Clock const& clock)
{
    registry.add_async("ledger_list", { "projectId" }, [](std::int64_t project_id, AppDb db) -> ErrorOr<JsonText> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "读取台账失败：" },
            [&](Connection& connection) { return ledger_entries_json(connection, project_id); });
    });
    registry.add_async("ledger_save", { "id", "projectId", "kind", "amountCents", "label", "happenedOn" },
        [clock](std::optional<std::int64_t> id, std::int64_t project_id, std::string kind, std::int64_t amount_cents,
            std::string label, std::string happened_on, AppDb db) -> ErrorOr<LedgerEntry> {
            TRY(require_signed_in_scope());
            LedgerSaveInput input { id, project_id, std::move(kind), amount_cents, std::move(label),
                std::move(happened_on) };
            // The kind is checked before a connection is opened, so the work takes the handle.
            return db.run_with_handle({ .failure_prefix = "保存账目失败：", .marks_sync_dirty = true },
                [&](DbHandle const& handle) { return ledger_save_entry(handle, input, clock()); });
        });
    registry.add_async("ledger_remove", { "id" }, [clock](std::int64_t id, AppDb db) -> ErrorOr<std::int64_t> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "删除账目失败：", .marks_sync_dirty = true },
            [&](Connection& connection) { return ledger_remove_entry(connection, id, clock()); });
    });
    registry.add_async(
        "ledger_summary", { "projectId" }, [](std::int64_t project_id, AppDb db) -> ErrorOr<LedgerSummary> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "统计台账失败：" },
                [&](Connection& connection) { return ledger_sums(connection, project_id); });
        });
    registry.add_async("ledger_markdown", { "projectId", "projectName" },
        [](std::int64_t project_id, std::string project_name, AppDb db) -> ErrorOr<std::string> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "导出台账失败：" },
                [&](Connection& connection) { return ledger_markdown_text(connection, project_id, project_name); });
        });
}

// The daily ledger's writes mark the cloud sync inside their work, right after the database changed.
void register_daily_ledger(CommandRegistry& registry, Clock const& clock, Today const& today)
{
    registry.add_async(
        "daily_ledger_day", { "date" }, [](std::string date, AppDb db) -> ErrorOr<std::vector<DailyEntry>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取当天记账失败：" },
                [&](Connection& connection) { return daily_day_entries(connection, date); });
        });
    registry.add_async("daily_ledger_save", { "id", "kind", "amountCents", "label", "happenedOn" },
        [clock](std::optional<std::int64_t> id, std::string kind, std::int64_t amount_cents, std::string label,
            std::string happened_on, AppDb db) -> ErrorOr<DailyEntry> {
            TRY(require_signed_in_scope());
            DailySaveInput input { id, std::move(kind), amount_cents, std::move(label), std::move(happened_on) };
            return db.run({ .failure_prefix = "保存记账失败：", .marks_sync_dirty = true },
                [&](Connection& connection) { return daily_save_entry(connection, input, clock()); });
        });
    registry.add_async("daily_ledger_remove", { "id" }, [clock](std::int64_t id, AppDb db) -> ErrorOr<std::int64_t> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "删除记账失败：", .marks_sync_dirty = true },
            [&](Connection& connection) { return daily_remove_entry(connection, id, clock()); });
    });
    registry.add_async("daily_ledger_range", { "from", "to" },
        [](std::string from, std::string to, AppDb db) -> ErrorOr<std::vector<DailyDayTotal>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取记账区间失败：" },
                [&](Connection& connection) { return daily_range_totals(connection, from, to); });
        });
    registry.add_async(
        "daily_ledger_labels", { "kind" }, [](std::string kind, AppDb db) -> ErrorOr<std::vector<DailyLabelCount>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取分类失败：" },
                [&](Connection& connection) { return daily_top_labels(connection, kind); });
        });
    registry.add_async("daily_ledger_stats", { "month" }, [](std::string month, AppDb db) -> ErrorOr<DailyStats> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "统计记账失败：" },
            [&](Connection& connection) { return daily_ledger_stats(connection, month); });
    });
    registry.add_async("daily_ledger_board", { "unit", "anchor", "scope" },
        [today](std::string unit, std::optional<std::string> anchor, std::optional<std::string> scope,
            AppDb db) -> ErrorOr<DailyBoard> {
            TRY(require_signed_in_scope());
            DailyBoardRequest request { std::move(unit), anchor.value_or(""), scope.value_or("") };
            return db.run({ .failure_prefix = "读取看板失败：" },
                [&](Connection& connection) { return daily_ledger_board(connection, request, today()); });
        });
}

} // namespace

void register_ledger_commands(CommandRegistry& registry, LedgerCommandOptions options)
{
    Clock clock = options.clock ? std::move(options.clock) : Clock(now_ms);
    Today today = options.today ? std::move(options.today) : Today(local_today);
    register_project_ledger(registry, clock);
    register_daily_ledger(registry, clock, today);
}

Feature ledger_feature()
{
    return { .name = "ledger",
        .register_commands = [](CommandRegistry& registry) { register_ledger_commands(registry); } };
}

} // namespace Quill
