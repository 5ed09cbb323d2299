#pragma once
// Clocks of the benchmarks: wall time since a point, and this process's CPU
// time (on a shared machine wall time says little).
#include <time.h>

#include <chrono>

namespace ostrel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace ostrel::bench
