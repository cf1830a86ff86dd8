#include "embed/Views.h"

#include "assets/Incoming.h"
#include "common/StderrLine.h"
#include "common/Unicode.h"
#include "embed/DownloadGate.h"
#include "embed/Hook.h"
#include "lib/OnMain.h"

#include <cmath>
#include <memory>
#include <utility>

namespace Quill::Embed {

namespace {

// The host of an address as the handlers hold it: none when it has none.
std::optional<std::string> host_of(Url const& url)
{
    if (url.host().empty())
        return std::nullopt;
    return url.host();
}

// Builds a new view with everything attached to it, on the main thread. A view is created and wired in this one
// place, so each attachment it carries is made here.
Result<void> embed_create_view(
    App& app, Platform::ShellHost& shell, std::string const& label, Url const& accepted, EmbedBounds const& bounds)
{
    auto start_host = host_of(accepted);
    Platform::ChildViewDefinition definition {
        .label = label,
        .url = accepted.serialize(),
        .x = bounds.x,
        .y = bounds.y,
        .width = bounds.width,
        .height = bounds.height,
    };
    // The download hook: its script and message handler go in with the view, before its first page loads.
    auto hook = embed_new_view_hook(label, start_host);
    definition.isolated_script = embed_hook_isolated_script(app, hook);
    if (auto made = shell.create_child_view(EMBED_HOST_WINDOW, definition); !made)
        return fail("创建内嵌视图失败：" + made.error());
    embed_wire_hook(app, hook);
    shell.set_new_window_hook(label, [&app, label, start_host](std::string const& url, bool user_gesture) {
        embed_on_new_window(app, label, start_host, url, user_gesture);
    });
    embed_gate_attach(app, shell, label, start_host);
    return {};
}

// One operation on an existing view; an absent view is no error. The platform's failure follows the prefix.
template<typename Action>
Result<void> act_on_view(App& app, std::string_view view_id, std::string_view prefix, Action action)
{
    auto* shell = TRY(desktop_shell(app));
    auto label = embed_view_label(view_id);
    if (!shell->has_view(label))
        return {};
    if (auto done = action(*shell, label); !done)
        return fail(std::string(prefix) + done.error());
    return {};
}

// A script run in an existing view for the history commands; the evaluation's own failure is the answer.
Result<void> run_page_action(App& app, std::string_view view_id, std::string_view script)
{
    return act_on_view(
        app, view_id, "执行页面操作失败：", [script](Platform::ShellHost& shell, std::string const& label) {
            return shell.evaluate_script(label, script, nullptr);
        });
}

// Which of the two new-window handlers is speaking.
struct NewWindowSide {
    std::string_view tag;
    // The host a media file must differ from to count as a download; none for site windows.
    std::optional<std::string> page_host;
    // The host the view or window was opened on, which decides whether its page may download from local hosts.
    std::optional<std::string> start_host;
    // The embedded view names the host it opens the page for; the site window says nothing.
    bool log_fallback { false };
};

void handle_new_window(
    App& app, std::string const& label, NewWindowSide const& side, std::string const& url, bool user_gesture)
{
    auto options = embed_view_options(app);
    auto line = [&](std::string_view text) { options.log_line(std::string(side.tag) + " " + std::string(text)); };
    // Only the hook's own messages carry downloads; an address on the channel comes from the page itself.
    if (is_download_channel(url)) {
        line("伪下载通道收到无法解析的回传，已取消导航");
        return;
    }
    if (auto request = embed_looks_like_download(url, side.page_host)) {
        // A page's script opening download windows on its own gets neither the download nor the page.
        if (!user_gesture) {
            line("新窗口的目标是一次下载，但不是用户操作发起的，已拦下");
            return;
        }
        line("新窗口的目标是一次下载，已接管");
        embed_gate_page_download(app, label, side.start_host, std::move(*request));
        return;
    }
    auto parsed = Url::parse(url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
        line("新窗口的目标不是网页，已拦下：scheme=" + (parsed ? parsed->scheme() : std::string()));
        return;
    }
    auto* shell = app.shell();
    if (!shell)
        return;
    // Never from inside the engine's callback: the view navigates from the main loop a moment later.
    auto host = parsed->host();
    auto log_line = options.log_line;
    (void)shell->post_after(options.new_window_delay,
        [&app, label, url, host, tag = std::string(side.tag), log_fallback = side.log_fallback, log_line] {
            auto* shell = app.shell();
            if (!shell || !shell->has_view(label))
                return;
            if (log_fallback)
                log_line(tag + " 新窗口改在当前视图打开：" + host);
            (void)shell->navigate(label, url);
        });
}

} // namespace

EmbedViewOptions embed_view_options(App& app)
{
    auto managed = app.state<EmbedViewOptions>();
    auto options = managed ? *managed : EmbedViewOptions {};
    if (!options.log_line)
        options.log_line = write_stderr_line;
    if (!options.start_download)
        options.start_download = start_incoming_download;
    return options;
}

std::string embed_view_label(std::string_view view_id)
{
    return "embed-" + std::string(view_id);
}

EmbedBounds embed_bounds(double x, double y, double width, double height)
{
    auto at_least_one = [](double value) { return std::isnan(value) || value < 1.0 ? 1.0 : value; };
    return { x, y, at_least_one(width), at_least_one(height) };
}

Result<Url> embed_check_scheme(std::string_view address)
{
    auto parsed = Url::parse(trim_white_space(address));
    if (!parsed)
        return fail("网址无效：" + parsed.error());
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return fail("只支持 http / https，收到的是 " + parsed->scheme());
    return parsed;
}

Result<std::string> embed_open(
    App& app, std::string_view view_id, std::string_view url, double x, double y, double width, double height)
{
    auto label = embed_view_label(view_id);
    auto accepted = TRY(embed_check_scheme(url));
    auto bounds = embed_bounds(x, y, width, height);
    // Look-up and creation in one piece of main-thread work: two opens of one new id cannot both create.
    return on_main(app, [&]() -> Result<std::string> {
        auto* shell = TRY(desktop_shell(app));
        if (shell->has_view(label)) {
            if (auto moved = shell->set_child_bounds(label, bounds.x, bounds.y, bounds.width, bounds.height); !moved)
                return fail("更新内嵌视图位置失败：" + moved.error());
            embed_gate_app_request(app, label, accepted.serialize());
            if (auto navigated = shell->navigate(label, accepted.serialize()); !navigated)
                return fail("导航失败：" + navigated.error());
            if (auto shown = shell->set_child_visible(label, true); !shown)
                return fail("显示内嵌视图失败：" + shown.error());
            return label;
        }
        if (!shell->has_window(EMBED_HOST_WINDOW))
            return fail("主窗口不存在，无法内嵌页面");
        TRY(embed_create_view(app, *shell, label, accepted, bounds));
        // After the gate is attached, which forgets what an earlier view of this label held; the engine answers the
        // first load from the main loop, later.
        embed_gate_app_request(app, label, accepted.serialize());
        return label;
    });
}

Result<bool> embed_set_bounds(App& app, std::string_view view_id, double x, double y, double width, double height)
{
    auto* shell = TRY(desktop_shell(app));
    auto label = embed_view_label(view_id);
    if (!shell->has_view(label))
        return false;
    auto bounds = embed_bounds(x, y, width, height);
    if (auto moved = shell->set_child_bounds(label, bounds.x, bounds.y, bounds.width, bounds.height); !moved)
        return fail("更新内嵌视图位置失败：" + moved.error());
    return true;
}

Result<bool> embed_settle(App& app, std::string_view view_id)
{
    auto* shell = TRY(desktop_shell(app));
    auto label = embed_view_label(view_id);
    if (!shell->has_view(label))
        return false;
    (void)shell->evaluate_script(label, EMBED_SETTLE_SCRIPT, nullptr);
    return true;
}

Result<void> embed_navigate(App& app, std::string_view view_id, std::string_view url)
{
    auto* shell = TRY(desktop_shell(app));
    auto label = embed_view_label(view_id);
    if (!shell->has_view(label))
        return fail("内嵌视图还没打开");
    auto accepted = TRY(embed_check_scheme(url));
    embed_gate_app_request(app, label, accepted.serialize());
    if (auto navigated = shell->navigate(label, accepted.serialize()); !navigated)
        return fail("导航失败：" + navigated.error());
    return {};
}

Result<void> embed_show(App& app, std::string_view view_id)
{
    return act_on_view(app, view_id, "显示内嵌视图失败：",
        [](Platform::ShellHost& shell, std::string const& label) { return shell.set_child_visible(label, true); });
}

Result<void> embed_hide(App& app, std::string_view view_id)
{
    return act_on_view(app, view_id, "隐藏内嵌视图失败：",
        [](Platform::ShellHost& shell, std::string const& label) { return shell.set_child_visible(label, false); });
}

Result<void> embed_close(App& app, std::string_view view_id)
{
    return act_on_view(app, view_id, "关闭内嵌视图失败：", [](Platform::ShellHost& shell, std::string const& label) {
        embed_gate_forget(label);
        return shell.close_child_view(label);
    });
}

Result<void> embed_back(App& app, std::string_view view_id)
{
    return run_page_action(app, view_id, "history.back()");
}

Result<void> embed_forward(App& app, std::string_view view_id)
{
    return run_page_action(app, view_id, "history.forward()");
}

Result<void> embed_reload(App& app, std::string_view view_id)
{
    return run_page_action(app, view_id, "location.reload()");
}

void embed_on_new_window(App& app, std::string const& label, std::optional<std::string> const& start_host,
    std::string const& url, bool user_gesture)
{
    handle_new_window(app, label, NewWindowSide { "[embed]", start_host, start_host, true }, url, user_gesture);
}

void sites_on_new_window(App& app, std::string const& label, std::optional<std::string> const& site_host,
    std::string const& url, bool user_gesture)
{
    handle_new_window(app, label, NewWindowSide { "[sites]", std::nullopt, site_host, false }, url, user_gesture);
}

void register_embed_view_commands(CommandRegistry& registry)
{
    registry.add_async("embed_open", { "viewId", "url", "x", "y", "width", "height" },
        [](std::string view_id, std::string url, double x, double y, double width, double height, App& app) {
            return embed_open(app, view_id, url, x, y, width, height);
        });
    registry.add_sync("embed_set_bounds", { "viewId", "x", "y", "width", "height" },
        [](std::string view_id, double x, double y, double width, double height, App& app) {
            return embed_set_bounds(app, view_id, x, y, width, height);
        });
    registry.add_sync(
        "embed_settle", { "viewId" }, [](std::string view_id, App& app) { return embed_settle(app, view_id); });
    registry.add_sync("embed_navigate", { "viewId", "url" },
        [](std::string view_id, std::string url, App& app) { return embed_navigate(app, view_id, url); });
    using ViewAction = Result<void> (*)(App&, std::string_view);
    for (auto [name, action] : { std::pair<std::string_view, ViewAction> { "embed_show", embed_show },
             { "embed_hide", embed_hide }, { "embed_close", embed_close }, { "embed_back", embed_back },
             { "embed_forward", embed_forward }, { "embed_reload", embed_reload } }) {
        registry.add_sync(name, { "viewId" }, [action](std::string view_id, App& app) { return action(app, view_id); });
    }
}

} // namespace Quill::Embed
