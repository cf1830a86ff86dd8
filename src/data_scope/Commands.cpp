#include "data_scope/Commands.h"

#include "common/Unicode.h"
#include "data_scope/DataScope.h"
#include "data_scope/ScopeSwitch.h"
#include "lib/Runtime.h"

#include <cstdio>
#include <fmt/format.h>

namespace Quill {

// The services setup registered; none (so every switch fails) before it did.
static ScopeSwitchServices scope_switch_services(App const& app)
{
    if (auto services = app.state<ScopeSwitchServices>())
        return *services;
    return {};
}

void register_data_scope_commands(CommandRegistry& registry)
{
    registry.add_async("account_scope_activate", { "accountId", "adoptLegacy", "db" },
        [](App& app, std::string account_id, bool adopt_legacy, State<DbHandle> db) -> Result<ScopeSwitchResult> {
            std::string id(trim_white_space(account_id));
            if (!valid_account_id(id))
                return fail(INVALID_ACCOUNT_ID_TEXT);
            auto services = scope_switch_services(app);
            auto outcome = Runtime::shared().block_on(
                [&app, services, db, id, adopt_legacy] {
                    return switch_data_scope(services, app.paths(), *db, id, adopt_legacy);
                },
                "任务异常结束");
            if (!outcome)
                return fail(fmt::format("切换账号数据目录失败：{}", outcome.error()));
            return std::move(*outcome);
        });
    registry.add_async("account_scope_exit", { "db" }, [](App& app, State<DbHandle> db) -> Result<void> {
        auto services = scope_switch_services(app);
        auto outcome = Runtime::shared().block_on(
            [&app, services, db] { return exit_data_scope(services, app.paths(), *db); }, "任务异常结束");
        if (!outcome)
            return fail(fmt::format("注销失败：{}", outcome.error()));
        if (!*outcome) {
            std::fprintf(stderr, "[scope] 注销时切游客库失败：%s\n", outcome->error().c_str());
            return fail(fmt::format("注销失败：{}", outcome->error()));
        }
        return {};
    });
    // Start-up runs again in the scope `active-account.json` now names. The shell's loop ends before the answer
    // could reach the page, and the new process starts without it.
    registry.add_sync("account_scope_relaunch", {}, [](App& app) -> Result<void> {
        if (auto* shell = app.shell())
            shell->request_restart();
        else
            std::fprintf(stderr, "[scope] 无法重启：没有桌面外壳\n");
        return {};
    });
    registry.add_sync("account_scope_current", {}, []() -> Result<Json> {
        if (auto id = scoped_account_id())
            return Json(*id);
        return Json(nullptr);
    });
}

Feature data_scope_feature()
{
    return { .name = "data_scope", .register_commands = register_data_scope_commands };
}
}
