#include "lib/ShellGlue.h"

#include <mutex>

namespace Quill {

static std::mutex s_glue_lock;
static BuiltinOperationRouter s_builtin_router;
static WindowEventHook s_window_event_hook;

void set_builtin_operation_router(BuiltinOperationRouter router)
{
    std::lock_guard lock(s_glue_lock);
    s_builtin_router = std::move(router);
}

void set_window_event_hook(WindowEventHook hook)
{
    std::lock_guard lock(s_glue_lock);
    s_window_event_hook = std::move(hook);
}

void route_invocation(App& app, CommandRegistry const& registry, Platform::CallOrigin const& origin, std::string name,
    std::string arguments, Platform::BridgeReply reply)
{
    // Only verified interface views reach this point (the shell refuses every other page), so the caller is local.
    Invocation invocation { name, std::move(arguments), Caller { origin.label, true, origin.is_child_view },
        [reply](Answer answer) { reply(answer.ok, std::move(answer.body)); } };
    if (std::string_view(name).starts_with(BUILTIN_OPERATION_PREFIX)) {
        BuiltinOperationRouter router;
        {
            std::lock_guard lock(s_glue_lock);
            router = s_builtin_router;
        }
        if (router)
            router(app, std::move(invocation));
        else
            reply(false, command_not_found_text(name));
        return;
    }
    if (!registry.invoke_dispatch(app, std::move(invocation)))
        reply(false, command_not_found_text(name));
}

void attach_shell(App& app, Platform::ShellHost& shell, CommandRegistry const& registry)
{
    app.set_shell(&shell);
    app.set_event_sink([&shell](std::optional<std::string> const& label, std::string_view event, Json const& payload) {
        shell.emit(label, event, json_compact(payload));
    });
    shell.set_bridge_handler([&app, &registry](Platform::CallOrigin const& origin, std::string name,
                                 std::string arguments, Platform::BridgeReply reply) {
        route_invocation(app, registry, origin, std::move(name), std::move(arguments), std::move(reply));
    });
    shell.set_window_event_handler([&app](Platform::WindowEvent const& event) {
        WindowEventHook hook;
        {
            std::lock_guard lock(s_glue_lock);
            hook = s_window_event_hook;
        }
        return hook ? hook(app, event) : Platform::CloseDecision::Close;
    });
}

} // namespace Quill
