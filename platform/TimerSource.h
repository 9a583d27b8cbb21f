#pragma once
#include <cstdint>
#include <functional>

namespace kv {

// What drives the engine's timers where the system's event loop does not: a simulation's
// virtual time. Each arming fires once, after ms on the source's own clock, unless disarmed.
class TimerSource {
  public:
    using Id = uint64_t;
    virtual ~TimerSource() = default;
    virtual Id Arm(int ms, std::function<void()> fire) = 0;
    virtual void Disarm(Id id) = 0;
};

}  // namespace kv
