#include "lib/RunEvents.h"

#include "lib/MainWindowBoot.h"
#include "lib/Panic.h"

#include <mutex>

namespace Quill {

static std::mutex s_hooks_lock;
static std::function<bool(App&)> s_recording_stop;
static std::function<void()> s_mcp_shutdown;

void set_recording_stop_hook(std::function<bool(App&)> hook)
{
    std::lock_guard lock(s_hooks_lock);
    s_recording_stop = std::move(hook);
}

void set_mcp_shutdown_hook(std::function<void()> hook)
{
    std::lock_guard lock(s_hooks_lock);
    s_mcp_shutdown = std::move(hook);
}

void on_run_event(App& app, Platform::RunEvent const& event)
{
    switch (event.kind) {
    case Platform::RunEventKind::ExitRequested:
    case Platform::RunEventKind::Exit: {
        std::function<bool(App&)> recording_stop;
        std::function<void()> mcp_shutdown;
        {
            std::lock_guard lock(s_hooks_lock);
            recording_stop = s_recording_stop;
            mcp_shutdown = s_mcp_shutdown;
        }
        // The exit is never held up: a failing hook is reported and the next one still runs.
        if (recording_stop)
            run_guarded([&] { (void)recording_stop(app); });
        if (mcp_shutdown)
            run_guarded([&] { mcp_shutdown(); });
        break;
    }
    case Platform::RunEventKind::Reopen:
        show_main(app);
        break;
    case Platform::RunEventKind::Ready:
        break;
    }
}

} // namespace Quill
