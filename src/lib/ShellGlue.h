#pragma once

#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "lib/Invocation.h"

#include <functional>

namespace Quill {

// Built-in operations of the shell (names beginning with "plugin:") do not go to the dispatcher: the permission
// check and the operations themselves take them.
using BuiltinOperationRouter = std::function<void(App& app, Invocation invocation)>;
inline constexpr std::string_view BUILTIN_OPERATION_PREFIX = "plugin:";

// Where the shell's calls and window events go besides the dispatcher.
struct ShellRouting {
    // Takes every `plugin:` call. Default: none, and every such call is answered as an unknown command.
    BuiltinOperationRouter builtin_operations {};
    // The close policy and the other window-event handling (see `window_events_of`). Default: none, and a close
    // request closes.
    WindowEventHook window_events {};
};

// One call of an interface page: built-in operations to their router, everything else to the dispatcher; an unknown
// name is answered with the not-found text. Exactly one answer reaches `reply`.
void route_invocation(App& app, CommandRegistry const& registry, BuiltinOperationRouter const& builtin_operations,
    Platform::CallOrigin const& origin, std::string name, std::string arguments, Platform::BridgeReply reply);

// Joins the application and its shell: the shell pointer, the event sink (events reach the pages as data), the
// command bridge and the window-event handler. Attaching again replaces the routing.
void attach_shell(App& app, Platform::ShellHost& shell, CommandRegistry const& registry, ShellRouting routing = {});

} // namespace Quill
