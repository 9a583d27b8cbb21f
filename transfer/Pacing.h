#pragma once
#include <cstdint>

namespace kv {

// The time one whole message of packetSize bytes takes at limitKps K/s in RATE_LIMIT, in
// microseconds. A limit of 0, below 0 or not a number gives the longest pause there is.
double LimitIntervalUs(float limitKps, int packetSize);

// A reported rate as the display and the pacing take it: anything that is not a finite,
// non-negative number (or is -0) counts as 0 K/s.
float UsableRateKps(float reportedKps);

// The interval of RATE_AUTO with a base peer: whole messages at the rate its controller gives,
// in bytes per second; at most 4 s.
double AutoIntervalUs(double rateBps, int packetSize);

// The interval of RATE_AUTO in the fast lane: chunkBytes at the rate control's bytes per second,
// never slower than a floor that a rate of 0, or no number, falls back to.
double FastIntervalUs(double rateBps, int chunkBytes);

// When the messages of one cycle of the sender thread are due, on the microsecond clock: message
// n at start + n x the interval. A message due within the sleep granularity goes at once, so an
// interval finer than a sleep is kept by small batches; a thread that fell behind by more than
// MAX_LAG_US takes up the schedule from where it is instead of bursting to catch up. The fast
// lane's auto catches up on up to FAST_MAX_LAG_US of a late wake-up: a busy machine puts the
// thread off the processor for milliseconds, and the rate control, which measures what arrives,
// would take what the thread failed to send meanwhile for a slower path, round after round.
class CPacer {
  public:
    static constexpr uint64_t SLEEP_GRANULARITY_US = 100;
    static constexpr uint64_t MAX_LAG_US = 1000;
    static constexpr uint64_t FAST_MAX_LAG_US = 20000;

    // At the start of every cycle. fastChunk > 0: the fast lane, whose RATE_AUTO paces that
    // many chunk bytes per message at the rate control's rate.
    void Start(int rateMode, float limitKps, int packetSize, int fastChunk, uint64_t nowUs);
    // After each message: works out when the next is due. rateBps: the rate controller's.
    void Sent(double rateBps, uint64_t nowUs);
    // The sender held back on purpose until now (a full in-flight cap, reports overdue): what
    // fell due meanwhile is not caught up.
    void Hold(uint64_t nowUs);
    // How long to sleep before the next message; 0 when it may leave now.
    uint64_t PauseUs(uint64_t nowUs) const;
    double NextDueUs() const { return m_fBaseUs + static_cast<double>(m_nCount) * m_fIntervalUs; }
    // Whether a cycle started with these settings would pace as this one does.
    bool SameSettings(int rateMode, float limitKps, int packetSize, int fastChunk) const;

  private:
    double IntervalUs(double rateBps, uint64_t nowUs);

    int m_nRateMode = 0;
    int m_nPacketSize = 0;
    int m_nFastChunk = 0;
    double m_fLimitUs = 0;
    // The schedule: message n of the current run is due at m_fBaseUs + n x m_fIntervalUs. A new
    // interval starts a new run at the message just sent.
    double m_fBaseUs = 0;
    double m_fIntervalUs = 0;
    uint64_t m_nCount = 0;
    uint64_t m_nLastCheckUs = 0;  // RATE_AUTO with a base peer: when the rate was last looked at
};

}  // namespace kv
