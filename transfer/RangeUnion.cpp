#include "transfer/RangeUnion.h"

#include <algorithm>
#include <iterator>

namespace kv {

void CRangeUnion::Add(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = m_ranges.upper_bound(start);
    if (it != m_ranges.begin() && std::prev(it)->second >= start) --it;
    // Every range from here that touches [start, end) is folded into it.
    while (it != m_ranges.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        m_nBytes -= it->second - it->first;
        it = m_ranges.erase(it);
    }
    m_ranges.emplace_hint(it, start, end);
    m_nBytes += end - start;
}

}  // namespace kv
