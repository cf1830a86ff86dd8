#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace Quill {

struct LedgerCommandOptions {
    // The wall clock written into created_at, updated_at and deleted_at (Unix milliseconds). Default: now_ms.
    std::function<std::int64_t()> clock {};
    // Today's local calendar date, which the board falls back on. Default: the computer's local date now.
    std::function<std::chrono::year_month_day()> today {};
};

// The project ledger's ledger_list, ledger_save, ledger_remove, ledger_summary and ledger_markdown, and the daily
// ledger's daily_ledger_day, daily_ledger_save, daily_ledger_remove, daily_ledger_range, daily_ledger_labels,
// daily_ledger_stats and daily_ledger_board. All refuse the guest scope; the four writes mark the cloud sync.
void register_ledger_commands(CommandRegistry& registry, LedgerCommandOptions options = {});

// The ledgers as a feature of the application.
Feature ledger_feature();

} // namespace Quill
