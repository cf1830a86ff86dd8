#pragma once

#include "common/Result.h"
#include "lib/App.h"
#include "sites/SiteStore.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// A site window's fixed geometry, in logical pixels.
inline constexpr double SITE_WINDOW_WIDTH = 1280;
inline constexpr double SITE_WINDOW_HEIGHT = 860;
inline constexpr double SITE_WINDOW_MIN_WIDTH = 480;
inline constexpr double SITE_WINDOW_MIN_HEIGHT = 360;

// All of these run on the main thread (the synchronous commands' thread).

// The site's window, found by its label: an open one is shown, restored and focused (failures ignored) and neither
// reloaded nor retitled; otherwise a new window at the checked address, titled by the trimmed title, else the
// host, else "站点", with the slot's website data store; downloads its engine starts pass the download gate into
// the asset library (embed_gate_attach); a page's new window is refused and handled by sites_on_new_window. The
// failures are the address's coded errors and "创建站点窗口失败：{error}". Answers the label.
Result<std::string> sites_open_window(
    App& app, std::string_view id, std::string_view title, std::string_view url, std::uint8_t slot);

// Slot 255 is refused ("账号槽位必须在 0–254 之间") before anything else; then sites_open_window.
Result<std::string> sites_open(App& app, SiteEntry const& site);

// An open window of the site is navigated to the checked address (after being shown; "显示窗口失败：",
// "导航失败："), its title kept; without one the site opens in slot 0.
Result<std::string> sites_open_at(App& app, std::string_view site_id, std::string_view title, std::string_view url);

// Destroys the window of exactly this label (any window, no close request): "窗口不存在：{label}" or
// "关闭失败：{error}".
Result<void> sites_close(App& app, std::string_view label);

// The labels of the open windows that begin with "site-", in ascending byte order.
std::vector<std::string> sites_open_windows(App& app);

} // namespace Quill
