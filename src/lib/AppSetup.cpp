#include "lib/AppSetup.h"

#include "lib/HangWatchdog.h"
#include "lib/MainWindowBoot.h"
#include "lib/Panic.h"
#include "lib/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace Quill {

void spawn_or_abort(std::string name, std::function<void()> body)
{
    if (!spawn_detached_thread(std::move(name), std::move(body))) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::abort();
    }
}

void app_setup(App& app, FeatureList const& features, SetupInputs const& inputs)
{
    std::fprintf(
        stderr, "[boot] 进入 setup pid=%d —— 走到这里说明本进程已成为单实例主角\n", static_cast<int>(::getpid()));

    for (auto const& feature : features) {
        if (feature.seed_defaults)
            feature.seed_defaults(app);
    }

    if (auto trace = trace_log_path(app.paths())) {
        install_panic_trace(*trace);
        install_terminate_handler();
    }

    auto* shell = app.shell();
    if (shell && inputs.start_watchdog)
        start_hang_watchdog(
            app.paths(), [shell](std::function<void()> task) { return shell->post(std::move(task)); },
            shell->main_loop_watch());

    for (auto const& feature : features) {
        if (feature.start_early)
            feature.start_early(app);
    }

    if (inputs.data_setup)
        inputs.data_setup(app, features, inputs);

    if (inputs.probe) {
        if (shell && shell->has_window(MAIN_WINDOW_LABEL))
            (void)shell->hide(MAIN_WINDOW_LABEL);
        if (inputs.sites) {
            for (auto const& feature : features) {
                if (feature.site_probe)
                    spawn_or_abort(
                        {}, [&app, site_probe = feature.site_probe, sites = *inputs.sites] { site_probe(app, sites); });
            }
        }
    } else {
        auto delay = inputs.fallback_delay;
        spawn_or_abort({}, [&app, delay] { boot_fallback_show(app, delay); });
        for (auto const& feature : features) {
            if (!feature.create_tray)
                continue;
            if (auto tray = feature.create_tray(app); !tray)
                std::fprintf(stderr, "[shell] 托盘创建失败，关闭按钮保持原生行为：%s\n", tray.error().c_str());
        }
        for (auto const& feature : features) {
            if (feature.start_normal_mode)
                feature.start_normal_mode(app);
        }
    }

    if (shell && shell->has_window(MAIN_WINDOW_LABEL)) {
        traffic_lights_apply(app, MAIN_WINDOW_LABEL);
        spawn_or_abort({}, [&app, first = inputs.chrome_first, second = inputs.chrome_second] {
            apply_traffic_lights(app, MAIN_WINDOW_LABEL, first, second);
        });
    }
}

} // namespace Quill
