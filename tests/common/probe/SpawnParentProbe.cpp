// Starts a child with a parent-death signal from a thread that ends at once, prints the child's pid, then waits to
// be killed: a test kills this process and sees what became of the child.
// usage: spawn_parent_probe                 the child is `sleep 60`, signal SIGTERM
//        spawn_parent_probe once FILE       sixteen more threads wait here; the child is this program counting the
//                                           SIGTERMs it gets (below), started with the signal sent once
//        spawn_parent_probe count FILE      counts SIGTERM on eight threads; 300 ms after the first, writes the count
//                                           to FILE and ends

#include "common/Spawn.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Quill;

namespace {

std::atomic<int> g_signals { 0 };

void counted(int)
{
    ++g_signals;
}

int count(char const* file)
{
    struct sigaction action { };
    action.sa_handler = counted;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    // Idle threads, any of which may take a signal sent to the process while another runs the handler.
    for (int index = 0; index < 8; ++index)
        std::thread([] {
            for (;;)
                ::pause();
        }).detach();
    while (g_signals == 0)
        ::pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(file) << g_signals.load() << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "count") == 0)
        return count(argv[2]);
    bool once = argc == 3 && std::strcmp(argv[1], "once") == 0;
    if (once) {
        for (int index = 0; index < 16; ++index)
            std::thread([] {
                for (;;)
                    ::pause();
            }).detach();
    }
    Spawned spawned;
    std::thread([&] {
        if (once)
            spawned = spawn_child({ .program = "/proc/self/exe",
                .args = { "count", argv[2] },
                .environment = current_environment(),
                .parent_death_signal = SIGTERM,
                .death_signal_once = true });
        else
            spawned = spawn_child({ .program = "sleep",
                .args = { "60" },
                .environment = current_environment(),
                .search_path = true,
                .parent_death_signal = SIGTERM });
    }).join();
    if (spawned.error != 0) {
        std::fprintf(stderr, "the child did not start: %d\n", spawned.error);
        return 1;
    }
    std::printf("%d\n", static_cast<int>(spawned.pid));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
