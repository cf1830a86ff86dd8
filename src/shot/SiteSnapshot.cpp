#include "shot/RecordPick.h"

#include "common/Crypto.h"
#include "common/Error.h"
#include "common/OneShot.h"
#include "lib/OnMain.h"
#include "lib/Runtime.h"
#include "sites/SiteAddress.h"

#include <fmt/format.h>

namespace Quill {

namespace {

// One snapshot's answer, the PNG bytes or the failure text; closed without one when its sending end goes (the view
// went away and its callback with it).
using SnapshotChannel = OneShot<Result<std::string>>;

Result<std::string> snapshot_answer(std::expected<std::string, Platform::SnapshotFailure> outcome)
{
    if (outcome)
        return std::move(*outcome);
    using Kind = Platform::SnapshotFailure::Kind;
    auto const& failure = outcome.error();
    switch (failure.kind) {
    case Kind::NoWebView:
        return fail(ui_error_string("shot.snap.noWebview", {}, "这个窗口没有可用的 WKWebView 句柄。"));
    case Kind::Failed:
        return fail(ui_error_string(
            "shot.snap.failed", { failure.message }, fmt::format("系统没能给这个页面拍快照：{}", failure.message)));
    case Kind::NoImage:
        return fail(ui_error_string("shot.snap.noImage", {}, "系统返回了空图（页面可能还没渲染出内容）。"));
    case Kind::Encoding:
        break;
    }
    return fail("无法把截图编码成 PNG。");
}

Result<std::string> no_handle(std::string const& reason)
{
    return fail(ui_error_string("shot.snap.noHandle", { reason }, fmt::format("拿不到窗口的 webview：{}", reason)));
}

// The blocking side: asks the main thread for the snapshot and waits for it until the deadline.
Result<std::string> wait_for_snapshot(App& app, std::string const& label, std::chrono::milliseconds wait)
{
    auto [sending, receiver] = SnapshotChannel::make();
    auto deadline = std::chrono::steady_clock::now() + wait;
    {
        // Shared by the posted work and the engine's callback; the last of them to go closes the channel.
        auto sender = std::make_shared<SnapshotChannel::Sender>(std::move(sending));
        auto* shell = app.shell();
        bool posted = shell && shell->post([&app, label, sender] {
            auto requested = app.shell()->snapshot_png(
                label, [sender](auto outcome) { sender->send(snapshot_answer(std::move(outcome))); });
            if (!requested)
                sender->send(no_handle(requested.error()));
        });
        if (!posted)
            return no_handle("the application is exiting");
    }
    auto received = receiver.wait_until(deadline);
    if (received.value)
        return std::move(*received.value);
    if (received.closed)
        return fail(ui_error_string("shot.snap.empty", {}, "快照没有送回任何结果，窗口可能已经关闭。"));
    return fail(fmt::format("等了 {} 秒还没拿到快照。页面可能还在加载——等它显示出来再试。",
        std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
}

} // namespace

Result<std::string> sites_capture(App& app, std::string_view site_id, std::chrono::milliseconds wait)
{
    auto label = site_window_label(site_id);
    auto present = on_main(app, [&]() -> Result<bool> { return app.shell()->has_window(label); });
    if (!present || !*present)
        return fail("这个站点没有打开的窗口。先点「打开」把它显示出来，再截图。");
    auto png = Runtime::shared().block_on([&] { return wait_for_snapshot(app, label, wait); });
    if (!png)
        return fail(fmt::format("截图任务没能完成：{}", png.error()));
    auto bytes = TRY(std::move(*png));
    return base64_encode(bytes);
}

} // namespace Quill
