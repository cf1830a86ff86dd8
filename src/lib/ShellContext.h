#pragma once

#include "acl/AppContext.h"
#include "lib/BuiltinOperations.h"
#include "platform/Shell.h"

#include <memory>
#include <string>
#include <vector>

namespace Quill {

// The fixed configuration as the shell uses it: the version, the windows it creates at start (the main window,
// hidden), and who may call which built-in operation. It is built once, from constants, on a thread of its own.
struct ShellContext {
    std::string version;
    std::vector<Platform::WindowDefinition> windows;
    std::shared_ptr<Acl::CommandAuthority const> authority;
    BuiltinIdentity identity;
};

// The part of a window definition this shell acts on; the other fields belong to other platforms.
Platform::WindowDefinition window_definition_from(Acl::WindowConfig const& config);
Platform::WindowDefinition main_window_definition();
ShellContext shell_context_from(Acl::AppContext context);
// Fails only when a constant of the configuration no longer parses.
Result<ShellContext> generated_context();

} // namespace Quill
