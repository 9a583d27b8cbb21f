#include "transfer/ReceiveMeter.h"

#include <algorithm>
#include <limits>

namespace kv {

namespace {
uint32_t Clamp32(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}
}  // namespace

void ReceiveMeter::Mark(uint64_t no, bool seen) {
    uint64_t& word = m_window[no % BITS / 64];
    const uint64_t bit = uint64_t{1} << (no % 64);
    word = seen ? word | bit : word & ~bit;
}

bool ReceiveMeter::Repeat(uint64_t no) const {
    if (no < m_nBase) return no + WINDOW < m_nBase || Seen(no);
    return no < m_nBase + WINDOW && Seen(no);
}

void ReceiveMeter::SettleBelow(uint64_t base) {
    if (base <= m_nBase) return;
    // Only the numbers of the window can have been seen; any beyond it were not.
    const uint64_t windowEnd = std::min(base, m_nBase + WINDOW);
    for (uint64_t no = m_nBase; no < windowEnd; ++no)
        if (!Seen(no)) ++m_nLost;
    m_nLost += base - windowEnd;
    // The numbers that fall out of the memory of settled ones free their bits for new ones.
    const uint64_t forgetFrom = m_nBase > WINDOW ? m_nBase - WINDOW : 0;
    const uint64_t forgetTo = base > WINDOW ? base - WINDOW : 0;
    if (forgetTo - forgetFrom >= BITS) {
        m_window.fill(0);
    } else {
        for (uint64_t no = forgetFrom; no < forgetTo; ++no) Mark(no, false);
    }
    m_nBase = base;
}

void ReceiveMeter::OnDatagram(const DataTrailer& trailer, uint32_t chunkBytes, uint64_t nowUs) {
    const uint64_t no = trailer.nDatagramNo;
    // A repeat carries nothing new: counted, it would show the path delivering more than it does.
    const bool first = m_nDatagrams++ == 0;
    if (!first && Repeat(no)) return;
    m_nWireBytes += chunkBytes;
    if (first || no > m_nHighest) {
        m_nHighest = trailer.nDatagramNo;
        m_nEchoStampUs = trailer.nSendStampUs;
        m_nHighestArrivalUs = nowUs;
        NoteHighest(trailer.nDatagramNo, nowUs);
    } else if (no < m_nHighest) {
        NoteLate(trailer.nDatagramNo, nowUs);
    }
    if (no < m_nBase) {
        // Given up as lost, and here after all: counted as lost and as delivered, it would show
        // the path carrying it twice.
        if (m_nLost > 0) --m_nLost;
        Mark(no, true);
        return;
    }
    if (no >= m_nBase + WINDOW) SettleBelow(no - WINDOW + 1);
    Mark(no, true);
    if (m_nHighest >= REORDER_ALLOWANCE) SettleBelow(uint64_t{m_nHighest} - REORDER_ALLOWANCE + 1);
}

void ReceiveMeter::NoteHighest(uint32_t no, uint64_t nowUs) {
    if (m_nRises > 0) {
        Rise& newest = m_rises[(m_nRises - 1) % RISES];
        if (nowUs - newest.nAtUs < RISE_GRAIN_US) {
            newest.nHighest = no;
            return;
        }
    }
    m_rises[m_nRises++ % RISES] = {nowUs, no};
}

void ReceiveMeter::NoteLate(uint32_t no, uint64_t nowUs) {
    const size_t held = std::min(m_nRises, RISES);
    const size_t oldest = m_nRises - held;
    // The first rise past `no`, by bisection over the rises held, oldest first.
    size_t lo = 0, hi = held;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (m_rises[(oldest + mid) % RISES].nHighest > no)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo == held) return;
    const uint64_t lag = nowUs - std::min(nowUs, m_rises[(oldest + lo) % RISES].nAtUs);
    m_nReorderUs = std::max(m_nReorderUs, lag);
}

Feedback ReceiveMeter::Report(uint64_t bytesStored, uint64_t nowUs) {
    Feedback f;
    f.nBytesStored = bytesStored;
    f.nWireBytes = m_nWireBytes;
    f.nDatagrams = Clamp32(m_nDatagrams);
    f.nLost = Clamp32(m_nLost);
    f.nHighestNo = m_nHighest;
    f.nEchoStampUs = m_nEchoStampUs;
    f.nEchoDelayUs = SeenAny() ? Clamp32(nowUs - std::min(nowUs, m_nHighestArrivalUs)) : 0;
    f.nFeedbackNo = m_nFeedbackNo++;
    f.nReportStampUs = static_cast<uint32_t>(nowUs);
    return f;
}

}  // namespace kv
