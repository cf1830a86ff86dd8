#include "lib/MainWindowBoot.h"

#include "lib/States.h"
#include "lib/Trace.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <thread>

namespace Quill {

static std::atomic<bool> s_main_revealed { false };

bool main_revealed()
{
    return s_main_revealed.load();
}
void reset_main_revealed()
{
    s_main_revealed.store(false);
}

static void log_line(std::string const& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
}

static void bring_forward(Platform::ShellHost& shell, std::string_view label)
{
    (void)shell.show(label);
    (void)shell.unminimise(label);
    (void)shell.focus(label);
}

void show_main(App& app)
{
    auto* shell = app.shell();
    if (!shell)
        return;
    (void)shell->show_application();
    if (shell->has_window(MAIN_WINDOW_LABEL)) {
        bring_forward(*shell, MAIN_WINDOW_LABEL);
        return;
    }
    trace_append(app.paths(), "[boot] 主窗口查不到 → 准备重建");
    auto definition = app.window_definition(MAIN_WINDOW_LABEL);
    if (!definition) {
        log_line(fmt::format("[boot] 配置里没有 label={} 的窗口，无法重建", MAIN_WINDOW_LABEL));
        return;
    }
    trace_append(app.paths(), "[boot] 开始 build 主窗口");
    auto created = shell->create_window(*definition);
    trace_append(app.paths(), "[boot] build 主窗口已返回");
    if (!created) {
        log_line(fmt::format("[boot] 重建主窗口失败：{}", created.error()));
        return;
    }
    log_line("[boot] 主窗口不存在，已按配置重建");
    bring_forward(*shell, MAIN_WINDOW_LABEL);
}

static void reveal_on_main(App& app, std::string const& reason)
{
    auto* shell = app.shell();
    if (!shell || !shell->has_window(MAIN_WINDOW_LABEL))
        return;
    if (auto visible = shell->is_visible(MAIN_WINDOW_LABEL); visible && *visible) {
        log_line(fmt::format("[boot] 窗口已经可见，跳过 show（{}，t={} ms）", reason, boot_elapsed_ms()));
        return;
    }
    (void)shell->show_application();
    (void)shell->show(MAIN_WINDOW_LABEL);
    (void)shell->focus(MAIN_WINDOW_LABEL);
    log_line(fmt::format("[boot] 主窗口显示（{}，t={} ms）", reason, boot_elapsed_ms()));
}

// The one exchange that decides which caller reveals the window.
static bool claim_reveal()
{
    return !s_main_revealed.exchange(true);
}

static void reveal(App& app, std::string_view reason)
{
    auto* shell = app.shell();
    if (!shell)
        return;
    if (shell->is_main_thread()) {
        reveal_on_main(app, std::string(reason));
        return;
    }
    (void)shell->post([&app, reason = std::string(reason)] { reveal_on_main(app, reason); });
}

void show_main_once(App& app, std::string_view reason)
{
    if (!claim_reveal()) {
        log_line(fmt::format("[boot] 忽略揭示请求（{}，t={} ms，已由更早的一方处理）", reason, boot_elapsed_ms()));
        return;
    }
    reveal(app, reason);
}

void boot_fallback_show(App& app, std::chrono::milliseconds delay)
{
    std::this_thread::sleep_for(delay);
    // On a normal start the first frame revealed the window long before: nothing was missed, and a line saying
    // the interface sent no ready signal would be false. Only a window nobody revealed falls back.
    if (claim_reveal())
        reveal(app, REASON_BOOT_FALLBACK);
}

TrafficLightLayout traffic_lights_geometry(
    double window_height, Frame container, Frame const (&buttons)[3], double inset_y, double start_x)
{
    double button_height = buttons[0].height;
    double spacing = buttons[1].x - buttons[0].x;
    double wanted = inset_y + button_height + 2;
    double height = std::isnan(container.height) ? wanted : std::max(wanted, container.height);
    TrafficLightLayout layout;
    layout.container = Frame { container.x, window_height - height, container.width, height };
    for (int index = 0; index < 3; ++index) {
        layout.buttons[index] = Frame { start_x + index * spacing, height - inset_y - button_height,
            buttons[index].width, buttons[index].height };
    }
    return layout;
}

void traffic_lights_apply(App& app, std::string const& label)
{
    auto* shell = app.shell();
    if (!shell)
        return;
    (void)shell->post(
        [shell, label] { (void)shell->place_window_buttons(label, TRAFFIC_LIGHT_INSET_Y, TRAFFIC_LIGHT_START_X); });
}

void apply_traffic_lights(
    App& app, std::string label, std::chrono::milliseconds first, std::chrono::milliseconds second)
{
    std::this_thread::sleep_for(first);
    traffic_lights_apply(app, label);
    std::this_thread::sleep_for(second);
    traffic_lights_apply(app, label);
}

} // namespace Quill
