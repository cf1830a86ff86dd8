#pragma once

#include "common/ChildProcess.h"
#include "common/Json.h"
#include "common/OneShot.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace Quill {

// The site-probe settings as read at start; nothing reads them back.
struct ProbeState {
    std::optional<std::string> mode;
    std::optional<std::string> dir;
};

// The tray and quit flags; the close policy reads them.
struct ShellState {
    std::atomic<bool> tray_ready { false };
    std::atomic<bool> quitting { false };
};

// The desktop pet's runtime state. Each slot has a lock of its own; no code holds both.
struct PetState {
    // When pet-window.json was last written (the saves of a drag are throttled by it).
    std::mutex save_lock;
    std::optional<std::chrono::steady_clock::time_point> last_position_save;
    // The last position given to the chat bubble.
    std::mutex bubble_lock;
    std::optional<std::pair<std::int32_t, std::int32_t>> bubble_position;
    // The assistant's chat belongs to the main window instead of the bubble.
    std::atomic<bool> chat_owner_main { false };
};

// The cancel flag of the assistant turn that is running, if any.
struct AgentCancel {
    std::mutex lock;
    std::shared_ptr<std::atomic<bool>> flag;
};

// Screen recording: the last movie kept in this run, the recording tool (held by its pidfd; empty while it is being
// started), whether a recording is claimed or running, and whether a manual stop was sent during it.
struct Recording {
    std::mutex lock;
    std::optional<std::filesystem::path> last_file;
    std::shared_ptr<ChildProcess> process;
    bool active { false };
    bool stop_requested { false };
    // Set by the screenshots feature: stops a running recording as the tray, the exit and Esc ask; true when the
    // stop signal went out.
    std::function<bool()> stop_from_tray;
};

// A rectangle chosen on the picker page, in points from the picker window's top-left corner.
struct PickRect {
    double x { 0 };
    double y { 0 };
    double w { 0 };
    double h { 0 };
    bool operator==(PickRect const&) const = default;
};

// One pick's channel: at most one message, a rectangle or none for a cancellation. Once its sending end is gone
// without a message the channel is closed, which the receiver takes like a cancellation.
using PickChannel = OneShot<std::optional<PickRect>>;

// The region and window picker: the sending end of the pick that waits, if any. Every pick has a generation number;
// the slot's entry and the picker window (with its key hook) each carry the generation of the pick that made them,
// so that the finishing steps of a replaced pick never touch what a newer pick has put in their place.
struct PickSlot {
    std::mutex lock;
    std::unique_ptr<PickChannel::Sender> sender;
    std::uint64_t sender_generation { 0 };
    // The generation of the picker window that is up; 0 when none is.
    std::uint64_t window_generation { 0 };
    std::uint64_t last_generation { 0 };
    // How long a finished pick waits for its picker to leave the screen before it captures, and how long after
    // opening the picker takes the keyboard a second time (a window manager may hand focus back meanwhile).
    std::chrono::milliseconds settle_pause { 150 };
    std::chrono::milliseconds refocus_delay { 180 };
};

// Boot sequence numbers handed to the interface: 0 first, never reset within a run.
struct BootSeq {
    std::atomic<std::uint32_t> counter { 0 };
};

// The boot clock: one monotonic instant taken as the very first action of start-up.
void boot_clock_start();
// Whole milliseconds since the boot clock, or 0 when it was never started.
std::uint64_t boot_elapsed_ms();

} // namespace Quill
