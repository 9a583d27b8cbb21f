/*
 * Reads the steady clock, which changes to the system time do not move.
 */
#include "platform/Clock.h"

#include <chrono>

namespace kv {

uint32_t MsClock() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // The cast drops the high bits, so the count restarts at 0 every 2^32 ms, about 49.7 days.
    return static_cast<uint32_t>(ms);
}

uint64_t UsClock() {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint64_t>(us);
}

}  // namespace kv
