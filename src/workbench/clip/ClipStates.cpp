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

} // namespace Quill
