#pragma once

#include "lib/App.h"

#include <chrono>
#include <string>
#include <string_view>

namespace Quill {

inline constexpr char const* MAIN_WINDOW_LABEL = "main";
inline constexpr char const* REASON_FRONTEND_READY = "前端首帧就绪";
inline constexpr char const* REASON_BOOT_FALLBACK = "兜底超时：前端没有发就绪信号";
inline constexpr std::chrono::milliseconds BOOT_FALLBACK_DELAY { 2500 };

// Brings the main window forward (shown, un-minimised, focused), rebuilding it from its definition when it no
// longer exists. Runs on the main thread; never fails.
void show_main(App& app);

// Reveals the main window once per process, for whichever comes first: the interface's first frame or the boot
// fallback. Callable from any thread; the window work itself runs on the main thread.
void show_main_once(App& app, std::string_view reason);
bool main_revealed();
// Only for tests that reveal more than once in one process.
void reset_main_revealed();

// The body of the boot fallback thread: waits `delay`, then reveals the main window unless it was already
// revealed, in which case it ends without a word.
void boot_fallback_show(App& app, std::chrono::milliseconds delay = BOOT_FALLBACK_DELAY);

// The title-bar button placement. The platform draws its own buttons where it has them, so the placement is the
// shell's; the schedule and the geometry stay as they are everywhere.
struct Frame {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
};
struct TrafficLightLayout {
    Frame container;
    Frame buttons[3];
};
inline constexpr double TRAFFIC_LIGHT_INSET_Y = 15;
inline constexpr double TRAFFIC_LIGHT_START_X = 24;
// Origin at the bottom left; `buttons` are close, minimise and zoom as laid out before. The container is never
// made lower than it was and keeps its top at the window's top.
TrafficLightLayout traffic_lights_geometry(double window_height, Frame container, Frame const (&buttons)[3],
    double inset_y = TRAFFIC_LIGHT_INSET_Y, double start_x = TRAFFIC_LIGHT_START_X);

// Asks the main thread to place the buttons of window `label`; does not wait.
void traffic_lights_apply(App& app, std::string const& label);
// The body of the chrome thread: 400 ms, apply, 1200 ms, apply.
void apply_traffic_lights(App& app, std::string label, std::chrono::milliseconds first = std::chrono::milliseconds(400),
    std::chrono::milliseconds second = std::chrono::milliseconds(1200));

} // namespace Quill
