#include "transfer/Pacing.h"

#include <cmath>
#include <limits>

#include "transfer/SendJob.h"

namespace kv {
namespace {

constexpr double LONGEST_US = 4294967295e3;  // the longest pause of the millisecond clock
constexpr double AUTO_MAX_US = 4e6;
constexpr uint64_t AUTO_RECHECK_US = 9'000'000;
constexpr double FAST_MIN_RATE_BPS = 64 * 1024;

// Microseconds one message of packetSize bytes takes at bps bytes per second; NaN when bps gives
// no finite time. The rate is known only to float precision (0.1 K/s is stored as 0.100000001),
// so the quotient is rounded to that precision: 0.1 K/s at 4096 bytes is 40 s, not 39.9999994.
double MessageTimeUs(double bps, int packetSize) {
    double us = 1e6 / (bps / packetSize);
    if (!std::isfinite(us)) return std::numeric_limits<double>::quiet_NaN();
    if (std::fabs(us) < 1e30) us = static_cast<float>(us);
    return us;
}

}  // namespace

double LimitIntervalUs(float limitKps, int packetSize) {
    const double us = MessageTimeUs(static_cast<double>(limitKps) * 1024.0, packetSize);
    return us >= 0.0 && us < LONGEST_US ? us : LONGEST_US;
}

float UsableRateKps(float reportedKps) {
    return std::isfinite(reportedKps) && reportedKps > 0.0f ? reportedKps : 0.0f;
}

double AutoIntervalUs(double rateBps, int packetSize) {
    const double us = MessageTimeUs(rateBps, packetSize);
    return us >= 0.0 && us < AUTO_MAX_US ? us : AUTO_MAX_US;
}

double FastIntervalUs(double rateBps, int chunkBytes) {
    const double rate =
        std::isfinite(rateBps) && rateBps > FAST_MIN_RATE_BPS ? rateBps : FAST_MIN_RATE_BPS;
    return chunkBytes * 1e6 / rate;
}

void CPacer::Start(int rateMode, float limitKps, int packetSize, int fastChunk, uint64_t nowUs) {
    m_nRateMode = rateMode;
    m_nPacketSize = packetSize;
    m_nFastChunk = fastChunk;
    m_fLimitUs = LimitIntervalUs(limitKps, packetSize);
    m_fBaseUs = static_cast<double>(nowUs);
    m_fIntervalUs = rateMode == RATE_LIMIT ? m_fLimitUs : 0.0;
    m_nCount = 0;
    m_nLastCheckUs = nowUs;
}

double CPacer::IntervalUs(double rateBps, uint64_t nowUs) {
    switch (m_nRateMode) {
        case RATE_LIMIT:
            return m_fLimitUs;
        case RATE_AUTO:
            if (m_nFastChunk > 0) return FastIntervalUs(rateBps, m_nFastChunk);
            if (nowUs - m_nLastCheckUs < AUTO_RECHECK_US) return m_fIntervalUs;
            m_nLastCheckUs = nowUs;
            return AutoIntervalUs(rateBps, m_nPacketSize);
        default:
            return 0.0;
    }
}

void CPacer::Sent(double rateBps, uint64_t nowUs) {
    const auto now = static_cast<double>(nowUs);
    const bool fast = m_nRateMode == RATE_AUTO && m_nFastChunk > 0;
    const auto lag = static_cast<double>(fast ? FAST_MAX_LAG_US : MAX_LAG_US);
    if (const double interval = IntervalUs(rateBps, nowUs); interval != m_fIntervalUs) {
        // The new run starts at the message just sent: at its due time, unless it was not
        // paced at all or left too late to hold to it.
        const double due = NextDueUs();
        m_fBaseUs = m_fIntervalUs == 0.0 || due + lag < now ? now : due;
        m_nCount = 0;
        m_fIntervalUs = interval;
    }
    ++m_nCount;
    if (NextDueUs() + lag < now) {
        m_fBaseUs = now;
        m_nCount = 1;
    }
}

void CPacer::Hold(uint64_t nowUs) {
    if (NextDueUs() >= static_cast<double>(nowUs)) return;
    m_fBaseUs = static_cast<double>(nowUs);
    m_nCount = 0;
}

uint64_t CPacer::PauseUs(uint64_t nowUs) const {
    const double wait = NextDueUs() - static_cast<double>(nowUs);
    if (!(wait > static_cast<double>(SLEEP_GRANULARITY_US))) return 0;
    return static_cast<uint64_t>(std::ceil(wait));
}

bool CPacer::SameSettings(int rateMode, float limitKps, int packetSize, int fastChunk) const {
    if (rateMode != m_nRateMode || packetSize != m_nPacketSize || fastChunk != m_nFastChunk)
        return false;
    return rateMode != RATE_LIMIT || LimitIntervalUs(limitKps, packetSize) == m_fLimitUs;
}

}  // namespace kv
