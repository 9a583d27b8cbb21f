#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kv {

// The rate of a transfer over its last few seconds, from the (time, bytes) readings the
// console takes at each redraw: a fixed ring, so each reading costs the same.
class RateWindow {
  public:
    static constexpr size_t SAMPLES = 16;
    static constexpr uint32_t SPAN_MS = 3000;

    void Clear() { m_nCount = 0; }
    // bytes is a running total since the start of the transfer.
    void Add(uint32_t dwTime, uint64_t nBytes);
    // Bytes per second from the newest reading back to the first one at least SPAN_MS older
    // (or the oldest kept); 0 with fewer than two readings or no time between them.
    double BytesPerSecond() const;

  private:
    struct Sample {
        uint32_t dwTime;
        uint64_t nBytes;
    };
    const Sample& Back(size_t age) const {
        return m_samples[(m_nNext + SAMPLES - 1 - age) % SAMPLES];
    }

    std::array<Sample, SAMPLES> m_samples{};
    size_t m_nNext = 0;
    size_t m_nCount = 0;
};

}  // namespace kv
