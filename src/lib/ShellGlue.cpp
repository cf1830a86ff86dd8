#include "lib/ShellGlue.h"

namespace Quill {

void route_invocation(App& app, CommandRegistry const& registry, BuiltinOperationRouter const& builtin_operations,
    Platform::CallOrigin const& origin, std::string name, std::string arguments, Platform::BridgeReply reply)
{
    // Only verified interface views reach this point (the shell refuses every other page), so the caller is local.
    Invocation invocation { name, std::move(arguments), Caller { origin.label, true, origin.is_child_view },
        [reply](Answer answer) { reply(answer.ok, std::move(answer.body)); } };
    if (std::string_view(name).starts_with(BUILTIN_OPERATION_PREFIX)) {
        if (builtin_operations)
            builtin_operations(app, std::move(invocation));
        else
            reply(false, command_not_found_text(name));
        return;
    }
    if (!registry.invoke_dispatch(app, std::move(invocation)))
        reply(false, command_not_found_text(name));
}

void attach_shell(App& app, Platform::ShellHost& shell, CommandRegistry const& registry, ShellRouting routing)
{
    app.set_shell(&shell);
    app.set_event_sink([&shell](std::optional<std::string> const& label, std::string_view event, Json const& payload) {
        shell.emit(label, event, json_compact(payload));
    });
    shell.set_bridge_handler(
        [&app, &registry, builtin_operations = std::move(routing.builtin_operations)](
            Platform::CallOrigin const& origin, std::string name, std::string arguments, Platform::BridgeReply reply) {
            route_invocation(
                app, registry, builtin_operations, origin, std::move(name), std::move(arguments), std::move(reply));
        });
    shell.set_window_event_handler(
        [&app, window_events = std::move(routing.window_events)](Platform::WindowEvent const& event) {
            return window_events ? window_events(app, event) : Platform::CloseDecision::Close;
        });
}

} // namespace Quill
