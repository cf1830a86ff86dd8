#include "shot/Shot.h"

#include "common/Error.h"
#include "common/Files.h"
#include "lib/OnMain.h"
#include "lib/States.h"
#include "lib/Trace.h"

#include <cerrno>
#include <csignal>
#include <fmt/format.h>

namespace Quill {

static constexpr char const* NO_RECORDING_STATE = "录屏状态没有注册（内部错误）。";

Result<void> record_stop(App& app)
{
    auto recording = app.state<Recording>();
    if (!recording)
        return fail(NO_RECORDING_STATE);
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard lock(recording->lock);
        if (!recording->active)
            return fail(ui_error_string("shot.rec.none", {}, "当前没有正在进行的录屏。"));
        if (!recording->process)
            return fail(ui_error_string("shot.rec.starting", {}, "录屏还在启动，请过一秒再试。"));
        process = recording->process;
    }
    {
        std::lock_guard lock(recording->lock);
        recording->stop_requested = true;
    }
    auto pid = std::to_string(process->pid());
    trace_append(app.paths(), fmt::format("手动终止：向 pid {} 发 SIGINT", pid));
    // Through the pidfd: once the tool has ended, the signal cannot reach whatever got its number since.
    int error = process->send_signal(SIGINT);
    if (error == ESRCH)
        return fail(
            ui_error_string("shot.rec.stopFail", { pid }, fmt::format("停止失败：进程 {} 可能已经结束。", pid)));
    if (error != 0)
        return fail(fmt::format("发不出停止信号：{}", errno_text(error)));
    return {};
}

bool record_stop_and_announce(App& app)
{
    auto recording = app.state<Recording>();
    if (!recording)
        return false;
    {
        std::lock_guard lock(recording->lock);
        if (!recording->active)
            return false;
    }
    auto stopped = record_stop(app);
    if (!stopped) {
        trace_append(app.paths(), fmt::format("托盘 / 退出：停录制没成功 —— {}", stopped.error()));
        return false;
    }
    trace_append(app.paths(), "托盘 / 退出：已向录屏进程发出停止信号");
    app.emit("shot://record-stop", Json(nullptr));
    return true;
}

void record_esc_bind(App& app)
{
    auto registered = register_global_shortcut(app, escape_shortcut());
    if (registered)
        trace_append(app.paths(), "Esc 已绑成全局停止键（只在录制期间有效）");
    else
        trace_append(
            app.paths(), fmt::format("Esc 绑不上（停止仍可用菜单栏胶囊 / 托盘 / 面板按钮）：{}", registered.error()));
}

void record_esc_unbind(App& app)
{
    auto removed = on_main(app, [&]() -> Result<void> { return app.shell()->unregister_shortcut(escape_shortcut()); });
    if (removed)
        trace_append(app.paths(), "Esc 已解绑（录制结束，键还给系统）");
    else
        trace_append(app.paths(), fmt::format("Esc 解绑失败：{}", removed.error()));
}

} // namespace Quill
