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
        {"timeouts double up to the ceiling, a resent ack keeps it, a sample ends it",
         {{Step::Ack, 100 * MS, 100 * MS, 50 * MS, 325 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, 650 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, 1300 * MS},
          {Step::Timeout, 0, 100 * MS, 50 * MS, MAX},
          {Step::Timeout, 0, 100 * MS, 50 * MS, MAX},
          {Step::Resent, 100 * MS, 100 * MS, 50 * MS, MAX},
          {Step::Ack, 100 * MS, 100 * MS, 37'500, 275 * MS}}},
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

TEST(RttEstimator, GranularityBoundsTheVariationOfASteadyRoundTrip) {
    RttEstimator rtt;
    for (int i = 0; i < 40; ++i) rtt.OnAck(100 * MS, false);
    EXPECT_LT(4 * rtt.RttVarUs(), RttEstimator::GRANULARITY_US);
    EXPECT_EQ(rtt.RtoUs(),
              100 * MS + RttEstimator::GRANULARITY_US + RttEstimator::MAX_ACK_DELAY_US);
}

}  // namespace
}  // namespace kv
