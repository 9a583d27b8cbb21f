#pragma once
#include <cstdint>
#include <optional>

#include "protocol/FastMessages.h"

namespace kv {

// What one report of the receiver tells the sender's rate control. Byte counts are of chunk
// data, cumulative over the session.
struct RateSample {
    uint64_t nNowUs = 0;            // when the report came, on the sender's clock
    uint64_t nDeliveredBytes = 0;   // taken by the receiver
    uint64_t nLostBytes = 0;        // given up by the receiver as lost
    uint64_t nInflightBytes = 0;    // sent, neither delivered nor lost
    uint32_t nChunkBytes = 0;       // what each datagram carries
    uint32_t nRttUs = 0;            // 0 when the report carries no round trip
    uint32_t nReceiverStampUs = 0;  // the receiver's wrapping clock as the report left
    bool bReceiverDropped = false;  // its own socket dropped data since the last report
    float fReceiverRateKps = 0.0f;  // a base receiver's own figure of what it takes
};

// Sent but neither delivered nor lost: what the path and its queues hold.
constexpr uint64_t InflightBytes(uint64_t sentBytes, uint64_t settledBytes) {
    return sentBytes > settledBytes ? sentBytes - settledBytes : 0;
}

// Turns the fast lane's reports into samples. The receiver's socket counts its drops from its
// own start, so the first report of a session sets where this session begins.
class RateSampler {
  public:
    // sentBytes: chunk bytes sent so far; chunkBytes: the chunk each datagram carries, which a
    // lost datagram counts for.
    RateSample Take(const Feedback& report, uint64_t nowUs, uint64_t sentBytes,
                    uint64_t chunkBytes);

  private:
    std::optional<uint32_t> m_nSocketDrops;
};

// A base receiver's rate report as a sample.
RateSample ReportedRateSample(float reportedKps);

}  // namespace kv
