#pragma once
#include <cstdint>
#include <map>

// The union of byte ranges [start, end) added to it, kept as disjoint ranges, and how many
// distinct bytes it covers. Not thread-safe.
class CRangeUnion {
  public:
    // An empty or inverted range adds nothing.
    void Add(uint32_t start, uint32_t end);
    void Clear();
    uint64_t Bytes() const { return m_nBytes; }

  private:
    std::map<uint32_t, uint32_t> m_ranges;  // start -> end; no two touch
    uint64_t m_nBytes = 0;
};
