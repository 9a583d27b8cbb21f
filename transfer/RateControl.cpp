#include "transfer/RateControl.h"

#include <algorithm>

namespace kv {

namespace {

constexpr double STARTUP_GAIN = 2.885;  // 2 / ln 2: doubles what is delivered every round
constexpr double INFLIGHT_GAIN = 2;
constexpr double CYCLE_GAINS[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr uint64_t MIN_ROUND_US = 30'000;  // reports come every 25 ms or so
constexpr uint64_t MIN_RTT_LIFETIME_US = 2'500'000;
constexpr uint64_t MIN_INFLIGHT_CAP = 256 * 1024;
constexpr int FLAT_ROUNDS_TO_LEAVE_STARTUP = 3;
constexpr uint32_t QUEUE_SLACK_US = 2'000;  // round-trip jitter that is no queue yet
constexpr uint64_t PROBE_RTT_US = 200'000;
constexpr uint64_t PROBE_RTT_DATAGRAMS = 4;
constexpr int MAX_DRAIN_ROUNDS = 3;

}  // namespace

void CRateControl::OnSample(const kv::RateSample& rs) {
    // The receiver reports from the moment it waits for data: the spans of those reports would
    // dilute the first round's delivery, and the search would start well below its own pace.
    if (m_nReports == 0 && rs.nDeliveredBytes == 0) return;
    if (rs.bReceiverDropped) OnReceiverDrops();
    const uint64_t nowUs = rs.nNowUs;
    const uint64_t deliveredBytes = rs.nDeliveredBytes;
    const uint32_t rttUs = rs.nRttUs;
    m_nChunkBytes = rs.nChunkBytes;
    if (rttUs > 0) {
        if (m_nMinRttUs == 0 || rttUs <= m_nMinRttUs) {
            m_nMinRttUs = rttUs;
            m_nMinRttAtUs = nowUs;
        }
        m_bQueued = rttUs > m_nMinRttUs + std::max(m_nMinRttUs / 4, QUEUE_SLACK_US);
        // A round trip near the lowest shows that no queue stands, and a queue at the receiver's
        // own socket holds this flow's data alone: either way the lowest still holds.
        if (!m_bQueued || rs.bReceiverDropped) m_nMinRttAtUs = nowUs;
        if (m_phase == Phase::ProbeRtt) m_nProbeMinRttUs = std::min(m_nProbeMinRttUs, rttUs);
    }
    ProbeRtt(nowUs, rs.nInflightBytes);
    if (rs.nLostBytes > m_nLostSeen) {
        if (!m_bQueued && !rs.bReceiverDropped) m_nLossCarried += rs.nLostBytes - m_nLostSeen;
    } else {
        // Given up too soon and delivered after all: it counts as delivered now, not twice.
        m_nLossCarried -= std::min(m_nLossCarried, m_nLostSeen - rs.nLostBytes);
    }
    m_nLostSeen = rs.nLostBytes;
    const uint64_t carried = deliveredBytes + m_nLossCarried;
    if (m_nReports == 0) {
        m_nRoundStartUs = nowUs;
        m_nLastStampUs = rs.nReceiverStampUs;
    }
    m_nReceiverUs += static_cast<uint32_t>(rs.nReceiverStampUs - m_nLastStampUs);
    m_nLastStampUs = rs.nReceiverStampUs;
    const uint64_t at = m_nReceiverUs;

    // The delivery rate over about one round: against the newest report at least a round old,
    // or the oldest one held while the history is still short.
    const uint64_t window = RoundUs();
    const Report* base = nullptr;
    for (size_t i = 0; i < m_nReports; ++i) {
        const Report& r = m_reports[(m_nNewest + HISTORY - i) % HISTORY];
        base = &r;
        if (at - r.nTimeUs >= window) break;
    }
    if (base && at > base->nTimeUs && deliveredBytes >= base->nDelivered) {
        const double span = double(at - base->nTimeUs);
        double rate = double(deliveredBytes - base->nDelivered) * 1e6 / span;
        if (!m_bQueued)
            rate =
                std::max(rate, std::min(double(carried - base->nCarried) * 1e6 / span, m_fBtlBw));
        double& roundMax = m_roundMax[m_nRound % BW_ROUNDS];
        roundMax = std::max(roundMax, rate);
        m_fBtlBw = *std::max_element(m_roundMax.begin(), m_roundMax.end());
    }

    m_nNewest = (m_nNewest + 1) % HISTORY;
    m_reports[m_nNewest] = {at, deliveredBytes, carried};
    m_nReports = std::min(m_nReports + 1, HISTORY);

    // The queue that the search built is drained before the probing starts, and the probe's
    // own queue before the cycle goes back to the estimate.
    const bool drained = double(rs.nInflightBytes) <= Bdp();
    if (m_phase == Phase::ProbeRtt) return;
    if (m_phase == Phase::Drain && drained) {
        m_phase = Phase::ProbeBw;
        StartCycle();
        m_nRoundStartUs = nowUs;
    }
    if (nowUs - m_nRoundStartUs >= window) {
        NewRound(nowUs, drained);
    } else if (m_phase == Phase::ProbeBw && CYCLE_GAINS[m_nCycle] < 1 && drained) {
        AdvanceCycle();
    }
}

// A queue that has stood for long, another flow's or this one's, hides the path's own round trip,
// and the estimate of what the path holds grows with it. Every so often this flow holds back
// until the round trip shows again, as BBR does; flows that do so
// meet at an empty queue, and none takes more for the queue it stands in.
void CRateControl::ProbeRtt(uint64_t nowUs, uint64_t inflightBytes) {
    if (m_phase != Phase::ProbeRtt) {
        if (m_nMinRttUs == 0 || nowUs - m_nMinRttAtUs <= MIN_RTT_LIFETIME_US) return;
        m_bSearchDone = m_phase != Phase::Startup;
        m_phase = Phase::ProbeRtt;
        m_nProbeMinRttUs = UINT32_MAX;
        m_nProbeRttEndUs = 0;
        return;
    }
    if (m_nProbeRttEndUs == 0) {
        if (inflightBytes <= ProbeRttCap())
            m_nProbeRttEndUs = nowUs + std::max(PROBE_RTT_US, RoundUs());
        return;
    }
    if (nowUs < m_nProbeRttEndUs) return;
    if (m_nProbeMinRttUs != UINT32_MAX) m_nMinRttUs = m_nProbeMinRttUs;
    m_nMinRttAtUs = nowUs;
    m_phase = m_bSearchDone ? Phase::ProbeBw : Phase::Startup;
    StartCycle();
    m_nRoundStartUs = nowUs;
}

uint64_t CRateControl::ProbeRttCap() const {
    return PROBE_RTT_DATAGRAMS * std::max<uint64_t>(m_nChunkBytes, 1);
}

void CRateControl::OnReceiverDrops() {
    if (m_phase == Phase::Startup) {
        m_phase = Phase::Drain;
    } else if (m_phase == Phase::ProbeBw && CYCLE_GAINS[m_nCycle] > 1) {
        AdvanceCycle();
    }
}

void CRateControl::StartCycle() {
    m_nCycle = 0;
    m_nDrainRounds = 0;
}

void CRateControl::AdvanceCycle() {
    m_nCycle = (m_nCycle + 1) % std::size(CYCLE_GAINS);
    m_nDrainRounds = 0;
}

void CRateControl::NewRound(uint64_t nowUs, bool drained) {
    m_nRoundStartUs = nowUs;
    switch (m_phase) {
        case Phase::Startup:
            if (m_fBtlBw >= m_fFullBw * 1.25) {
                m_fFullBw = m_fBtlBw;
                m_nFlatRounds = 0;
            } else if (++m_nFlatRounds >= FLAT_ROUNDS_TO_LEAVE_STARTUP) {
                m_phase = Phase::Drain;
            }
            break;
        case Phase::Drain:
        case Phase::ProbeRtt:
            break;
        case Phase::ProbeBw:
            // A queue left standing, by the probe or by an estimate a little high, is drained
            // before the cycle goes back to the estimate, for a few rounds at most.
            if (CYCLE_GAINS[m_nCycle] < 1 && !drained && ++m_nDrainRounds < MAX_DRAIN_ROUNDS) break;
            AdvanceCycle();
            break;
    }
    ++m_nRound;
    m_roundMax[m_nRound % BW_ROUNDS] = 0;
}

double CRateControl::Bdp() const {
    const double rate = m_fBtlBw > 0 ? m_fBtlBw : INITIAL_RATE;
    return rate * double(RoundUs()) / 1e6;
}

uint64_t CRateControl::RoundUs() const {
    return std::max<uint64_t>(m_nMinRttUs, MIN_ROUND_US);
}

double CRateControl::PacingRate() const {
    const double rate = m_fBtlBw > 0 ? m_fBtlBw : INITIAL_RATE;
    switch (m_phase) {
        case Phase::Startup:
            return rate * STARTUP_GAIN;
        case Phase::Drain:
            return rate / STARTUP_GAIN;
        case Phase::ProbeRtt:
            return rate;
        case Phase::ProbeBw:
            break;
    }
    return rate * CYCLE_GAINS[m_nCycle];
}

// Twice what the path holds, in the search too: that still lets what is delivered double every
// round, and it fits into the path and a queue of one round trip, where more would be lost.
uint64_t CRateControl::InflightCap() const {
    if (m_phase == Phase::ProbeRtt) return ProbeRttCap();
    return std::max(MIN_INFLIGHT_CAP, static_cast<uint64_t>(INFLIGHT_GAIN * Bdp()));
}

}  // namespace kv
