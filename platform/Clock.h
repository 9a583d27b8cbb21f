#pragma once
#include <cstdint>
#include <functional>

namespace kv {

// Monotonic milliseconds as a 32-bit count that wraps, like the system tick it stands in for.
uint32_t MsClock();
// Monotonic microseconds, for round trips and pacing finer than a millisecond.
uint64_t UsClock();

using ClockFn = std::function<uint32_t()>;
using UsClockFn = std::function<uint64_t()>;

// The one seam through which timers, statistics, round trips and pacing read the time, so that
// tests can step it: the wrapping milliseconds and the microseconds.
struct Clocks {
    ClockFn ms = MsClock;
    UsClockFn us = UsClock;
};

// Elapsed time between two readings of the wrapping clock.
inline uint32_t MsSince(uint32_t then, uint32_t now) {
    return now - then;
}

}  // namespace kv
