#include "app/CommandModules.h"
#include "lib/Panic.h"

#include <cstdio>
#include <unistd.h>

int main()
{
    Quill::install_terminate_handler();
    std::fprintf(stderr, "[boot] 进程启动 pid=%d\n", static_cast<int>(::getpid()));
    Quill::CommandRegistry registry;
    Quill::register_all_commands(registry);
    std::fprintf(stderr, "[boot] %zu commands registered; the desktop shell is not built yet, nothing to show.\n", registry.size());
    return 0;
}
