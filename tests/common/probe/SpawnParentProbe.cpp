// Starts `sleep 60` with a parent-death signal from a thread that ends at once, prints the child's pid, then waits
// to be killed: a test kills this process and sees whether the child went with it.
// usage: spawn_parent_probe

#include "common/Spawn.h"

#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace Quill;

int main()
{
    Spawned spawned;
    std::thread([&] {
        spawned = spawn_child({ .program = "sleep",
            .args = { "60" },
            .environment = current_environment(),
            .search_path = true,
            .parent_death_signal = SIGTERM });
    }).join();
    if (spawned.error != 0) {
        std::fprintf(stderr, "sleep did not start: %d\n", spawned.error);
        return 1;
    }
    std::printf("%d\n", static_cast<int>(spawned.pid));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
