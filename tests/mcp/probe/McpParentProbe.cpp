// Plays the application for a test that kills it: starts one stdio server from a thread that ends at once (as the
// runtime's threads do), says the server's group id, then waits to be killed.
// usage: mcp_parent_probe SCRIPT       the server is /bin/sh -c SCRIPT

#include "mcp/StdioChild.h"

#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace Quill;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::unique_ptr<StdioChild> child;
    std::thread([&] {
        auto started = StdioChild::start(
            { .server_name = "probe", .program = "/bin/sh", .args = { "-c", argv[1] }, .env = {}, .limits = {} });
        if (started)
            child = std::move(*started);
        else
            std::fprintf(stderr, "the server did not start: %s\n", started.error().c_str());
    }).join();
    if (!child)
        return 1;
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
