#include "shot/Shot.h"

#include "shot/CaptureFile.h"

#include "common/Crypto.h"
#include "common/Files.h"
#include "lib/Capture.h"
#include "lib/OnMain.h"
#include "lib/Runtime.h"
#include "lib/Trace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

namespace Quill {

// A capture of the largest screens stays far below this; more is no screenshot.
static constexpr std::uint64_t CAPTURE_FILE_LIMIT = 512ull * 1024 * 1024;

namespace {

// Clears the capture flag on every way out of a capture that took it.
struct CaptureClaim {
    ~CaptureClaim() { set_capture_in_progress(false); }
};

std::shared_ptr<ShotState> shot_state(App& app)
{
    return app.state<ShotState>();
}

} // namespace

// Runs the tool on a new private file; the image as base64, or nothing when the tool failed or wrote nothing.
template<typename Run>
static Result<std::optional<std::string>> capture_to_base64(Run run)
{
    auto file = CaptureFile::create();
    if (!file)
        return fail(fmt::format("调不起系统截图工具：{}", file.error()));
    auto ended = run(file->path());
    if (!ended)
        return fail(fmt::format("调不起系统截图工具：{}", ended.error()));
    auto bytes = read_file_bytes(file->path(), CAPTURE_FILE_LIMIT).value_or(std::string());
    if (!ended->success() || bytes.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(base64_encode(bytes));
}

Result<std::optional<std::string>> capture_region_base64(
    Platform::ScreenCapture& capture, Platform::CaptureRegion const& region)
{
    return capture_to_base64([&](std::filesystem::path const& file) { return capture.region(file, region); });
}

Result<std::optional<std::string>> shot_capture_run(App& app)
{
    if (!claim_capture()) {
        trace_append(app.paths(), "[shot] 已有一次截图在进行，忽略这次重复请求");
        return std::optional<std::string>();
    }
    CaptureClaim claim;
    // On X11 every client may read the screen: there is no permission to ask for.
    auto capture = app.state<Platform::ScreenCapture>();
    if (!capture)
        return fail("调不起系统截图工具：没有截图工具");
    return capture_to_base64([&](std::filesystem::path const& file) { return capture->interactive(file); });
}

HiddenMainWindow hide_main_for_capture(App& app)
{
    if (!load_shot_settings(app.paths()).hide_self)
        return {};
    auto hid = on_main(app, [&]() -> Result<bool> {
        auto* shell = app.shell();
        if (!shell->has_window("main"))
            return false;
        if (auto visible = shell->is_visible("main"); visible && !*visible)
            return false;
        (void)shell->hide("main");
        return true;
    });
    if (!hid || !*hid)
        return {};
    auto state = shot_state(app);
    std::this_thread::sleep_for(state ? state->hide_pause : std::chrono::milliseconds(240));
    return { .hid = true };
}

void restore_main_window(App& app, HiddenMainWindow hidden)
{
    if (!hidden.hid)
        return;
    (void)on_main(app, [&]() -> Result<void> {
        (void)app.shell()->show("main");
        (void)app.shell()->focus("main");
        return {};
    });
}

void set_embeds_visible(App& app, std::vector<std::string> const& labels, bool visible)
{
    if (labels.empty())
        return;
    (void)on_main(app, [&]() -> Result<void> {
        for (auto const& label : labels)
            (void)app.shell()->set_child_visible(label, visible);
        return {};
    });
}

static bool is_site_embed(std::string_view label)
{
    return label.starts_with("embed-") && !label.starts_with("embed-fx-") && !label.starts_with("embed-fxp-");
}

static void hide_site_embeds(App& app)
{
    auto children = on_main(app, [&] { return app.shell()->child_view_labels("main"); });
    if (!children)
        return;
    std::vector<std::string> labels;
    for (auto& label : *children) {
        if (is_site_embed(label))
            labels.push_back(std::move(label));
    }
    set_embeds_visible(app, labels, false);
    if (auto state = shot_state(app)) {
        std::lock_guard lock(state->lock);
        state->hidden_embed_labels.insert(state->hidden_embed_labels.end(), labels.begin(), labels.end());
    }
}

Result<std::optional<std::string>> shot_capture_interactive(App& app)
{
    auto hidden = hide_main_for_capture(app);
    auto outcome = Runtime::shared().block_on([&] { return shot_capture_run(app); });
    restore_main_window(app, hidden);
    if (!outcome)
        return fail(fmt::format("截图任务没能完成：{}", outcome.error()));
    auto image = TRY(std::move(*outcome));
    if (image)
        hide_site_embeds(app);
    return image;
}

void shot_restore_embeds(App& app)
{
    std::vector<std::string> labels;
    if (auto state = shot_state(app)) {
        std::lock_guard lock(state->lock);
        labels = std::exchange(state->hidden_embed_labels, {});
    }
    set_embeds_visible(app, labels, true);
}

static void show_main_for_result(App& app, bool unminimise)
{
    (void)on_main(app, [&]() -> Result<void> {
        auto* shell = app.shell();
        if (!shell->has_window("main"))
            return {};
        (void)shell->show("main");
        if (unminimise)
            (void)shell->unminimise("main");
        (void)shell->focus("main");
        return {};
    });
}

void on_shortcut_pressed(App& app, Platform::Shortcut shortcut)
{
    auto escape = escape_shortcut();
    if (shortcut.modifiers == escape.modifiers && shortcut.key == escape.key) {
        if (record_stop_from_tray(app))
            trace_append(app.paths(), "Esc：已请求停止录制");
        else
            trace_append(app.paths(), "Esc：收到停止键，但当前没有录制");
        return;
    }
    auto hidden = hide_main_for_capture(app);
    auto outcome = shot_capture_run(app);
    restore_main_window(app, hidden);
    if (!outcome) {
        show_main_for_result(app, false);
        app.emit("shot://error", Json(outcome.error()));
        return;
    }
    if (!*outcome)
        return;
    show_main_for_result(app, true);
    app.emit("shot://ready", Json(**outcome));
}

} // namespace Quill
