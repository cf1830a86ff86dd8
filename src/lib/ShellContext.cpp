#include "lib/ShellContext.h"

#include "lib/MainWindowBoot.h"
#include "lib/ShellCommands.h"

namespace Quill {

Platform::WindowDefinition main_window_definition()
{
    Platform::WindowDefinition main;
    main.label = MAIN_WINDOW_LABEL;
    main.url = "index.html";
    main.title = "velmorune工作台";
    main.width = 1280;
    main.height = 860;
    main.min_width = 1024;
    main.min_height = 700;
    main.resizable = true;
    main.visible = false;
    main.decorations = true;
    main.transparent = true;
    main.center = false;
    main.focus = true;
    return main;
}

ShellContext generated_context()
{
    ShellContext context;
    context.version = std::string(app_version());
    context.windows.push_back(main_window_definition());
    return context;
}

} // namespace Quill
