/*
 * Turns a receiver's report into the sample a rate controller learns from; the sampler keeps the
 * socket drop count between reports to notice new drops.
 */
#include "transfer/RateSample.h"

#include <algorithm>

#include "transfer/Pacing.h"

namespace kv {
namespace {

constexpr uint32_t MAX_RTT_SAMPLE_US = 10'000'000;

}  // namespace

RateSample RateSampler::Take(const Feedback& report, uint64_t nowUs, uint64_t sentBytes,
                             uint64_t chunkBytes) {
    RateSample rs;
    rs.nNowUs = nowUs;
    rs.nDeliveredBytes = report.nWireBytes;
    rs.nChunkBytes = static_cast<uint32_t>(chunkBytes);
    rs.nLostBytes = uint64_t{report.nLost} * chunkBytes;
    rs.nInflightBytes = InflightBytes(sentBytes, rs.nDeliveredBytes + rs.nLostBytes);
    if (report.nDatagrams > 0) {
        // Unsigned, so a wrapped clock does no harm: now 100, stamp 4294967196 and delay 50 give
        // 150.
        const uint32_t sample =
            static_cast<uint32_t>(nowUs) - report.nEchoStampUs - report.nEchoDelayUs;
        // A delay beyond the elapsed time wraps to a huge value and is left out; 0 means no
        // sample, hence at least 1.
        if (sample < MAX_RTT_SAMPLE_US) rs.nRttUs = std::max<uint32_t>(sample, 1);
    }
    rs.nReceiverStampUs = report.nReportStampUs;
    const uint32_t drops = report.nSocketDrops;
    if (!m_nSocketDrops) m_nSocketDrops = drops;
    // The first report only sets the baseline; the signed difference ignores a lower, older count.
    if (static_cast<int32_t>(drops - *m_nSocketDrops) > 0) {
        m_nSocketDrops = drops;
        rs.bReceiverDropped = true;
    }
    return rs;
}

RateSample ReportedRateSample(float reportedKps) {
    RateSample rs;
    rs.fReceiverRateKps = UsableRateKps(reportedKps);
    return rs;
}

}  // namespace kv
