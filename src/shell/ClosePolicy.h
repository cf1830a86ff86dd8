#pragma once

#include "lib/App.h"
#include "platform/Shell.h"

namespace Quill {

// The shell's window events: the close policy of the main window, and its chrome after resizes and focus.
Platform::CloseDecision on_main_close_requested(App& app, Platform::WindowEvent const& event);

// Whether closing the main window means quitting (`ui.close_action` is exactly "exit"); every failure means no.
bool read_close_action(App& app);

} // namespace Quill
