#include "transfer/ReceiveMeter.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace kv {

namespace {
uint32_t Clamp32(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}
}  // namespace

void ReceiveMeter::SettleBelow(uint64_t base) {
    if (base <= m_nBase) return;
    if (base - m_nBase >= WINDOW) {
        // A jump past the whole window: what it held is settled at once, and every number
        // beyond it was never seen.
        uint64_t seen = 0;
        for (uint64_t& word : m_window) {
            seen += static_cast<uint64_t>(std::popcount(word));
            word = 0;
        }
        m_nLost += base - m_nBase - seen;
        m_nBase = base;
        return;
    }
    for (; m_nBase < base; ++m_nBase) {
        if (!Seen(m_nBase)) ++m_nLost;
        m_window[m_nBase % WINDOW / 64] &= ~(uint64_t{1} << (m_nBase % 64));
    }
}

void ReceiveMeter::OnDatagram(const DataTrailer& trailer, uint32_t chunkBytes, uint64_t nowUs) {
    m_nWireBytes += chunkBytes;
    const uint64_t no = trailer.nDatagramNo;
    if (m_nDatagrams++ == 0 || no > m_nHighest) {
        m_nHighest = trailer.nDatagramNo;
        m_nEchoStampUs = trailer.nSendStampUs;
        m_nHighestArrivalUs = nowUs;
        NoteHighest(trailer.nDatagramNo, nowUs);
    } else if (no < m_nHighest && (no < m_nBase || !Seen(no))) {
        NoteLate(trailer.nDatagramNo, nowUs);
    }
    if (no < m_nBase) return;  // late, or a repeat: settled already
    if (no >= m_nBase + WINDOW) SettleBelow(no - WINDOW + 1);
    m_window[no % WINDOW / 64] |= uint64_t{1} << (no % 64);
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

// A late one that is also a repeat of one seen before the window moved on may count too long a
// lag; that only asks for holes later.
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
