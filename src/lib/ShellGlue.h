#pragma once

#include "lib/App.h"
#include "lib/Dispatcher.h"

#include <functional>

namespace Quill {

// Built-in operations of the shell (names beginning with "plugin:") do not go to the dispatcher: the permission
// check and the operations themselves take them here. Until they are installed every such call is answered as an
// unknown command.
using BuiltinOperationRouter = std::function<void(App& app, Invocation invocation)>;
void set_builtin_operation_router(BuiltinOperationRouter router);
inline constexpr std::string_view BUILTIN_OPERATION_PREFIX = "plugin:";

// The close policy and the other window-event handling plug in here; without it a close request closes.
using WindowEventHook = std::function<Platform::CloseDecision(App& app, Platform::WindowEvent const& event)>;
void set_window_event_hook(WindowEventHook hook);

// One call of an interface page: built-in operations to their router, everything else to the dispatcher; an unknown
// name is answered with the not-found text. Exactly one answer reaches `reply`.
void route_invocation(App& app, CommandRegistry const& registry, Platform::CallOrigin const& origin, std::string name,
    std::string arguments, Platform::BridgeReply reply);

// Joins the application and its shell: the shell pointer, the event sink (events reach the pages as data), the
// command bridge and the window-event handler.
void attach_shell(App& app, Platform::ShellHost& shell, CommandRegistry const& registry);

} // namespace Quill
