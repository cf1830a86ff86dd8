#include "sites/SiteWindows.h"

#include "assets/Incoming.h"
#include "common/Json.h"
#include "common/Unicode.h"
#include "embed/Channel.h"
#include "embed/DownloadGate.h"
#include "embed/Views.h"
#include "lib/OnMain.h"
#include "sites/SiteAddress.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

namespace {

void bring_forward(Platform::ShellHost& shell, std::string_view label)
{
    (void)shell.show(label);
    (void)shell.unminimise(label);
    (void)shell.focus(label);
}

} // namespace

Result<std::string> sites_open_window(
    App& app, std::string_view id, std::string_view title, std::string_view url, std::uint8_t slot)
{
    auto label = site_window_label(id);
    auto* shell = TRY(desktop_shell(app));
    if (shell->has_window(label)) {
        bring_forward(*shell, label);
        return label;
    }
    auto address = TRY(sites_checked_url(url));
    Platform::WindowDefinition definition;
    definition.label = label;
    definition.url = address.serialize();
    auto trimmed = trim_white_space(title);
    definition.title = !trimmed.empty() ? std::string(trimmed) : !address.host().empty() ? address.host() : "站点";
    definition.width = SITE_WINDOW_WIDTH;
    definition.height = SITE_WINDOW_HEIGHT;
    definition.min_width = SITE_WINDOW_MIN_WIDTH;
    definition.min_height = SITE_WINDOW_MIN_HEIGHT;
    definition.visible = true;
    // Outside pages: no command bridge, the web view's own user agent.
    definition.command_bridge = false;
    definition.data_store = site_slot_store(slot);
    auto site_host = address.host().empty() ? std::nullopt : std::optional<std::string>(address.host());
    if (auto made = shell->create_window(definition); !made)
        return fail(fmt::format("创建站点窗口失败：{}", made.error()));
    // Downloads the page's engine carries out itself pass the download gate into the asset library. The first
    // address counts as asked for once the gate is attached (which forgets what an earlier window of this label
    // held); the engine answers the first load from the main loop, later.
    Embed::embed_gate_attach(app, *shell, label, site_host);
    Embed::embed_gate_app_request(app, label, definition.url);
    // A page of an outside site goes nowhere on this machine or its network, redirects included.
    shell->set_navigation_hook(label, [&app, label, site_host](std::string const& target, bool, bool) {
        return Embed::embed_gate_navigation_allowed(app, label, site_host, target);
    });
    // Pages open no windows: a download target is taken over, a web page opens in this window.
    shell->set_new_window_hook(label, [&app, label, site_host](std::string const& target, bool user_gesture) {
        Embed::sites_on_new_window(app, label, site_host, target, user_gesture);
    });
    return label;
}

Result<std::string> sites_open(App& app, SiteEntry const& site)
{
    if (site.account == 255)
        return fail("账号槽位必须在 0–254 之间");
    return sites_open_window(app, site.id, site.label, site.url, site.account);
}

Result<std::string> sites_open_at(App& app, std::string_view site_id, std::string_view title, std::string_view url)
{
    auto label = site_window_label(site_id);
    auto* shell = TRY(desktop_shell(app));
    if (!shell->has_window(label))
        return sites_open_window(app, site_id, title, url, 0);
    auto address = TRY(sites_checked_url(url));
    if (auto shown = shell->show(label); !shown)
        return fail(fmt::format("显示窗口失败：{}", shown.error()));
    (void)shell->unminimise(label);
    (void)shell->focus(label);
    Embed::embed_gate_app_request(app, label, address.serialize());
    if (auto navigated = shell->navigate(label, address.serialize()); !navigated)
        return fail(fmt::format("导航失败：{}", navigated.error()));
    return label;
}

Result<void> sites_close(App& app, std::string_view label)
{
    auto* shell = TRY(desktop_shell(app));
    if (!shell->has_window(label))
        return fail(fmt::format("窗口不存在：{}", error_excerpt(label)));
    Embed::embed_gate_forget(std::string(label));
    if (auto closed = shell->close(label); !closed)
        return fail(fmt::format("关闭失败：{}", closed.error()));
    return {};
}

std::vector<std::string> sites_open_windows(App& app)
{
    std::vector<std::string> labels;
    if (auto* shell = app.shell()) {
        for (auto& label : shell->window_labels()) {
            if (label.starts_with("site-"))
                labels.push_back(std::move(label));
        }
    }
    std::ranges::sort(labels);
    return labels;
}

} // namespace Quill
