/*
 * Runs the desktop pet window and the chat bubble that floats beside it. Window work goes through
 * `on_main` or runs in functions meant for the main thread, and display lists from the shell are
 * turned into rectangles for the arithmetic in Placement. The pet's position is read back when its
 * window is built and written again as it moves. `PetState` is shared between the calls:
 * `chat_owner_main` decides whether a chat toggle opens the bubble or the main window,
 * `bubble_position` holds the last place asked for the bubble, and `last_position_save` paces the
 * writes.
 */
#include "pet/Pet.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/UiLanguage.h"
#include "lib/HangWatchdog.h"
#include "lib/MainWindowBoot.h"
#include "lib/OnMain.h"
#include "lib/States.h"
#include "lib/Trace.h"

#include <filesystem>
#include <thread>

namespace Quill {

namespace fs = std::filesystem;
using Platform::ShellHost;

// A real position file is a few dozen bytes; anything larger is not one.
static constexpr std::uint64_t POSITION_FILE_LIMIT = 4096;
// Stands in when the shell gives no usable width. It equals `PET_SIZE`, so the bubble is then
// placed as if the pet had the size it was built with.
static constexpr std::int32_t UNKNOWN_WIDTH = 240;

// Empty when there is no data folder; reading then finds no saved position and writing does
// nothing.
static std::optional<fs::path> position_file(App& app)
{
    auto folder = app.paths().app_data_dir();
    if (!folder)
        return std::nullopt;
    return *folder / "pet-window.json";
}

// No folder, a failed read and unusable content all end as an empty result, which makes
// `pet_window_show` use the default position.
static std::optional<ScreenPoint> read_saved_position(App& app)
{
    auto path = position_file(app);
    if (!path)
        return std::nullopt;
    auto bytes = confined_read_own_file(*path, POSITION_FILE_LIMIT);
    if (!bytes)
        return std::nullopt;
    return parse_stored_position(*bytes);
}

// Best effort: a failed write is dropped, and a later move that passes the throttle writes again.
static void write_saved_position(App& app, ScreenPoint position)
{
    auto path = position_file(app);
    if (!path)
        return;
    // The data folder and the file in it are reached without following a link.
    if (auto file = ConfinedPath::in_root(path->parent_path(), path->filename()))
        (void)confined_replace_file(*file, serialise_stored_position(position), { .create_parents = true });
}

// The sums are taken in 64 bits and narrowed afterwards. A display left of the origin works out
// too: x = -1920 with width 1920 gives right = 0, the first column that no longer belongs to it.
static ScreenRect rect_of(Platform::MonitorInfo const& monitor)
{
    return { monitor.position.x, monitor.position.y,
        static_cast<std::int32_t>(monitor.position.x + static_cast<std::int64_t>(monitor.size.width)),
        static_cast<std::int32_t>(monitor.position.y + static_cast<std::int64_t>(monitor.size.height)) };
}

// An empty list with no primary means that nothing is known about the displays. The placement
// functions accept that: a saved position is kept, and the defaults come from fixed fallbacks.
struct Displays {
    std::vector<ScreenRect> rects;
    std::optional<ScreenRect> primary;
};

// The displays as the shell lists them, asked through an existing window (the pet's when there is one).
static Displays displays(ShellHost& shell)
{
    Displays out;
    auto labels = shell.window_labels();
    // The monitors are asked for through a window label, so without any window the result stays
    // empty.
    if (labels.empty())
        return out;
    auto asked
        = std::find(labels.begin(), labels.end(), PET_LABEL) != labels.end() ? std::string(PET_LABEL) : labels.front();
    auto monitors = shell.monitors(asked);
    if (!monitors)
        return out;
    for (auto const& monitor : *monitors) {
        out.rects.push_back(rect_of(monitor));
        // If several monitors are flagged as primary, the first in the list counts.
        if (monitor.primary && !out.primary)
            out.primary = out.rects.back();
    }
    return out;
}

static std::int32_t outer_width(ShellHost& shell, std::string_view label)
{
    auto state = shell.window_state(label);
    // A zero width is treated like a missing one: used as it is, it would put the bubble 10 pixels
    // from the pet's left edge, on top of the pet.
    if (!state || state->outer_size.width == 0)
        return UNKNOWN_WIDTH;
    return static_cast<std::int32_t>(state->outer_size.width);
}

// The pet and its bubble: small borderless windows above the others, placed and shown by their callers.
static Platform::WindowDefinition floating_window(
    char const* label, char const* url, char const* title, std::int32_t width, std::int32_t height)
{
    Platform::WindowDefinition definition;
    definition.label = label;
    definition.url = url;
    definition.title = title;
    definition.width = width;
    definition.height = height;
    definition.resizable = false;
    definition.decorations = false;
    definition.transparent = true;
    definition.always_on_top = true;
    definition.skip_taskbar = true;
    // Built hidden so that the caller can set the position before `show`; otherwise the window
    // could appear in one place and jump to another.
    definition.visible = false;
    return definition;
}

static Platform::WindowDefinition pet_definition()
{
    return floating_window(PET_LABEL, "pet.html", ui_english() ? "Desktop Pet" : "桌面宠物", PET_SIZE, PET_SIZE);
}

static Platform::WindowDefinition bubble_definition()
{
    return floating_window(
        BUBBLE_LABEL, "pet-chat.html", ui_english() ? "AI Assistant" : "AI 助手", BUBBLE_WIDTH, BUBBLE_HEIGHT);
}

ScreenPoint pet_default_position(App& app)
{
    auto* shell = app.shell();
    if (!shell)
        return PET_FALLBACK_POSITION;
    return pet_default_position_on(displays(*shell).primary);
}

// A pet that already exists is only shown and set above the others again, and keeps its place.
// Only a newly built one gets the saved or default position. Failing to create or show the window
// is returned as an error, while failing to place it or make it stick is ignored.
Result<bool> pet_window_show(App& app)
{
    // Looking the window up and building it is one main-thread task, so two shows at once build one pet.
    TRY(on_main(app, [&]() -> Result<void> {
        auto& shell = *app.shell();
        if (shell.has_window(PET_LABEL)) {
            TRY(shell.show(PET_LABEL));
            (void)shell.set_keep_above(PET_LABEL, true);
            return {};
        }
        // Read before the window exists, so that a save made by `pet_window_moved` for the new
        // window cannot replace the stored position first.
        auto saved = read_saved_position(app);
        TRY(shell.create_window(pet_definition()));
        // Must follow `create_window`: the displays are asked for through a window, and if the pet
        // is the only one, an earlier call would find no displays and give the fallback position.
        auto position = pet_default_position(app);
        // A position saved on a display that has since gone fails this check, and the pet goes to
        // the default corner instead of out of sight.
        if (saved && saved_position_usable(*saved, displays(shell).rects))
            position = *saved;
        (void)shell.set_position(PET_LABEL, { position.x, position.y });
        (void)shell.stick(PET_LABEL);
        TRY(shell.show(PET_LABEL));
        return {};
    }));
    // Reached only when the task succeeded, since `TRY` returns early on an error. It is also sent
    // when the pet was already there.
    app.emit("pet:shown", nullptr);
    trace_append(app.paths(), "宠物窗已显示，广播 pet:shown");
    return true;
}

// The windows are closed, not hidden. Once the pet is gone, the next `pet_window_show` takes its
// building branch and reads the saved position again.
void pet_window_hide(App& app)
{
    (void)on_main(app, [&]() -> Result<void> {
        auto& shell = *app.shell();
        if (shell.has_window(BUBBLE_LABEL))
            (void)shell.close(BUBBLE_LABEL);
        if (shell.has_window(PET_LABEL))
            (void)shell.close(PET_LABEL);
        return {};
    });
    // Sent even when there was no window to close or the main-thread task failed.
    app.emit("pet:hidden", nullptr);
}

// A missing window, a failed visibility query and a failed main-thread task all count as not
// visible.
bool pet_window_visible(App& app)
{
    auto visible = on_main(app, [&]() -> Result<bool> {
        auto& shell = *app.shell();
        if (!shell.has_window(PET_LABEL))
            return false;
        return shell.is_visible(PET_LABEL).value_or(false);
    });
    return visible.value_or(false);
}

// A pet that exists but is not visible counts as hidden, so the toggle shows it. If showing fails,
// the answer is false and the error text is dropped.
bool pet_window_toggle(App& app)
{
    if (pet_window_visible(app)) {
        pet_window_hide(app);
        return false;
    }
    return pet_window_show(app).has_value();
}

// Without a shell the display list stays empty, and `bubble_place_on` falls back to its fixed
// rectangle.
ScreenPoint bubble_place(App& app, ScreenPoint pet, std::int32_t width)
{
    Displays found;
    if (auto* shell = app.shell())
        found = displays(*shell);
    return bubble_place_on(pet, width, found.rects, found.primary);
}

// The bubble is handled before the save because the throttle returns early: with the order
// swapped, the bubble would stand still for moves inside the throttle period.
void pet_window_moved(App& app, ScreenPoint position, std::chrono::steady_clock::time_point now)
{
    auto* shell = app.shell();
    auto state = app.state<PetState>();
    if (!shell || !state)
        return;
    auto width = outer_width(*shell, PET_LABEL);
    if (shell->has_window(BUBBLE_LABEL) && shell->is_visible(BUBBLE_LABEL).value_or(false)) {
        auto place = bubble_place(app, position, width);
        // The decision is made under the lock, but the shell is called after its release, so
        // nothing the shell does during the call can block on `bubble_lock`.
        bool move = false;
        {
            std::lock_guard lock(state->bubble_lock);
            std::pair wanted { place.x, place.y };
            // Different pet positions can give the same bubble place. On a 1440 × 900 display the
            // bubble's top is capped at 900 - 440 = 460, so a pet moving straight down from y =
            // 500 to y = 600 needs no bubble move.
            if (state->bubble_position != wanted) {
                state->bubble_position = wanted;
                move = true;
            }
        }
        if (move)
            (void)shell->set_position(BUBBLE_LABEL, { place.x, place.y });
    }
    {
        std::lock_guard lock(state->save_lock);
        // The first move is saved at once, as no time is recorded yet. With moves at 0, 100 and
        // 260 ms, those at 0 and 260 are written and the one at 100 is skipped.
        if (state->last_position_save && now - *state->last_position_save < PET_SAVE_THROTTLE)
            return;
        // Recorded before the write, so a failed write also uses up the period. The file is
        // written after the lock is released.
        state->last_position_save = now;
    }
    write_saved_position(app, position);
}

// Sleeps on the calling thread and then queues work for the main thread, so it belongs on a
// background thread; on the main thread it would freeze the interface for the whole delay.
void pet_self_check(App& app, std::chrono::milliseconds delay)
{
    std::this_thread::sleep_for(delay);
    auto found = on_main(app, [&]() -> Result<std::pair<bool, bool>> {
        bool exists = app.shell()->has_window(PET_LABEL);
        // Both logged values, webview and window, come from this single `has_window` answer.
        return std::pair { exists, exists };
    });
    auto [web_view, window] = found.value_or(std::pair { false, false });
    auto visible = pet_window_visible(app);
    auto text = [](bool value) { return value ? "true" : "false"; };
    log_line(app.paths(),
        std::string("启动自检：宠物窗 webview=") + text(web_view) + " window=" + text(window)
            + " visible=" + text(visible));
}

static void chat_trace(App& app, std::string_view text)
{
    trace_append(app.paths(), text);
}

// Waits for the main-thread task and drops its error, so callers carry on whether or not the
// window came up.
static void show_main_on_main(App& app)
{
    (void)on_main(app, [&]() -> Result<void> {
        show_main(app);
        return {};
    });
}

// When the main window owns the chat, only that window is shown. Otherwise the pet is made to
// exist first, and then a single main-thread task closes a visible bubble, shows a hidden one
// again or builds a missing one.
Result<bool> bubble_toggle(App& app)
{
    chat_trace(app, "[chat] toggle 进入");
    auto state = app.state<PetState>();
    if (state && state->chat_owner_main) {
        chat_trace(app, "[chat] 归主窗口 → 调 show_main");
        show_main_on_main(app);
        chat_trace(app, "[chat] show_main 已返回");
        return false;
    }
    chat_trace(app, "[chat] 归宠物 → 准备建气泡");
    // Asked in a task of its own, because `pet_window_show` starts its own main-thread task and
    // sends its event after that.
    auto pet_exists = on_main(app, [&]() -> Result<bool> { return app.shell()->has_window(PET_LABEL); });
    if (!pet_exists)
        return fail(pet_exists.error());
    if (!*pet_exists) {
        chat_trace(app, "[chat] 宠物窗口不在，先 show 宠物");
        TRY(pet_window_show(app));
        chat_trace(app, "[chat] 宠物窗口已就绪");
    }
    return on_main(app, [&]() -> Result<bool> {
        auto& shell = *app.shell();
        // Checked again because the pet may have been closed between the earlier task and this
        // one.
        if (!shell.has_window(PET_LABEL))
            return fail("宠物窗口没能创建");
        // The default only stands when the shell cannot tell where the pet is.
        ScreenPoint pet = pet_default_position(app);
        if (auto position = shell.position(PET_LABEL))
            pet = { position->x, position->y };
        auto width = outer_width(shell, PET_LABEL);
        chat_trace(app, "[chat] 进入 toggle");
        auto place = bubble_place(app, pet, width);
        chat_trace(app, "[chat] 位置已算出");
        // Records the place just set, so that `pet_window_moved` does not ask for the same one
        // again. Without a `PetState` there is nothing to update.
        auto remember = [&] {
            if (state) {
                std::lock_guard lock(state->bubble_lock);
                state->bubble_position = std::pair { place.x, place.y };
            }
        };
        if (shell.has_window(BUBBLE_LABEL)) {
            if (shell.is_visible(BUBBLE_LABEL).value_or(false)) {
                (void)shell.close(BUBBLE_LABEL);
                return false;
            }
            (void)shell.set_position(BUBBLE_LABEL, { place.x, place.y });
            remember();
            TRY(shell.show(BUBBLE_LABEL));
            (void)shell.focus(BUBBLE_LABEL);
            return true;
        }
        chat_trace(app, "[chat] 开始 build 气泡窗");
        TRY(shell.create_window(bubble_definition()));
        chat_trace(app, "[chat] build 完成");
        (void)shell.set_position(BUBBLE_LABEL, { place.x, place.y });
        // Placed and recorded before `show`, so the bubble first appears beside the pet.
        remember();
        (void)shell.stick(BUBBLE_LABEL);
        TRY(shell.show(BUBBLE_LABEL));
        chat_trace(app, "[chat] show 完成");
        (void)shell.focus(BUBBLE_LABEL);
        return true;
    });
}

// Does nothing when there is no bubble, and leaves the pet alone.
void bubble_close(App& app)
{
    (void)on_main(app, [&]() -> Result<void> {
        if (app.shell()->has_window(BUBBLE_LABEL))
            (void)app.shell()->close(BUBBLE_LABEL);
        return {};
    });
}

// The payload always has a `threadId` member; it is null when no thread is named.
void pet_open_agent_emit(App& app, std::optional<std::string> thread_id)
{
    show_main_on_main(app);
    Json payload = Json::object();
    payload["threadId"] = thread_id ? Json(*thread_id) : Json(nullptr);
    app.emit("pet:open-agent", payload);
}

Result<void> pet_context_menu(App& app)
{
    auto* shell = app.shell();
    if (!shell || !shell->has_window(PET_LABEL))
        return fail("宠物窗口不在");
    bool english = ui_english();
    std::vector<Platform::MenuItem> items {
        { "pet:menu:chat", english ? "Open AI Assistant" : "打开 AI 助手" },
        { "pet:menu:hide", english ? "Hide Pet" : "隐藏桌宠" },
        { "pet:menu:settings", english ? "Pet Settings…" : "桌宠设置…" },
    };
    // The callback keeps a reference to `app`, which must therefore outlive the menu. The ids are
    // the same in both languages and must match those compared in `on_pet_menu`.
    return shell->popup_menu(PET_LABEL, items, [&app](std::string const& id) { on_pet_menu(app, id); });
}

// Unknown ids are ignored, and a failure to open the chat is dropped.
void on_pet_menu(App& app, std::string const& id)
{
    if (id == "pet:menu:chat")
        (void)bubble_toggle(app);
    else if (id == "pet:menu:hide")
        pet_window_hide(app);
    else if (id == "pet:menu:settings")
        pet_open_agent_emit(app, std::nullopt);
}

void pet_set_chat_owner(App& app, bool main)
{
    // The owner changes before the bubble is closed, so a `bubble_toggle` starting in between goes
    // to the main window instead of opening a bubble. Giving the chat back to the pet does not
    // open one.
    if (auto state = app.state<PetState>())
        state->chat_owner_main = main;
    if (main)
        bubble_close(app);
}

Result<void> pet_preview(App& app, std::string const& state)
{
    auto* shell = app.shell();
    if (!shell || !shell->has_window(PET_LABEL) || !shell->is_visible(PET_LABEL).value_or(false))
        return fail("宠物没在桌面上");
    // Only these three names are passed on to the page. The window is checked first, so a wrong
    // name with no visible pet reports the missing pet.
    if (state != "idle" && state != "drag" && state != "thinking")
        return fail("没有这个动作：" + state);
    app.emit_to(PET_LABEL, "pet:preview", Json(state));
    return {};
}

} // namespace Quill
