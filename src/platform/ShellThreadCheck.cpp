#include "platform/Shell.h"

#include <cstdlib>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill::Platform {

void abort_off_main_window_call(std::string_view shell, std::string_view call)
{
    fmt::print(stderr, "{}: the window call `{}` came from another thread than the main thread\n", shell, call);
    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::abort();
}

} // namespace Quill::Platform
