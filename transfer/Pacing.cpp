#include "transfer/Pacing.h"

#include <cmath>
#include <limits>

#include "platform/Clock.h"
#include "transfer/SendJob.h"

namespace kv {
namespace {

constexpr uint32_t AUTO_MAX_DELAY_MS = 4000;
constexpr uint32_t AUTO_RECHECK_MS = 9000;

// Milliseconds one message of packetSize bytes takes at kps K/s, truncated; NaN when kps gives
// no finite time. The rate is known only to float precision (0.1 is stored as 0.100000001),
// so the quotient is rounded to that precision first: 0.1 K/s at 4096 bytes is 40000 ms, not
// 39999.
double MessageTimeMs(double kps, int packetSize) {
    double ms = 1000.0 / (kps * 1024.0 / packetSize);
    if (!std::isfinite(ms)) return std::numeric_limits<double>::quiet_NaN();
    if (std::fabs(ms) < 1e9) ms = static_cast<float>(ms);
    return std::trunc(ms);
}

}  // namespace

uint32_t LimitDelayMs(float limitKps, int packetSize) {
    constexpr double longest = std::numeric_limits<uint32_t>::max();
    double ms = MessageTimeMs(limitKps, packetSize);
    if (!(ms >= 0.0) || ms > longest) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

float UsableRateKps(float reportedKps) {
    return std::isfinite(reportedKps) && reportedKps > 0.0f ? reportedKps : 0.0f;
}

uint32_t AutoDelayMs(float peerRateKps, int packetSize) {
    double ms = MessageTimeMs(static_cast<double>(UsableRateKps(peerRateKps)) + 1.0, packetSize);
    if (!(ms >= 0.0) || ms > AUTO_MAX_DELAY_MS) return AUTO_MAX_DELAY_MS;
    return static_cast<uint32_t>(ms);
}

void CPacer::Start(int rateMode, float limitKps, int packetSize, uint32_t now) {
    m_nRateMode = rateMode;
    m_nPacketSize = packetSize;
    m_dwDelay = rateMode == RATE_LIMIT ? LimitDelayMs(limitKps, packetSize) : 0;
    m_dwLastCheck = now;
}

uint32_t CPacer::NextDelayMs(float peerRateKps, uint32_t now) {
    if (m_nRateMode == RATE_AUTO && MsSince(m_dwLastCheck, now) >= AUTO_RECHECK_MS) {
        m_dwDelay = AutoDelayMs(peerRateKps, m_nPacketSize);
        m_dwLastCheck = now;
    }
    return m_dwDelay;
}

bool CPacer::SameSettings(int rateMode, float limitKps, int packetSize) const {
    if (rateMode != m_nRateMode || packetSize != m_nPacketSize) return false;
    return rateMode != RATE_LIMIT || LimitDelayMs(limitKps, packetSize) == m_dwDelay;
}

}  // namespace kv
