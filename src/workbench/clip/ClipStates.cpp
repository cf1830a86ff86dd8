#include "platform/GtkClipboard.h"
#include "platform/Shell.h"
#include "workbench/clip/ClipHistory.h"

namespace Quill {

void register_clip_states(App& app)
{
    app.manage<Platform::Clipboard>(std::make_shared<Platform::GtkTextClipboard>([&app](std::function<void()> work) {
        auto* shell = app.shell();
        return shell && shell->post(std::move(work));
    }));
}

void keep_clipboard_after_exit(App& app)
{
    if (auto clipboard = app.state<Platform::Clipboard>())
        clipboard->keep_after_exit();
}

} // namespace Quill
