#include "app/Setup.h"

#include "accounts/Session.h"
#include "common/Confined.h"
#include "common/Files.h"
#include "common/StderrLine.h"
#include "common/TemporarySweep.h"
#include "credentials/Credentials.h"
#include "data_scope/DataScope.h"
#include "data_scope/ScopeSwitch.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"

#include <cstdio>
#include <fmt/format.h>
#include <vector>

namespace Quill {

namespace fs = std::filesystem;

// Steps 8 and 9: the active scope's database, then the services that need it.
static void open_database(App& app, FeatureList const& features, SetupInputs const& inputs)
{
    auto data_root = resolve_app_data_dir(app.paths());
    if (!data_root) {
        write_stderr_line(fmt::format("[db] 无法定位数据目录：{}", data_root.error()));
        return;
    }
    // The data root and the scope's folder below it are made without following a link on the way.
    auto create_private = [&](fs::path const& folder) -> Result<void> {
        auto own = ConfinedPath::in_root(*data_root, folder);
        if (!own)
            return fail(own.error().text);
        if (auto created = confined_create_folders(*own, { .folder_mode = 0700, .exact_folder_mode = true }); !created)
            return fail(created.error().text);
        return {};
    };
    if (auto created = create_private(*data_root); !created)
        write_stderr_line(fmt::format("[db] 创建数据目录失败：{}", created.error()));
    // Settings and stores are written through hidden temporaries; those a crash left go before any writer starts.
    if (auto own = ConfinedPath::in_root(*data_root, *data_root)) {
        if (auto swept = sweep_temporary_files(*own, 3, process_started_at()); swept && *swept > 0)
            write_stderr_line(fmt::format("[db] 清掉了数据目录里 {} 个中断留下的临时文件", *swept));
    }
    auto path = account_db_path(app.paths());
    std::string database = path ? *path : (*data_root / "quillstrand.db").string();
    if (auto parent = fs::path(database).parent_path(); !parent.empty()) {
        if (auto created = create_private(parent); !created)
            write_stderr_line(fmt::format("[db] 创建账号数据目录失败：{}", created.error()));
    }
    auto mail_state = app.state<MailState>();
    auto handle = app.state<DbHandle>();
    if (!handle) {
        handle = std::make_shared<DbHandle>(database);
        app.manage(handle);
    } else {
        handle->set_path(database);
    }
    if (auto migrated = migrate_db(*handle); !migrated) {
        write_stderr_line(fmt::format("[db] 初始化失败，邮件功能不可用：{}", migrated.error().to_string()));
        // A damaged file is not written into any further: every command answers what is wrong and where.
        if (db_error_is_damage(migrated.error()))
            handle->refuse(migrated.error());
        return;
    }
    if (mail_state)
        mail_state->set_db(handle);
    write_stderr_line(fmt::format("[db] 就绪 {}", database));

    auto start = [&](bool before_credential_line) {
        for (auto const& feature : features) {
            for (auto const& service : feature.background_services) {
                if (service.before_credential_line != before_credential_line
                    || (service.normal_mode_only && inputs.probe))
                    continue;
                service.start(app, handle);
            }
        }
    };
    start(true);
    write_stderr_line(fmt::format("[credential] 后端 = {}（开发构建不读钥匙串，见 ADR 0116）",
        credential_backend_is_file() ? "file" : "keychain"));
    start(false);
}

void setup_active_scope_and_database(App& app, FeatureList const& features, SetupInputs const& inputs)
{
    load_active_account_marker(app.paths());

    // Scope switches migrate through the same runner and open only the signed-in account's scope.
    auto services = std::make_shared<ScopeSwitchServices>();
    services->migrate = [](DbHandle const& handle) { return migrate_db(handle); };
    services->signed_in_account = [&app]() -> std::optional<std::string> {
        if (auto session = load_signed_in_session(app))
            return session->user.id;
        return std::nullopt;
    };
    for (auto const& feature : features) {
        if (feature.after_scope_switch)
            services->after_switch.push_back(feature.after_scope_switch);
    }
    app.manage(std::move(services));

    open_database(app, features, inputs);
}

} // namespace Quill
