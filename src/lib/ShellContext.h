#pragma once

#include "platform/Shell.h"

#include <string>
#include <vector>

namespace Quill {

// The fixed configuration as the shell uses it: the version and the windows it creates at start (the main window,
// hidden). It is built once, from constants, on a thread of its own.
struct ShellContext {
    std::string version;
    std::vector<Platform::WindowDefinition> windows;
};

Platform::WindowDefinition main_window_definition();
ShellContext generated_context();

} // namespace Quill
