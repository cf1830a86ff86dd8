#include "shell/Tray.h"

#include "common/UiLanguage.h"
#include "common/Unicode.h"
#include "lib/AppSetup.h"
#include "lib/Capture.h"
#include "lib/MainWindowBoot.h"
#include "lib/States.h"
#include "pet/Pet.h"

#include <cstdio>

namespace Quill {

std::vector<Platform::MenuItem> tray_menu_build()
{
    bool english = ui_english();
    return {
        { "shell:show", english ? "Show Window" : "显示主窗口" },
        { "shell:pet", english ? "Desktop Pet" : "桌面宠物" },
        { "shell:stop-recording", english ? "Stop Recording" : "停止录制" },
        { "shell:quit", english ? "Quit" : "退出" },
    };
}

Result<void> create_tray(App& app)
{
    auto* shell = app.shell();
    if (!shell)
        return fail("the application has no desktop shell");
    Platform::TrayDefinition tray;
    tray.id = TRAY_ID;
    tray.icon_png = std::string(tray_icon_png());
    tray.tooltip = TRAY_TOOLTIP;
    tray.menu = tray_menu_build();
    tray.on_menu = [&app](std::string const& id) { on_tray_menu(app, id); };
    // There is no double click on a StatusNotifierItem: its secondary activation shows the main window instead.
    tray.secondary_activate_id = "shell:show";
    TRY(shell->create_tray(tray));
    if (auto state = app.state<ShellState>())
        state->tray_ready = true;
    return {};
}

void on_tray_menu(App& app, std::string const& id)
{
    if (id == "shell:show") {
        show_main(app);
    } else if (id == "shell:pet") {
        spawn_or_abort({}, [&app] { (void)pet_window_toggle(app); });
    } else if (id == "shell:stop-recording") {
        if (record_stop_from_tray(app))
            show_main(app);
    } else if (id == "shell:quit") {
        (void)record_stop_from_tray(app);
        if (auto state = app.state<ShellState>())
            state->quitting.exchange(true);
        if (auto* shell = app.shell())
            shell->request_exit(0);
    }
}

bool locale_is_english(std::string_view locale)
{
    auto trimmed = trim_white_space(locale);
    if (trimmed.size() < 2)
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(trimmed[0]) == 'e' && lower(trimmed[1]) == 'n';
}

void set_ui_locale(App& app, std::string_view locale)
{
    bool english = locale_is_english(locale);
    set_ui_english(english);
    auto* shell = app.shell();
    if (!shell)
        return;
    struct Title {
        char const* label;
        char const* chinese;
        char const* english;
    };
    static constexpr Title titles[] = {
        { "main", "velmorune工作台", "velmorune Workbench" },
        { "pet", "桌面宠物", "Desktop Pet" },
        { "pet-chat", "AI 助手", "AI Assistant" },
    };
    for (auto const& title : titles) {
        if (shell->has_window(title.label))
            (void)shell->set_title(title.label, english ? title.english : title.chinese);
    }
    if (!shell->has_tray(TRAY_ID))
        return;
    if (auto replaced = shell->set_tray_menu(TRAY_ID, tray_menu_build()); !replaced)
        std::fprintf(stderr, "[shell] 托盘菜单重建失败：%s\n", replaced.error().c_str());
}

} // namespace Quill
