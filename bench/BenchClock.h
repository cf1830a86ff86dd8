#pragma once

// The wall clock every benchmark times its own and its reference's runs with.

#include <chrono>
#include <cstdio>

namespace Bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where the calling thread's wall time went, from the kernel's scheduler statistics: on a CPU, waiting for one
// (the machine is shared with other builds), or blocked (network and disk waits).
struct ThreadTimes {
    double running { 0 };
    double runnable { 0 };

    static ThreadTimes now()
    {
        ThreadTimes times;
        if (auto* file = std::fopen("/proc/thread-self/schedstat", "r")) {
            unsigned long long running = 0, runnable = 0;
            if (std::fscanf(file, "%llu %llu", &running, &runnable) == 2) {
                times.running = static_cast<double>(running) / 1e9;
                times.runnable = static_cast<double>(runnable) / 1e9;
            }
            std::fclose(file);
        }
        return times;
    }
};

} // namespace Bench
