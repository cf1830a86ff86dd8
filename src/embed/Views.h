#pragma once

// External pages shown inside the main window as child web views at rectangles the interface lays out, driven by
// ten commands, and the new-window handlers of those views and of site windows: pages never open windows of their
// own; a download target is handed to the library, a web page opens in the same view or window instead, anything
// else is blocked.

#include "common/Result.h"
#include "common/Url.h"
#include "embed/Channel.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Quill::Embed {

// The window every embedded view is a child of.
inline constexpr std::string_view EMBED_HOST_WINDOW = "main";

// What the views and the new-window handlers run with; managed by the embed feature. Where none is managed (site
// windows without the embed feature) the defaults apply.
struct EmbedViewOptions {
    // Hands a page's download to the library. Default (empty): start_incoming_download.
    IncomingStarter start_download {};
    // Writes one diagnostic line. Default (empty): standard error.
    std::function<void(std::string_view line)> log_line {};
    // How long a refused new window waits on the main loop before its page opens in the view or window.
    std::chrono::milliseconds new_window_delay { 40 };
    // The largest file a page's engine download may bring, in bytes, against the length its answer announces and
    // against the bytes received. Default: INCOMING_URL_LIMIT (536,870,912), the library's own cap.
    std::uint64_t download_size_cap { INCOMING_URL_LIMIT };
    // How long after a person's press in a view the one download it allows may begin. Default 10 s.
    std::chrono::milliseconds press_lifetime { 10'000 };
    // The download gate's monotonic clock. Default (empty): std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now {};
};

// The managed options with every default filled in (the defaults alone when none are managed).
EmbedViewOptions embed_view_options(App& app);

// "embed-" and the view id exactly as given (no trimming, no filtering; "" gives "embed-").
std::string embed_view_label(std::string_view view_id);

// A view's rectangle in logical pixels of the main window's content.
struct EmbedBounds {
    double x { 0 };
    double y { 0 };
    double width { 1 };
    double height { 1 };
    bool operator==(EmbedBounds const&) const = default;
};
// x and y unchanged (negative ones too); width and height at least 1.0, NaN giving 1.0.
EmbedBounds embed_bounds(double x, double y, double width, double height);

// The one address check of the views: trimmed of white space, parsed as an absolute URL ("网址无效：{error}"),
// scheme http or https ("只支持 http / https，收到的是 {scheme}").
Result<Url> embed_check_scheme(std::string_view address);

// The commands' work; all but embed_open run on the main thread. embed_open runs anywhere: its window work is posted
// to the main thread and awaited there. Answers and failure texts are those of the commands.
Result<std::string> embed_open(
    App& app, std::string_view view_id, std::string_view url, double x, double y, double width, double height);
Result<bool> embed_set_bounds(App& app, std::string_view view_id, double x, double y, double width, double height);
Result<bool> embed_settle(App& app, std::string_view view_id);
Result<void> embed_navigate(App& app, std::string_view view_id, std::string_view url);
Result<void> embed_show(App& app, std::string_view view_id);
Result<void> embed_hide(App& app, std::string_view view_id);
Result<void> embed_close(App& app, std::string_view view_id);
Result<void> embed_back(App& app, std::string_view view_id);
Result<void> embed_forward(App& app, std::string_view view_id);
Result<void> embed_reload(App& app, std::string_view view_id);

// The script `embed_settle` sends: the page lays itself out at once and hears a resize.
inline constexpr std::string_view EMBED_SETTLE_SCRIPT
    = "(function(){try{void document.documentElement.offsetHeight;window.dispatchEvent(new Event('resize'));}"
      "catch(e){}})();";

// The new-window handler of the embedded view `label`, opened on `start_host` (the host of its first address). A
// download target is taken over only when a person's action asked for the window (`user_gesture`).
void embed_on_new_window(App& app, std::string const& label, std::optional<std::string> const& start_host,
    std::string const& url, bool user_gesture = true);
// The new-window handler of the site window `label`, opened on `site_host`. Media files count as downloads only by
// their path and query here; the host only decides whether the page may download from this machine or its network.
void sites_on_new_window(App& app, std::string const& label, std::optional<std::string> const& site_host,
    std::string const& url, bool user_gesture = true);

// The ten view commands.
void register_embed_view_commands(CommandRegistry& registry);

} // namespace Quill::Embed
