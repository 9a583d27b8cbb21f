#pragma once
#include <cstdint>

namespace kv {

// Pause after each message in RATE_LIMIT: the time one whole message takes at limitKps K/s.
// A limit of 0, below 0 or not a number gives the longest pause there is.
uint32_t LimitDelayMs(float limitKps, int packetSize);

// A reported rate as the display and the pacing take it: anything that is not a finite,
// non-negative number (or is -0) counts as 0 K/s.
float UsableRateKps(float reportedKps);

// Pause after each message in RATE_AUTO, following the receiver's reported rate; at most 4000.
uint32_t AutoDelayMs(float peerRateKps, int packetSize);

// The pacing of one cycle of the sender thread, fed with the wrapping millisecond clock.
class CPacer {
  public:
    // At the start of every cycle.
    void Start(int rateMode, float limitKps, int packetSize, uint32_t now);
    // The pause to take after the message just sent.
    uint32_t NextDelayMs(float peerRateKps, uint32_t now);
    // Whether a cycle started with these settings would pace as this one does.
    bool SameSettings(int rateMode, float limitKps, int packetSize) const;

  private:
    int m_nRateMode = 0;
    int m_nPacketSize = 0;
    uint32_t m_dwDelay = 0;
    uint32_t m_dwLastCheck = 0;
};

}  // namespace kv
