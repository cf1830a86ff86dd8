#include "lib/AppSetup.h"

#include "lib/HangWatchdog.h"
#include "lib/MainWindowBoot.h"
#include "lib/Panic.h"
#include "lib/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace Quill {

namespace {

std::mutex s_lock;
DataSetup s_data_setup;
std::vector<std::pair<std::string, std::function<void(App&)>>> s_normal_mode_services;
std::function<void(App&, std::string)> s_site_probe;
std::function<Result<void>(App&)> s_tray_factory;

}

void set_data_setup(DataSetup setup)
{
    std::lock_guard lock(s_lock);
    s_data_setup = std::move(setup);
}

void register_normal_mode_service(std::string name, std::function<void(App&)> start)
{
    std::lock_guard lock(s_lock);
    s_normal_mode_services.emplace_back(std::move(name), std::move(start));
}

void set_site_probe(std::function<void(App&, std::string)> start)
{
    std::lock_guard lock(s_lock);
    s_site_probe = std::move(start);
}

void set_tray_factory(std::function<Result<void>(App&)> create)
{
    std::lock_guard lock(s_lock);
    s_tray_factory = std::move(create);
}

void spawn_or_abort(std::string name, std::function<void()> body)
{
    if (!spawn_detached_thread(std::move(name), std::move(body))) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::abort();
    }
}

void app_setup(App& app, SetupInputs const& inputs)
{
    std::fprintf(
        stderr, "[boot] 进入 setup pid=%d —— 走到这里说明本进程已成为单实例主角\n", static_cast<int>(::getpid()));

    if (auto trace = trace_log_path(app.paths())) {
        install_panic_trace(*trace);
        install_terminate_handler();
    }

    auto* shell = app.shell();
    if (shell && inputs.start_watchdog)
        start_hang_watchdog(app.paths(), [shell](std::function<void()> task) { return shell->post(std::move(task)); });

    DataSetup data_setup;
    std::vector<std::pair<std::string, std::function<void(App&)>>> normal_mode_services;
    std::function<void(App&, std::string)> site_probe;
    std::function<Result<void>(App&)> tray_factory;
    {
        std::lock_guard lock(s_lock);
        data_setup = s_data_setup;
        normal_mode_services = s_normal_mode_services;
        site_probe = s_site_probe;
        tray_factory = s_tray_factory;
    }
    if (data_setup)
        data_setup(app, inputs);

    if (inputs.probe) {
        if (shell && shell->has_window(MAIN_WINDOW_LABEL))
            (void)shell->hide(MAIN_WINDOW_LABEL);
        if (inputs.sites && site_probe)
            spawn_or_abort({}, [&app, site_probe, sites = *inputs.sites] { site_probe(app, sites); });
    } else {
        auto delay = inputs.fallback_delay;
        spawn_or_abort({}, [&app, delay] { boot_fallback_show(app, delay); });
        if (tray_factory) {
            if (auto tray = tray_factory(app); !tray)
                std::fprintf(stderr, "[shell] 托盘创建失败，关闭按钮保持原生行为：%s\n", tray.error().c_str());
        }
        for (auto const& [name, start] : normal_mode_services)
            start(app);
    }

    if (shell && shell->has_window(MAIN_WINDOW_LABEL)) {
        traffic_lights_apply(app, MAIN_WINDOW_LABEL);
        spawn_or_abort({}, [&app, first = inputs.chrome_first, second = inputs.chrome_second] {
            apply_traffic_lights(app, MAIN_WINDOW_LABEL, first, second);
        });
    }
}

} // namespace Quill
