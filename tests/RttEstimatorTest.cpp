#include <gtest/gtest.h>

#include <vector>

#include "protocol/RttEstimator.h"

namespace kv {
namespace {

constexpr int64_t MS = 1000;

// One event and what the estimator holds after it.
struct Step {
    enum Kind { Ack, Resent, Timeout } kind;
    int64_t rttUs;  // Ack and Resent
    int64_t srttUs;
    int64_t rttVarUs;
    int64_t rtoUs;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

TEST(RttEstimator, FollowsTheSmoothedRttItsVariationAndTheBackoff) {
    const int64_t MIN = RttEstimator::MIN_RTO_US;
    const int64_t MAX = RttEstimator::MAX_RTO_US;
    const Case cases[] = {
        {"first sample, then the weighted updates",
         {{Step::Ack, 100 * MS, 100 * MS, 50 * MS, 325 * MS},
          // rto = srtt + 4 rttvar + 25 ms of the peer's acknowledgement delay
          // rttvar = 3/4 50 + 1/4 |100 - 200| = 62.5; srtt = 7/8 100 + 1/8 200 = 112.5
          {Step::Ack, 200 * MS, 112'500, 62'500, 387'500},
          {Step::Ack, 112'500, 112'500, 46'875, 325'000}}},
        {"loopback round trips stop at the floor",
         {{Step::Ack, 80, 80, 40, MIN}, {Step::Ack, 120, 85, 40, MIN}}},
        {"a steady round trip narrows the variation",
         {{Step::Ack, 400 * MS, 400 * MS, 200 * MS, 1225 * MS},
          {Step::Ack, 400 * MS, 400 * MS, 150 * MS, 1025 * MS}}},
        {"long round trips stop at the ceiling",
         {{Step::Ack, 1500 * MS, 1500 * MS, 750 * MS, MAX}}},
        {"Karn: a resent message gives no sample, before or after the first",
         {{Step::Resent, 5 * MS, 0, 0, RttEstimator::INITIAL_RTO_US},
          {Step::Ack, 100 * MS, 100 * MS, 50 * MS, 325 * MS},
          {Step::Resent, 1900 * MS, 100 * MS, 50 * MS, 325 * MS}}},
        {"a negative time is no sample", {{Step::Ack, -1, 0, 0, RttEstimator::INITIAL_RTO_US}}},
        {"timeouts double up to the ceiling, a sample ends it",
         {{Step::Ack, 100 * MS, 100 * MS, 50 * MS, 325 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, 650 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, 1300 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, MAX},
          {Step::Timeout, 0, 100 * MS, 50 * MS, MAX},
          {Step::Ack, 100 * MS, 100 * MS, 37'500, 275 * MS}}},
        // The acknowledgement of a copy answers it at least this long after it left: the round
        // trip may have grown past the timeout, and only as much backoff as covers that stays.
        {"a resent message's acknowledgement ends as much backoff as its time allows",
         {{Step::Ack, 100 * MS, 100 * MS, 50 * MS, 325 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, 650 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, 1300 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, MAX},
          {Step::Resent, 1400 * MS, 100 * MS, 50 * MS, MAX},
          {Step::Resent, 700 * MS, 100 * MS, 50 * MS, 1300 * MS},
          {Step::Resent, 650 * MS, 100 * MS, 50 * MS, 1300 * MS},
          {Step::Resent, 600 * MS, 100 * MS, 50 * MS, 650 * MS},
          {Step::Resent, 100 * MS, 100 * MS, 50 * MS, 325 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, 650 * MS}}},
        {"a resent message's acknowledgement never adds backoff",
         {{Step::Ack, 100 * MS, 100 * MS, 50 * MS, 325 * MS},
          {Step::Resent, 1900 * MS, 100 * MS, 50 * MS, 325 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, 650 * MS},
          {Step::Resent, 1900 * MS, 100 * MS, 50 * MS, 650 * MS}}},
        {"backoff before the first sample",
         {{Step::Timeout, 0, 0, 0, 2 * RttEstimator::INITIAL_RTO_US},
          {Step::Timeout, 0, 0, 0, MAX}}},
        {"backoff from the floor",
         {{Step::Ack, 1 * MS, 1 * MS, 500, MIN},
          {Step::Timeout, 0, 1 * MS, 500, 2 * MIN},
          {Step::Timeout, 0, 1 * MS, 500, 4 * MIN}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RttEstimator rtt;
        EXPECT_FALSE(rtt.HasSample());
        EXPECT_EQ(rtt.RtoUs(), RttEstimator::INITIAL_RTO_US);
        int n = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(n++);
            if (s.kind == Step::Timeout) {
                rtt.OnTimeout();
            } else {
                rtt.OnAck(s.rttUs, s.kind == Step::Resent);
            }
            EXPECT_EQ(rtt.SrttUs(), s.srttUs);
            EXPECT_EQ(rtt.RttVarUs(), s.rttVarUs);
            EXPECT_EQ(rtt.RtoUs(), s.rtoUs);
            EXPECT_EQ(rtt.HasSample(), s.srttUs != 0);
        }
    }
}

// A message overtaken by an acknowledged one is lost a little over a round trip after it left:
// the larger of the smoothed and the last sample, so that a round trip that just grew is not
// taken for loss; never below the timers' resolution; the timeout while nothing was measured.
TEST(RttEstimator, LossDelayIsALittleOverTheRoundTrip) {
    RttEstimator rtt;
    EXPECT_EQ(rtt.LossDelayUs(), RttEstimator::INITIAL_RTO_US);
    rtt.OnAck(80 * MS, false);
    EXPECT_EQ(rtt.LossDelayUs(), 90 * MS);
    rtt.OnAck(160 * MS, false);  // srtt 90
    EXPECT_EQ(rtt.LossDelayUs(), 180 * MS);
    rtt.OnAck(10 * MS, false);  // srtt 80
    EXPECT_EQ(rtt.LossDelayUs(), 90 * MS);
    rtt.OnTimeout();
    EXPECT_EQ(rtt.LossDelayUs(), 90 * MS) << "the backoff is the timeout's, not the loss delay's";

    RttEstimator loopback;
    loopback.OnAck(100, false);
    EXPECT_EQ(loopback.LossDelayUs(), RttEstimator::GRANULARITY_US);
}

TEST(RttEstimator, GranularityBoundsTheVariationOfASteadyRoundTrip) {
    RttEstimator rtt;
    for (int i = 0; i < 40; ++i) rtt.OnAck(100 * MS, false);
    EXPECT_LT(4 * rtt.RttVarUs(), RttEstimator::GRANULARITY_US);
    EXPECT_EQ(rtt.RtoUs(),
              100 * MS + RttEstimator::GRANULARITY_US + RttEstimator::MAX_ACK_DELAY_US);
}

}  // namespace
}  // namespace kv
