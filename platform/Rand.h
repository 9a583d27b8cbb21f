#pragma once
#include <cstddef>
#include <cstdint>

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

// Bytes from the kernel's generator: values no peer can guess, nor another copy draw alike
// because it started at the same moment.
void FillRandom(void* buf, size_t n);

inline uint32_t RandomU32() {
    uint32_t v = 0;
    FillRandom(&v, sizeof v);
    return v;
}

inline uint64_t RandomNonce() {
    uint64_t v = 0;
    FillRandom(&v, sizeof v);
    return v;
}

}  // namespace kv
