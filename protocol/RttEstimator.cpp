/*
 * Turns acknowledgement times into a resend timeout and a loss delay. OnAck sets the base timeout,
 * OnTimeout raises a count of doublings, and RtoUs combines the two.
 */
#include "protocol/RttEstimator.h"

#include <algorithm>
#include <cstdlib>

namespace kv {

void RttEstimator::OnAck(int64_t rttUs, bool wasResent) {
    if (rttUs < 0) return;
    // With a base of 50 ms and a backoff of 3, a round trip of 120 ms lowers the backoff to 2: 200
    // ms exceeds it, 100 ms does not.
    if (wasResent) {
        while (m_nBackoff > 0 && (m_nBaseRtoUs << (m_nBackoff - 1)) > rttUs) --m_nBackoff;
        return;
    }
    m_nLatestUs = rttUs;
    if (!m_bHaveSample) {
        m_nSrttUs = rttUs;
        m_nRttVarUs = rttUs / 2;
        m_bHaveSample = true;
    } else {
        // The variation is measured against the smoothed value before this sample moves it.
        m_nRttVarUs = (3 * m_nRttVarUs + std::abs(m_nSrttUs - rttUs)) / 4;
        m_nSrttUs = (7 * m_nSrttUs + rttUs) / 8;
    }
    // A first sample of 40 ms gives 40 + 4 * 20 + 25 = 145 ms.
    m_nBaseRtoUs =
        std::clamp(m_nSrttUs + std::max(GRANULARITY_US, 4 * m_nRttVarUs) + MAX_ACK_DELAY_US,
                   MIN_RTO_US, MAX_RTO_US);
    m_nBackoff = 0;
}

void RttEstimator::OnTimeout() {
    // Stopping at the ceiling keeps the shift in RtoUs small: a base of 50 ms gets there after 6
    // doublings.
    if (RtoUs() < MAX_RTO_US) ++m_nBackoff;
}

int64_t RttEstimator::RtoUs() const {
    return std::min(MAX_RTO_US, m_nBaseRtoUs << m_nBackoff);
}

int64_t RttEstimator::LossDelayUs() const {
    if (!m_bHaveSample) return RtoUs();
    return std::max(GRANULARITY_US, 9 * std::max(m_nSrttUs, m_nLatestUs) / 8);
}

}  // namespace kv
