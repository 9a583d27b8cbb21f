#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "transfer/RateController.h"

namespace kv {

// The fast lane's automatic rate, in the manner of BBR: the bottleneck rate is the highest
// delivery rate the receiver reported over the last few round trips, the path's own round trip
// the lowest seen. The sender paces at a gain of that rate (high while it searches, then a
// cycle that probes a little above and drains a little below) and keeps no more in flight than
// twice what the path holds. Loss alone never lowers the rate: random loss is not congestion,
// and a queue that builds shows as a delivery rate that stops growing. Where so much is lost at
// random that even a probe delivers less than the estimate, what was lost while no queue stood
// (the round trip near its lowest) counts as carried, up to the estimate: it keeps the estimate
// from wearing down, and only delivery ever raises it. A queue that stands for seconds hides the
// path's own round trip: the flow then holds back for a moment to see it again.
class CRateControl final : public kv::RateController {
  public:
    // Each report of the receiver. The delivery rate is measured on the receiver's own clock.
    void OnSample(const kv::RateSample& rs) override;
    double PacingRate() const override;
    uint64_t InflightCap() const override;
    double BottleneckRate() const { return m_fBtlBw; }
    uint32_t MinRttUs() const { return m_nMinRttUs; }
    bool Searching() const { return m_phase == Phase::Startup; }
    // What the path holds: the bottleneck rate over its round trip (a guess before the first
    // sample).
    double Bdp() const;

    static constexpr double INITIAL_RATE = 2e6;  // bytes per second before the first sample

  private:
    enum class Phase { Startup, Drain, ProbeBw, ProbeRtt };
    struct Report {
        uint64_t nTimeUs;  // on the receiver's clock, unwrapped
        uint64_t nDelivered;
        uint64_t nCarried;  // delivered, and lost while no queue stood
    };

    // The receiver's own socket dropped data: the sender outran the receiver, which is then the
    // bottleneck. The search ends there, a probe above the estimate gives way to the drain, and
    // what that report gives up as lost is not taken for random loss.
    void OnReceiverDrops();
    void ProbeRtt(uint64_t nowUs, uint64_t inflightBytes);
    uint64_t ProbeRttCap() const;
    uint64_t RoundUs() const;
    void NewRound(uint64_t nowUs, bool drained);
    void StartCycle();
    void AdvanceCycle();

    static constexpr size_t HISTORY = 64;
    std::array<Report, HISTORY> m_reports{};
    size_t m_nReports = 0;  // how many of m_reports are filled, up to HISTORY
    size_t m_nNewest = 0;
    uint64_t m_nReceiverUs = 0;  // the receiver's clock, unwrapped from its 32-bit stamps
    uint32_t m_nLastStampUs = 0;

    static constexpr size_t BW_ROUNDS = 10;
    std::array<double, BW_ROUNDS> m_roundMax{};  // highest delivery rate of each recent round
    size_t m_nRound = 0;
    uint64_t m_nRoundStartUs = 0;

    bool m_bQueued = false;       // the last round-trip sample stood well above the lowest
    uint64_t m_nLostSeen = 0;     // the receiver's loss count at the last report
    uint64_t m_nLossCarried = 0;  // of it, what was lost while no queue stood

    double m_fBtlBw = 0;
    uint32_t m_nMinRttUs = 0;
    uint64_t m_nMinRttAtUs = 0;
    Phase m_phase = Phase::Startup;
    uint64_t m_nChunkBytes = 0;
    bool m_bSearchDone = false;  // in ProbeRtt: where it goes back to
    uint32_t m_nProbeMinRttUs = 0;
    uint64_t m_nProbeRttEndUs = 0;  // 0 until few enough are in flight
    double m_fFullBw = 0;           // the rate that the search last grew past by a quarter
    int m_nFlatRounds = 0;
    size_t m_nCycle = 0;
    int m_nDrainRounds = 0;  // rounds the cycle's drain has lasted
};

}  // namespace kv
