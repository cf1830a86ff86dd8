#include "shell/Commands.h"

#include "lib/CallContext.h"
#include "lib/OnMain.h"
#include "lib/Runtime.h"
#include "shell/ClosePolicy.h"
#include "shell/Tray.h"

namespace Quill {

void register_chrome_commands(CommandRegistry& registry, ChromeOptions options)
{
    registry.add_sync("set_ui_locale", { "locale" }, [](std::string locale, App& app) -> Result<void> {
        set_ui_locale(app, locale);
        return {};
    });
    registry.add_async("window_drag", {}, [options](CallingWindow window, App& app) -> Result<void> {
        // The pointer is opened through the toolkit's display, which is the main thread's.
        auto pointer = TRY(on_main(app, [&app]() -> Result<std::unique_ptr<Platform::PointerSource>> {
            auto* shell = TRY(desktop_shell(app));
            return shell->open_pointer();
        }));
        auto ended = Runtime::shared().block_on(
            [&]() { return window_drag_run(app, window.label, *pointer, options.drag); }, "拖窗线程异常结束：panic");
        if (!ended)
            return fail(ended.error());
        return *ended;
    });
}

Feature chrome_feature(ChromeOptions options)
{
    return {
        .name = "chrome",
        .register_commands = [options](CommandRegistry& registry) { register_chrome_commands(registry, options); },
        .create_tray = [](App& app) { return create_tray(app); },
        .window_events = on_main_close_requested,
    };
}

} // namespace Quill
