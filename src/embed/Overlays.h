#pragma once

#include "common/Result.h"
#include "embed/Placement.h"
#include "lib/App.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Embed {

// What the bag animation page receives. JSON keys in this order: kind, mode, thumb, title, note.
struct DropFxPayload {
    std::string kind;
    std::string mode;
    std::string thumb;
    std::string title;
    std::string note;
};

// Keeps `kind` when it is one of the six asset kinds (exact, case-sensitive), else "other"; keeps `mode` when it is
// "dup" or "fail", else "ok". The other fields pass through unchanged.
DropFxPayload drop_fx_payload(
    std::string kind, std::string thumb, std::string title, std::string note, std::string mode);
// Compact JSON; invalid UTF-8 is replaced, so page text never breaks the script that carries it.
std::string drop_fx_payload_serialize(DropFxPayload const& payload);

// What a download hands over when its file has been handled: it becomes the bag animation.
struct LandingCard {
    std::string kind;
    std::string title;
    std::string message;
    std::string thumb;
    // "ok", "dup" or "fail".
    std::string status;
};

// Progress bars shown at once; a download beyond them runs without a bar (its landing card still comes), so pages
// that start many downloads cannot cover the screen with windows.
inline constexpr std::size_t PROGRESS_WINDOWS_AT_ONCE = 6;

// What the progress page receives; `total` 0 means the size was not announced.
struct DownloadProgress {
    std::string name;
    std::uint64_t received { 0 };
    std::uint64_t total { 0 };
};
DownloadProgress download_progress_new(std::string name, std::uint64_t received, std::uint64_t total);
// Compact JSON with the keys name, received, total, all always present.
std::string download_progress_serialize(DownloadProgress const& progress);

// The four operations download tasks call, from any thread but the main one for the landing card. None of them
// fails towards its caller.
class DownloadOverlays {
public:
    virtual ~DownloadOverlays() = default;
    // Registers a progress bar and queues its window; answers its key ("p" and a number) at once.
    virtual std::string embed_fx_progress_begin(std::string const& name) = 0;
    virtual void embed_fx_progress_update(std::string const& key, std::uint64_t received, std::uint64_t total) = 0;
    virtual void embed_fx_progress_end(std::string const& key) = 0;
    // Replaces the progress bar by the bag animation on the bar's host; whether the animation was shown. Waits for
    // the main thread (bounded): on the main thread itself it answers false at once.
    virtual bool embed_fx_landed_card(std::string const& key, LandingCard const& card) = 0;
};

// Shared between an overlay's handlers, timers and registry entry; whoever flips a flag from false does the work
// of that transition, so it happens once.
struct FxFlags {
    std::atomic<bool> ready { false };
    std::atomic<bool> closed { false };
};

// One download's progress overlay.
struct FxProgressEntry {
    std::string key;
    std::string label;
    // The window the bar was placed on; empty until placed.
    std::string host;
    std::string name;
    std::shared_ptr<FxFlags> flags;
    std::uint64_t received { 0 };
    std::uint64_t total { 0 };
};

struct FxOverlaysOptions {
    // Every "[embed]" diagnostic line (without its line feed). Default: standard error.
    std::function<void(std::string_view)> log_line {};
    // Whole seconds since 1970 for fx.log lines. Default: the system clock.
    std::function<std::int64_t()> now_seconds {};
    // How long the landing card waits for the main thread. Default: 3 s.
    std::chrono::milliseconds landed_card_wait { std::chrono::seconds(3) };
    // How long the bag animation's page may take to load before its window is taken back unplayed. Default: 2.5 s.
    std::chrono::milliseconds bag_ready_watch { 2500 };
    // The same for a download's progress bar. Default: 8 s.
    std::chrono::milliseconds progress_ready_watch { 8000 };
    // A landing card asked for on the main thread trips an assertion in debug builds. Default: on.
    bool assert_off_main_thread { true };
};

// The overlay windows over the application's windows: the bag animation and the download progress bars. One per
// application (a managed state); its counters start at 0 with it. Every window operation happens on the shell's
// main thread; the timers are main-loop timers.
class FxOverlays final : public DownloadOverlays, public std::enable_shared_from_this<FxOverlays> {
public:
    static std::shared_ptr<FxOverlays> create(App& app, FxOverlaysOptions options = {});

    // Shows the bag animation on the window `host_label` (when it exists) or on a picked one. Main thread.
    Result<void> show_drop_fx(DropFxPayload const& payload, std::optional<std::string> const& host_label);

    std::string embed_fx_progress_begin(std::string const& name) override;
    void embed_fx_progress_update(std::string const& key, std::uint64_t received, std::uint64_t total) override;
    void embed_fx_progress_end(std::string const& key) override;
    bool embed_fx_landed_card(std::string const& key, LandingCard const& card) override;

    // Test views of the two registries.
    std::vector<std::string> drop_fx_windows() const;
    std::vector<FxProgressEntry> progress_entries() const;

private:
    FxOverlays(App& app, FxOverlaysOptions options);

    Platform::ShellHost* shell() const { return m_app.shell(); }
    void log(std::string_view line) const;
    void fx_log_append(std::string_view message) const;
    void close_window_by_label(std::string const& label);
    void deliver_fx_script(std::string const& label, std::string const& script, int round = 0);
    void drop_fx_on_page_load(
        std::string const& label, std::string const& script, std::shared_ptr<FxFlags> const& flags);
    void reclaim_drop_fx(std::string const& label, FxFlags& flags);
    void show_download_progress(
        std::string const& key, std::string const& label, std::shared_ptr<FxFlags> const& flags);
    void progress_fx_on_page_load(std::string const& label, std::string const& script, FxFlags& flags);
    void reclaim_progress_fx(std::string const& label, FxFlags& flags);

    App& m_app;
    FxOverlaysOptions m_options;

    mutable std::mutex m_drop_lock;
    std::vector<std::string> m_drop_fx_windows;
    std::atomic<std::uint64_t> m_drop_fx_counter { 0 };

    mutable std::mutex m_progress_lock;
    std::vector<FxProgressEntry> m_fx_progress_registry;
    std::atomic<std::uint64_t> m_progress_fx_counter { 0 };
};

// Records the calls of download tasks and answers keys "p0", "p1" … and a configurable landing answer; for tests of
// the code that calls the four operations.
class RecordingDownloadOverlays final : public DownloadOverlays {
public:
    std::string embed_fx_progress_begin(std::string const& name) override;
    void embed_fx_progress_update(std::string const& key, std::uint64_t received, std::uint64_t total) override;
    void embed_fx_progress_end(std::string const& key) override;
    bool embed_fx_landed_card(std::string const& key, LandingCard const& card) override;

    // One line per call: "begin <name> -> <key>", "update <key> <received>/<total>", "end <key>",
    // "card <key> <status> <kind> <title>".
    std::vector<std::string> calls() const;
    void set_landed_answer(bool answer);

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::uint64_t m_next { 0 };
    bool m_landed_answer { true };
};

} // namespace Quill::Embed
