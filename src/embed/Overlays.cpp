/*
 * Draws click-through overlay windows on top of an application window: a progress strip while a
 * download runs and a short bag animation when something lands. A download calls begin, which
 * returns a key, then updates with that key, and finishes with either end or the landed card, both
 * of which take the entry out of the registry. Window creation and page scripts run as jobs on the
 * main thread, while the registry and the list of bag windows are shared between threads under one
 * lock each. Each overlay also has a shared pair of flags: `ready` lets its page's first finished
 * load act once, and `closed` lets one of the competing closers win. The recording class at the
 * end draws nothing and keeps the same calls as lines of text.
 */
#include "embed/Overlays.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/StderrLine.h"
#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <iterator>

namespace Quill::Embed {

namespace {

constexpr std::array<std::string_view, 5> DROP_KINDS { "image", "video", "audio", "svg", "font" };

// The delivery loop asks every 80 ms for 3 s: the page defines its function whenever its script has run, which can
// be after the load-finished event.
constexpr std::chrono::milliseconds DELIVERY_STEP { 80 };
constexpr std::chrono::milliseconds DELIVERY_SPAN { 3000 };
// Counted from the page's finished load, not from the window's creation, so a slow load does not
// shorten the animation. It is shorter than the delivery span: closing the window is what stops
// the remaining delivery rounds.
constexpr std::chrono::milliseconds BAG_LIFETIME { 1700 };
// Counted from the moment the strip is shown; updates do not extend it.
constexpr std::chrono::milliseconds PROGRESS_HANG_WATCH { 300'000 };

// Calls the page's function once: the seen-guard makes repeated deliveries harmless.
std::string guarded_call_script(std::string_view seen, std::string_view function, std::string const& json)
{
    // The seen flag is set after the function is found and before it is called. A round that comes
    // too early therefore leaves no mark and a later one tries again, while a function that throws
    // is not called twice. The JSON is pasted in as a JavaScript literal, so it must already be
    // well formed. Doubled braces are the formatter's escape for single ones.
    return fmt::format("(function(){{if(window.{0})return;var f=window.{1};if(typeof f!==\"function\")return;"
                       "window.{0}=1;try{{f({2});}}catch(e){{}}}})();",
        seen, function, json);
}

// Whole logical pixels for the window system: half away from zero.
double whole(double value)
{
    return std::round(value);
}

Platform::WindowDefinition overlay_window(std::string const& label, LogicalRect const& rect)
{
    Platform::WindowDefinition definition;
    definition.label = label;
    definition.url = "dropfx.html";
    definition.title = "";
    // A size that rounds to zero is raised to one pixel: 0.3 becomes 0, then 1.
    definition.width = std::max(whole(rect.width), 1.0);
    definition.height = std::max(whole(rect.height), 1.0);
    definition.x = whole(rect.x);
    definition.y = whole(rect.y);
    definition.resizable = false;
    // Created hidden: the callers attach the page-load hook first and then call `show`.
    definition.visible = false;
    definition.decorations = false;
    definition.transparent = true;
    definition.focus = false;
    definition.focus_on_map = false;
    definition.always_on_top = false;
    definition.skip_taskbar = true;
    definition.skip_pager = true;
    definition.command_bridge = false;
    definition.click_through = true;
    return definition;
}

std::string placement_numbers(OverlayPlacement const& placement)
{
    return fmt::format("{:.0f}×{:.0f} @ {:.0f},{:.0f}", placement.width, placement.height, placement.left_offset,
        placement.top_offset);
}

} // namespace

DropFxPayload drop_fx_payload(
    std::string kind, std::string thumb, std::string title, std::string note, std::string mode)
{
    // Decided before `kind` is moved from. Values outside the known sets are replaced instead of
    // refused: an unlisted kind such as "pdf" becomes "other", and a mode that is neither "dup"
    // nor "fail" becomes "ok".
    bool known = std::find(DROP_KINDS.begin(), DROP_KINDS.end(), kind) != DROP_KINDS.end();
    return DropFxPayload {
        .kind = known ? std::move(kind) : std::string("other"),
        .mode = mode == "dup" || mode == "fail" ? std::move(mode) : std::string("ok"),
        .thumb = std::move(thumb),
        .title = std::move(title),
        .note = std::move(note),
    };
}

std::string drop_fx_payload_serialize(DropFxPayload const& payload)
{
    Json json = Json::object();
    json["kind"] = payload.kind;
    json["mode"] = payload.mode;
    json["thumb"] = payload.thumb;
    json["title"] = payload.title;
    json["note"] = payload.note;
    return json_compact(json);
}

DownloadProgress download_progress_new(std::string name, std::uint64_t received, std::uint64_t total)
{
    return DownloadProgress { std::move(name), received, total };
}

std::string download_progress_serialize(DownloadProgress const& progress)
{
    // Written directly rather than through a JSON tree: every update of a running download comes through here.
    std::string out = "{\"name\":";
    // The first attempt can refuse the name; the second writes a lossy UTF-8 copy, so the object
    // still gets a name. This relies on the refused attempt having left `out` as it was, since
    // nothing is cut back here.
    if (!append_json_string(out, progress.name))
        (void)append_json_string(out, utf8_lossy(progress.name));
    // The last three braces are one placeholder and one escaped closing brace. The name a.png with
    // 5 of 10 gives {"name":"a.png","received":5,"total":10}.
    fmt::format_to(std::back_inserter(out), ",\"received\":{},\"total\":{}}}", progress.received, progress.total);
    return out;
}

std::shared_ptr<FxOverlays> FxOverlays::create(App& app, FxOverlaysOptions options)
{
    // The object has to be owned by a shared pointer: its timers, hooks and posted jobs hold it
    // through `weak_from_this` and do nothing once it cannot be locked.
    return std::shared_ptr<FxOverlays>(new FxOverlays(app, std::move(options)));
}

FxOverlays::FxOverlays(App& app, FxOverlaysOptions options)
    : m_app(app)
    , m_options(std::move(options))
{
    // Empty callbacks are filled in here, so the other methods call them without checking.
    if (!m_options.log_line)
        m_options.log_line = [](std::string_view line) { write_stderr_line(line); };
    if (!m_options.now_seconds)
        m_options.now_seconds = [] {
            auto since = std::chrono::system_clock::now().time_since_epoch();
            // A clock set before 1970 gives 0 instead of a negative number.
            return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
        };
}

void FxOverlays::log(std::string_view line) const
{
    m_options.log_line(line);
}

void FxOverlays::fx_log_append(std::string_view message) const
{
    // Best effort: without a data folder, or when the append fails, the line is dropped and the
    // caller is not told. Each line is the time in seconds, a space and the message.
    auto folder = m_app.paths().app_data_dir();
    if (!folder)
        return;
    // The data folder and the log in it are reached without following a link.
    if (auto log = ConfinedPath::in_root(*folder, "fx.log"))
        (void)confined_append_file(
            *log, fmt::format("{} {}\n", m_options.now_seconds(), message), 0666, { .create_parents = true });
}

void FxOverlays::close_window_by_label(std::string const& label)
{
    auto* host = shell();
    if (!host)
        return;
    // Top-level windows only (an embedded view is never a window), closed directly: no close policy asked.
    auto close = [host, label] {
        // Checked when the job runs, not when it is queued, so a window closed in the meantime, or
        // one that was never created, is passed over. That makes repeated closes of one label
        // harmless.
        if (host->has_window(label))
            (void)host->close(label);
    };
    // On the main thread the window is closed before this returns; from another thread the close
    // is only queued, and the caller goes on before it happens.
    if (host->is_main_thread())
        close();
    else
        (void)host->post(std::move(close));
}

void FxOverlays::deliver_fx_script(std::string const& label, std::string const& script, int round)
{
    auto* host = shell();
    if (!host || !host->has_window(label))
        return;
    (void)host->evaluate_script(label, script, nullptr);
    // Round 0 runs at once and round n about n × 80 ms later. Round 37 is the last, because 80 ×
    // 38 = 3040 reaches 3000, so a page gets at most 38 attempts. The window check above ends the
    // chain sooner once the overlay is closed.
    if (DELIVERY_STEP * (round + 1) >= DELIVERY_SPAN)
        return;
    (void)host->post_after(DELIVERY_STEP, [weak = weak_from_this(), label, script, round] {
        if (auto self = weak.lock())
            self->deliver_fx_script(label, script, round + 1);
    });
}

// Runs on the main thread, as it creates and shows a window directly; the landed card posts a job
// to get here. The window asked for is used while it still exists, otherwise one is picked.
Result<void> FxOverlays::show_drop_fx(DropFxPayload const& payload, std::optional<std::string> const& host_label)
{
    auto* host = shell();
    std::optional<std::string> target;
    if (host && host_label && host->has_window(*host_label))
        target = *host_label;
    else if (host)
        target = pick_overlay_host(*host);
    // Without a shell there is no target either, so `host` is not null below this check.
    if (!target)
        return fail("找不到可以画特效的窗口");
    auto rect = TRY(window_logical_rect(*host, *target));
    auto placement = overlay_placement(rect, OverlayRow::Bag);

    // At most one bag animation at a time: the newer one removes the others, even half-played.
    std::vector<std::string> previous;
    {
        std::lock_guard lock(m_drop_lock);
        // The list is emptied under the lock and the windows are closed after it is released, so
        // no window call runs with the lock held.
        previous.swap(m_drop_fx_windows);
    }
    for (auto const& label : previous)
        close_window_by_label(label);

    // The counter gives every bag window a label of its own. A timer left over from a replaced
    // animation still fires, but it finds neither its window nor its list entry and cannot touch
    // the newer one.
    auto label = fmt::format("{}{}", BAG_LABEL_PREFIX, m_drop_fx_counter.fetch_add(1));
    auto script = guarded_call_script("__zvkFxSeen", "__zvkFx", drop_fx_payload_serialize(payload));
    // Shared by the load hook and the timers, which can outlast this call.
    auto flags = std::make_shared<FxFlags>();

    if (auto created = host->create_window(overlay_window(label, placement.screen)); !created) {
        log("[embed] 入袋动画的窗口没建起来：" + created.error());
        fx_log_append("窗口创建失败：" + created.error());
        return fail("创建动画层失败：" + created.error());
    }
    host->set_page_load_hook(label, [weak = weak_from_this(), label, script, flags](bool finished) {
        if (auto self = weak.lock(); self && finished)
            self->drop_fx_on_page_load(label, script, flags);
    });
    if (auto shown = host->show(label); !shown)
        return fail("动画层显示失败：" + shown.error());

    log("[embed] 入袋动画已挂到窗口下三分之一（" + placement_numbers(placement) + "）");
    {
        std::lock_guard lock(m_drop_lock);
        m_drop_fx_windows.push_back(label);
    }
    (void)host->post_after(m_options.bag_ready_watch, [weak = weak_from_this(), label, flags] {
        auto self = weak.lock();
        // A page that finished loading has its own lifetime timer, so this watch leaves it alone.
        if (!self || flags->ready.load())
            return;
        self->log("[embed] 入袋动画的页面没有就绪，已收回");
        self->reclaim_drop_fx(label, *flags);
    });
    return {};
}

void FxOverlays::drop_fx_on_page_load(
    std::string const& label, std::string const& script, std::shared_ptr<FxFlags> const& flags)
{
    // The first finished load wins; a later one neither delivers again nor starts a second
    // lifetime timer. Setting the flag also disarms the readiness watch.
    if (flags->ready.exchange(true))
        return;
    auto* host = shell();
    if (!host)
        return;
    auto url = host->current_url(label);
    // The address is for the logs only; failing to read it does not stop the delivery.
    std::string address = url ? *url : "读取失败：" + url.error();
    log("[embed] 入袋动画页面已就绪 url=" + address);
    fx_log_append("页面已就绪（" + address + "），正在注入动画数据");
    deliver_fx_script(label, script);
    (void)host->post_after(BAG_LIFETIME, [weak = weak_from_this(), label, flags] {
        if (auto self = weak.lock())
            self->reclaim_drop_fx(label, *flags);
    });
}

void FxOverlays::reclaim_drop_fx(std::string const& label, FxFlags& flags)
{
    // The exchange lets the first caller through and turns later ones into no-ops.
    if (flags.closed.exchange(true))
        return;
    close_window_by_label(label);
    std::lock_guard lock(m_drop_lock);
    std::erase(m_drop_fx_windows, label);
}

std::vector<std::string> FxOverlays::drop_fx_windows() const
{
    std::lock_guard lock(m_drop_lock);
    return m_drop_fx_windows;
}

std::vector<FxProgressEntry> FxOverlays::progress_entries() const
{
    // The result is a snapshot, but its entries share their flags with the live ones, so those can
    // still change afterwards.
    std::lock_guard lock(m_progress_lock);
    return m_fx_progress_registry;
}

std::string FxOverlays::embed_fx_progress_begin(std::string const& name)
{
    // One number names both the key and the window: 3 gives key "p3" and a label ending in 3.
    auto n = m_progress_fx_counter.fetch_add(1);
    auto key = fmt::format("p{}", n);
    auto label = fmt::format("{}{}", PROGRESS_LABEL_PREFIX, n);
    auto flags = std::make_shared<FxFlags>();
    {
        std::lock_guard lock(m_progress_lock);
        // Registered before the job is posted, so the job can find the entry and updates made
        // before the window exists are kept. The empty host means no window has been assigned yet.
        m_fx_progress_registry.push_back(FxProgressEntry { key, label, {}, name, flags, 0, 0 });
    }
    // Without a shell, or once it stops taking work, the entry stays without a window.
    if (auto* host = shell()) {
        (void)host->post([weak = weak_from_this(), key, label, flags] {
            if (auto self = weak.lock())
                self->show_download_progress(key, label, flags);
        });
    }
    // Returned without waiting for the window, and valid even when none ever appears.
    return key;
}

void FxOverlays::show_download_progress(
    std::string const& key, std::string const& label, std::shared_ptr<FxFlags> const& flags)
{
    // The download may have ended while this job was still queued.
    if (flags->closed.load())
        return;
    auto* host = shell();
    auto target = host ? pick_overlay_host(*host) : std::nullopt;
    if (!target) {
        log("[embed] 没有可用的窗口，下载进度条没有挂上");
        return;
    }
    // Call it with the progress lock held, and drop the pointer when the lock is released: another
    // thread adding or removing an entry can move the vector's elements. That is why the entry is
    // looked up again further down.
    auto find = [&]() -> FxProgressEntry* {
        for (auto& entry : m_fx_progress_registry) {
            if (entry.key == key)
                return &entry;
        }
        return nullptr;
    };
    {
        std::lock_guard lock(m_progress_lock);
        auto* entry = find();
        if (!entry)
            return;
        // A non-empty host marks an entry that has taken a place. Counting and taking the place
        // happen under the same lock, and this entry's own host is still empty, so it is not
        // counted. A refused entry stays registered without a window and can still be updated and
        // ended.
        auto placed = std::ranges::count_if(
            m_fx_progress_registry, [](FxProgressEntry const& other) { return !other.host.empty(); });
        if (static_cast<std::size_t>(placed) >= PROGRESS_WINDOWS_AT_ONCE) {
            log("[embed] 同时显示的下载进度条已经够多了，这一条没有挂上");
            return;
        }
        entry->host = *target;
    }
    auto rect = window_logical_rect(*host, *target);
    if (!rect) {
        log("[embed] 读不到窗口位置，下载进度条没有挂上");
        return;
    }
    auto placement = overlay_placement(*rect, OverlayRow::Progress);
    std::string json;
    {
        std::lock_guard lock(m_progress_lock);
        auto* entry = find();
        // The lock was released while the window position was read, so the download may have ended
        // since.
        if (!entry)
            return;
        json = download_progress_serialize(download_progress_new(entry->name, entry->received, entry->total));
    }
    // The first delivery carries the counts as they stand here, including updates that came before
    // the window. Once it has landed, the seen flag keeps its remaining rounds from writing these
    // older counts over newer updates.
    auto script = guarded_call_script("__zvkProgressSeen", "__zvkFxProgress", json);
    if (auto created = host->create_window(overlay_window(label, placement.screen)); !created) {
        log("[embed] 下载进度条的窗口没建起来：" + created.error());
        std::lock_guard lock(m_progress_lock);
        // With the entry gone, later updates and the end for this key find nothing and return, and
        // a landed card for it answers false.
        std::erase_if(m_fx_progress_registry, [&](auto const& entry) { return entry.key == key; });
        return;
    }
    host->set_page_load_hook(label, [weak = weak_from_this(), label, script, flags](bool finished) {
        if (auto self = weak.lock(); self && finished)
            self->progress_fx_on_page_load(label, script, *flags);
    });
    if (auto shown = host->show(label); !shown) {
        log("[embed] 下载进度条没有显示出来：" + shown.error());
        // The window exists by now, so it has to be closed as well as its entry removed.
        reclaim_progress_fx(label, *flags);
        return;
    }
    log("[embed] 下载进度条已挂到窗口中间三分之一（" + placement_numbers(placement) + "）");
    // The download can end on another thread while the window is being built. Closing here also
    // skips both watches; the close that the end queues finds no window and does nothing.
    if (flags->closed.load()) {
        close_window_by_label(label);
        return;
    }
    (void)host->post_after(m_options.progress_ready_watch, [weak = weak_from_this(), label, flags] {
        auto self = weak.lock();
        if (!self || flags->ready.load() || flags->closed.load())
            return;
        self->log("[embed] 下载进度条的页面没有就绪，已收回");
        self->reclaim_progress_fx(label, *flags);
    });
    (void)host->post_after(PROGRESS_HANG_WATCH, [weak = weak_from_this(), label, flags] {
        auto self = weak.lock();
        // The timer is not cancelled when the download ends; the flag turns it into a no-op.
        if (!self || flags->closed.load())
            return;
        self->log("[embed] 下载进度条挂得太久，已收回");
        self->reclaim_progress_fx(label, *flags);
    });
}

void FxOverlays::progress_fx_on_page_load(std::string const& label, std::string const& script, FxFlags& flags)
{
    // Setting `ready` also opens the way for updates to reach the page. Unlike the bag there is no
    // lifetime timer: the strip stays until the download finishes or a watch takes it back.
    if (!flags.ready.exchange(true))
        deliver_fx_script(label, script);
}

void FxOverlays::reclaim_progress_fx(std::string const& label, FxFlags& flags)
{
    if (flags.closed.exchange(true))
        return;
    close_window_by_label(label);
    std::lock_guard lock(m_progress_lock);
    // Matched by label because the timers carry the label and not the key.
    std::erase_if(m_fx_progress_registry, [&](auto const& entry) { return entry.label == label; });
}

// Records the counts first, then passes them to the page if it is ready. What is needed is copied
// out under the lock, so formatting and posting run without it, and the shared flags stay valid
// even if the entry is removed meanwhile.
void FxOverlays::embed_fx_progress_update(std::string const& key, std::uint64_t received, std::uint64_t total)
{
    std::string label;
    std::string name;
    std::shared_ptr<FxFlags> flags;
    {
        std::lock_guard lock(m_progress_lock);
        auto found = std::find_if(m_fx_progress_registry.begin(), m_fx_progress_registry.end(),
            [&](auto const& entry) { return entry.key == key; });
        if (found == m_fx_progress_registry.end())
            return;
        found->received = received;
        found->total = total;
        label = found->label;
        name = found->name;
        flags = found->flags;
    }
    // Before the page is ready the counts wait in the entry for the first delivery or a later update.
    if (!flags->ready.load())
        return;
    auto* host = shell();
    if (!host)
        return;
    // No seen flag here, since every update has to call the function again. A page that has not
    // defined it yet ignores the call.
    auto script = fmt::format("(function(){{var f=window.__zvkFxProgress;if(typeof f!==\"function\")return;"
                              "try{{f({});}}catch(e){{}}}})();",
        download_progress_serialize(download_progress_new(std::move(name), received, total)));
    (void)host->post([host, label = std::move(label), script = std::move(script)] {
        if (host->has_window(label))
            (void)host->evaluate_script(label, script, nullptr);
    });
}

void FxOverlays::embed_fx_progress_end(std::string const& key)
{
    std::optional<FxProgressEntry> removed;
    {
        std::lock_guard lock(m_progress_lock);
        auto found = std::find_if(m_fx_progress_registry.begin(), m_fx_progress_registry.end(),
            [&](auto const& entry) { return entry.key == key; });
        if (found == m_fx_progress_registry.end())
            return;
        // Moved out and erased under one lock, so when an end and a landed card race for the same
        // key, only one of them gets the entry.
        removed = std::move(*found);
        m_fx_progress_registry.erase(found);
    }
    // Setting the flag also stops a show job that is still queued. If it was already set, a watch
    // has taken over the closing.
    if (!removed->flags->closed.exchange(true))
        close_window_by_label(removed->label);
}

// Swaps the progress strip for the bag card and waits for the outcome. True means the card was
// shown within the wait; false covers an unknown key, a strip already taken back, a failed card
// and a wait that ran out.
bool FxOverlays::embed_fx_landed_card(std::string const& key, LandingCard const& card)
{
    auto* host = shell();
    if (host && host->is_main_thread()) {
        // It would wait for a job queued behind itself.
        assert(!m_options.assert_off_main_thread && "embed_fx_landed_card called on the main thread");
        // Returns before the entry is taken out, so an end with the same key can still close the
        // strip.
        return false;
    }
    std::optional<FxProgressEntry> removed;
    {
        std::lock_guard lock(m_progress_lock);
        auto found = std::find_if(m_fx_progress_registry.begin(), m_fx_progress_registry.end(),
            [&](auto const& entry) { return entry.key == key; });
        if (found == m_fx_progress_registry.end())
            return false;
        removed = std::move(*found);
        m_fx_progress_registry.erase(found);
    }
    // A watch got there first and is removing the strip, so no card is shown.
    if (removed->flags->closed.exchange(true))
        return false;
    auto payload = drop_fx_payload(card.kind, card.thumb, card.title, card.message, card.status);
    // Held by this call and by the job. If the wait runs out first, the job can still set its
    // answer later without touching anything that is gone.
    auto answer = std::make_shared<std::promise<bool>>();
    auto shown = answer->get_future();
    std::optional<std::string> host_label;
    // The card goes over the window that carried the strip; a strip that was never placed leaves
    // the choice to `show_drop_fx`.
    if (!removed->host.empty())
        host_label = removed->host;
    bool posted = host && host->post([weak = weak_from_this(), payload = std::move(payload), host_label, answer] {
        auto self = weak.lock();
        if (!self) {
            answer->set_value(false);
            return;
        }
        auto result = self->show_drop_fx(payload, host_label);
        if (!result)
            self->log("[embed] 入袋卡片的视图没建起来：" + result.error());
        answer->set_value(result.has_value());
    });
    bool result = false;
    if (!posted)
        log(std::string("[embed] 入袋卡片没能排进主线程：")
            + (host ? "the shell no longer accepts work" : "the application has no desktop shell"));
    else if (shown.wait_for(m_options.landed_card_wait) == std::future_status::ready)
        result = shown.get();
    // Closed last, so the strip stays up until the card is shown or the wait is over. This also
    // runs when the card failed.
    close_window_by_label(removed->label);
    return result;
}

std::string RecordingDownloadOverlays::embed_fx_progress_begin(std::string const& name)
{
    std::lock_guard lock(m_lock);
    // Keys have the same form as the real ones, but nothing checks later calls against them: an
    // update or end for an unknown key is recorded too.
    auto key = fmt::format("p{}", m_next++);
    m_calls.push_back(fmt::format("begin {} -> {}", name, key));
    return key;
}

void RecordingDownloadOverlays::embed_fx_progress_update(
    std::string const& key, std::uint64_t received, std::uint64_t total)
{
    std::lock_guard lock(m_lock);
    // For example "update p1 5/10" for 5 bytes received of 10.
    m_calls.push_back(fmt::format("update {} {}/{}", key, received, total));
}

void RecordingDownloadOverlays::embed_fx_progress_end(std::string const& key)
{
    std::lock_guard lock(m_lock);
    m_calls.push_back(fmt::format("end {}", key));
}

bool RecordingDownloadOverlays::embed_fx_landed_card(std::string const& key, LandingCard const& card)
{
    std::lock_guard lock(m_lock);
    m_calls.push_back(fmt::format("card {} {} {} {}", key, card.status, card.kind, card.title));
    // The answer is whatever was set beforehand and does not depend on the key or the card.
    return m_landed_answer;
}

std::vector<std::string> RecordingDownloadOverlays::calls() const
{
    std::lock_guard lock(m_lock);
    return m_calls;
}

void RecordingDownloadOverlays::set_landed_answer(bool answer)
{
    std::lock_guard lock(m_lock);
    m_landed_answer = answer;
}

} // namespace Quill::Embed
