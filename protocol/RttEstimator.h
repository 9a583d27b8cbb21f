#pragma once
#include <cstdint>

// The round trip of the control channel and the resend timeout drawn from it, in the manner of
// TCP's retransmission timer: smoothed RTT and its variation from each acknowledged message,
// RTO = srtt + max(granularity, 4 rttvar) + the peer's acknowledgement delay, within
// [MIN_RTO_US, MAX_RTO_US], doubled per timeout.
// Times are microseconds measured by the caller; nothing here reads a clock.
//
// The floor of 50 ms: the peer acknowledges from its event loop, which a batch of data or a
// scratch append can hold for tens of milliseconds; below that a loopback round trip would give
// a timeout of a fraction of a millisecond and resend whatever waited in the peer's queue.
// The ceiling is the base channel's own tick, 2 s.
namespace kv {

class RttEstimator {
  public:
    static constexpr int64_t GRANULARITY_US = 1'000;  // the resolution of the event loop's timers
    // How long the peer's event loop may hold an acknowledgement behind a batch of data.
    static constexpr int64_t MAX_ACK_DELAY_US = 25'000;
    static constexpr int64_t MIN_RTO_US = 50'000;
    static constexpr int64_t MAX_RTO_US = 2'000'000;
    static constexpr int64_t INITIAL_RTO_US = 1'000'000;  // before the first sample

    // One acknowledged message: rttUs from its last send to its acknowledgement. A message that
    // was sent more than once gives no sample (the acknowledgement may answer any copy), but its
    // round trip was at least rttUs: the backoff falls as far as that allows, so that one message
    // lost a few times in a row does not hold up the next behind its doubled timeout. A negative
    // time is ignored. A sample taken ends the backoff.
    void OnAck(int64_t rttUs, bool wasResent);
    // The timeout expired and the message is resent: the timeout doubles, up to MAX_RTO_US.
    void OnTimeout();

    int64_t RtoUs() const;
    // How long after a message left it counts as lost once one sent after it was acknowledged:
    // a little over the round trip, so that reordering on the path is not taken for loss. The
    // timeout before the first sample.
    int64_t LossDelayUs() const;
    bool HasSample() const { return m_bHaveSample; }
    int64_t SrttUs() const { return m_nSrttUs; }      // 0 before the first sample
    int64_t RttVarUs() const { return m_nRttVarUs; }  // 0 before the first sample

  private:
    bool m_bHaveSample = false;
    int64_t m_nSrttUs = 0;
    int64_t m_nRttVarUs = 0;
    int64_t m_nLatestUs = 0;                // the last sample
    int64_t m_nBaseRtoUs = INITIAL_RTO_US;  // within the bounds, before backoff
    int m_nBackoff = 0;                     // timeouts since the last sample taken
};

}  // namespace kv
