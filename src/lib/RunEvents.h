#pragma once

#include "lib/App.h"

#include <functional>

namespace Quill {

// What the exit has to end, registered by the subsystems that own it: the screen recorder stops a recording that
// runs (answering whether it stopped one), the MCP client ends every live server connection. Unset hooks are
// skipped.
void set_recording_stop_hook(std::function<bool(App&)> hook);
void set_mcp_shutdown_hook(std::function<void()> hook);

// The run-event handler: exit requested and exit stop a recording, then end the MCP connections (both run twice on
// a normal quit; the second time there is nothing left); reopen brings the main window back.
void on_run_event(App& app, Platform::RunEvent const& event);

} // namespace Quill
