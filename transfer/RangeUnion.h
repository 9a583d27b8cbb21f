#pragma once
#include <cstdint>
#include <map>

namespace kv {

// The union of byte ranges [start, end) added to it, kept as disjoint ranges, and how many
// distinct bytes it covers. Not thread-safe.
class CRangeUnion {
  public:
    // An empty or inverted range adds nothing.
    void Add(uint64_t start, uint64_t end);
    uint64_t Bytes() const { return m_nBytes; }

  private:
    std::map<uint64_t, uint64_t> m_ranges;  // start -> end; no two touch
    uint64_t m_nBytes = 0;
};

}  // namespace kv
