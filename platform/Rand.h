#pragma once
#include <cstdint>
#include <random>

namespace kv {

// A pseudo-random generator with the classic 0..32767 range; glibc's rand() has a wider one,
// which would change every choice made from the low bits or from the 0x3FFF threshold.
class Rand15 {
  public:
    void Seed(uint32_t seed) { m_state = seed; }
    int Next() {
        m_state = m_state * 214013u + 2531011u;
        return static_cast<int>((m_state >> 16) & 0x7FFF);
    }

  private:
    uint32_t m_state = 1;
};

// A value no peer can guess or repeat by chance, from the system's entropy.
inline uint64_t RandomNonce() {
    std::random_device device;
    return uint64_t{device()} << 32 | device();
}

}  // namespace kv
