#include "shell/ClosePolicy.h"

#include "common/StderrLine.h"
#include "lib/Capture.h"
#include "lib/MainWindowBoot.h"
#include "lib/States.h"
#include "lib/Trace.h"
#include "storage/MailState.h"
#include "storage/Pref.h"

#include <cstdio>
#include <fmt/format.h>

namespace Quill {

bool read_close_action(App& app)
{
    auto mail = app.state<MailState>();
    if (!mail) {
        write_stderr_line("[close] MailState 取不到，按默认最小化");
        return false;
    }
    auto handle = app_db_handle(*mail);
    if (!handle) {
        write_stderr_line("[close] 数据库句柄取不到，按默认最小化");
        return false;
    }
    auto connection = open_db(**handle, OPEN_READ_WRITE, true);
    if (!connection) {
        write_stderr_line("[close] 数据库连接打不开，按默认最小化");
        return false;
    }
    auto value = pref_get_value(*connection, "ui.close_action");
    if (!value) {
        write_stderr_line(fmt::format("[close] ui.close_action 读取失败：{}，按默认最小化", value.error().to_string()));
        return false;
    }
    if (!*value) {
        write_stderr_line("[close] ui.close_action 未设置，按默认最小化");
        return false;
    }
    write_stderr_line(fmt::format("[close] ui.close_action = {}", **value));
    return **value == "exit";
}

static std::string state_text(Result<Platform::WindowState> const& state, bool Platform::WindowState::*field)
{
    if (!state)
        return "None";
    return (*state).*field ? "Some(true)" : "Some(false)";
}

static Platform::CloseDecision close_policy(App& app)
{
    auto* shell = app.shell();
    bool capturing = capture_in_progress();
    bool annotating = annotation_overlay_open();
    auto state = shell ? shell->window_state(MAIN_WINDOW_LABEL) : Result<Platform::WindowState>(fail("no shell"));
    trace_append(app.paths(),
        fmt::format("[close] 主窗口收到 close 请求：capturing={} 标注层中={} 可见={} 最小化={} 最大化={} 前台={}",
            capturing, annotating, state_text(state, &Platform::WindowState::visible),
            state_text(state, &Platform::WindowState::minimised), state_text(state, &Platform::WindowState::maximised),
            state_text(state, &Platform::WindowState::focused)));
    if (annotating) {
        trace_append(app.paths(), "[close] 标注层开着，close 视为「关掉批注浮层」：已拦截并通知前端收起");
        app.emit("velmorune://shot-dismiss", nullptr);
        return Platform::CloseDecision::Keep;
    }
    if (capturing) {
        trace_append(app.paths(), "[close] 主窗口 close 请求来源不可信（截图/挪开窗口期间），已吞掉");
        return Platform::CloseDecision::Keep;
    }
    auto shell_state = app.state<ShellState>();
    if (!shell_state || shell_state->quitting || !shell_state->tray_ready)
        return Platform::CloseDecision::Close;
    if (read_close_action(app)) {
        shell_state->quitting.exchange(true);
        if (shell)
            shell->request_exit(0);
    } else if (shell) {
        (void)shell->minimise(MAIN_WINDOW_LABEL);
    }
    return Platform::CloseDecision::Keep;
}

Platform::CloseDecision on_main_close_requested(App& app, Platform::WindowEvent const& event)
{
    if (event.label != MAIN_WINDOW_LABEL)
        return Platform::CloseDecision::Close;
    switch (event.kind) {
    case Platform::WindowEventKind::CloseRequested:
        return close_policy(app);
    case Platform::WindowEventKind::Resized:
    case Platform::WindowEventKind::Focused:
        traffic_lights_apply(app, MAIN_WINDOW_LABEL);
        break;
    default:
        break;
    }
    return Platform::CloseDecision::Close;
}

} // namespace Quill
