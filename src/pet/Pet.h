#pragma once

#include "common/Result.h"
#include "lib/App.h"
#include "pet/Placement.h"

#include <chrono>
#include <optional>
#include <string>

namespace Quill {

inline constexpr char const* PET_LABEL = "pet";
inline constexpr char const* BUBBLE_LABEL = "pet-chat";
inline constexpr std::chrono::milliseconds PET_SAVE_THROTTLE { 250 };
inline constexpr std::chrono::seconds PET_SELF_CHECK_DELAY { 4 };

// The pet window. Callable from any thread: the window work runs on the main thread, events go out after it.
// Shows the pet (building it at its saved or default position when missing); the shell's error text on failure.
Result<bool> pet_window_show(App& app);
// Closes the bubble and the pet, then announces it; never fails.
void pet_window_hide(App& app);
bool pet_window_visible(App& app);
// The pet's visibility after the toggle.
bool pet_window_toggle(App& app);
// Lower right corner of the primary display; on the main thread.
ScreenPoint pet_default_position(App& app);

// The pet was moved to `position` (main thread): the bubble follows, and the position is saved at most once per
// throttle period.
void pet_window_moved(App& app, ScreenPoint position, std::chrono::steady_clock::time_point now);
// Waits `delay`, then writes what it finds of the pet window to the trace.
void pet_self_check(App& app, std::chrono::milliseconds delay = PET_SELF_CHECK_DELAY);

// The chat bubble beside the pet: true when it is now shown, false when it was closed or the main window took the
// chat, or the shell's error text.
Result<bool> bubble_toggle(App& app);
void bubble_close(App& app);
ScreenPoint bubble_place(App& app, ScreenPoint pet, std::int32_t width);
// Shows the main window, then asks the interface to open the assistant (on a thread when one is named).
void pet_open_agent_emit(App& app, std::optional<std::string> thread_id);

// The pet's context menu at the pointer; its choices go to `on_pet_menu`. Main thread.
Result<void> pet_context_menu(App& app);
void on_pet_menu(App& app, std::string const& id);
void pet_set_chat_owner(App& app, bool main);
Result<void> pet_preview(App& app, std::string const& state);

} // namespace Quill
