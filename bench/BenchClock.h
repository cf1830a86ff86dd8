#pragma once

// The wall clock every benchmark times its own and its reference's runs with.

#include <chrono>

namespace Bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace Bench
