#include "lib/ShellContext.h"

#include "lib/MainWindowBoot.h"
#include "lib/ShellCommands.h"

namespace Quill {

Platform::WindowDefinition window_definition_from(Acl::WindowConfig const& config)
{
    Platform::WindowDefinition definition;
    definition.label = config.label;
    definition.url = config.url.value;
    definition.title = config.title;
    definition.width = config.width;
    definition.height = config.height;
    definition.x = config.x;
    definition.y = config.y;
    definition.min_width = config.min_width;
    definition.min_height = config.min_height;
    definition.max_width = config.max_width;
    definition.max_height = config.max_height;
    definition.resizable = config.resizable;
    definition.visible = config.visible;
    definition.decorations = config.decorations;
    definition.transparent = config.transparent;
    definition.center = config.center;
    definition.focus = config.focus;
    definition.always_on_top = config.always_on_top;
    definition.skip_taskbar = config.skip_taskbar;
    return definition;
}

Platform::WindowDefinition main_window_definition()
{
    return window_definition_from(Acl::main_window_config());
}

ShellContext shell_context_from(Acl::AppContext context)
{
    ShellContext out;
    out.version = context.package_info.version.to_string();
    for (auto const& window : context.config.app.windows) {
        if (window.create)
            out.windows.push_back(window_definition_from(window));
    }
    out.identity.name = context.config.product_name.value_or(context.package_info.name);
    out.identity.version = out.version;
    out.identity.identifier = context.config.identifier;
    out.authority = std::make_shared<Acl::CommandAuthority const>(std::move(context.authority));
    return out;
}

namespace {

// The shell serves the interface files from its own table; the context needs none of them.
struct NoInterfaceFiles {
    std::optional<std::span<std::uint8_t const>> get(std::string_view) const { return std::nullopt; }
};

} // namespace

Result<ShellContext> generated_context()
{
    auto context = TRY(Acl::build_app_context(NoInterfaceFiles {}));
    return shell_context_from(std::move(context));
}

} // namespace Quill
