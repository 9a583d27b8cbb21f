#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "transfer/Pacing.h"
#include "transfer/SendJob.h"

namespace {

constexpr uint32_t LONGEST = std::numeric_limits<uint32_t>::max();

struct DelayCase {
    float fKps;
    int nPacketSize;
    uint32_t dwLimitMs;
    uint32_t dwAutoMs;
};

class DelayTable : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayTable, MatchesTheRate) {
    const DelayCase& c = GetParam();
    EXPECT_EQ(kv::LimitDelayMs(c.fKps, c.nPacketSize), c.dwLimitMs);
    EXPECT_EQ(kv::AutoDelayMs(c.fKps, c.nPacketSize), c.dwAutoMs);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, DelayTable,
    ::testing::Values(DelayCase{8.0f, 1024, 125, 111},  // the defaults
                      DelayCase{0.1f, 4096, 40000, 3636}, DelayCase{0.1f, 256, 2500, 227},
                      DelayCase{50.0f, 1024, 20, 19}, DelayCase{0.0f, 1024, LONGEST, 1000},
                      DelayCase{0.0f, 4096, LONGEST, 4000},  // auto: exactly the cap
                      DelayCase{0.0f, 8192, LONGEST, 4000},  // auto: above the cap
                      DelayCase{1e8f, 4096, 0, 0},
                      // auto: a rate that is no usable number counts as 0 K/s
                      DelayCase{-5.0f, 1024, LONGEST, 1000}, DelayCase{-1.0f, 1024, LONGEST, 1000},
                      DelayCase{std::nanf(""), 1024, LONGEST, 1000},
                      DelayCase{std::numeric_limits<float>::infinity(), 1024, 0, 1000},
                      DelayCase{1e-30f, 4096, LONGEST, 4000}));

TEST(UsableRateTest, OnlyAFiniteNonNegativeRateIsKept) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> cases[] = {
        {42.5f, 42.5f}, {0.0f, 0.0f}, {3.0e38f, 3.0e38f}, {-0.0f, 0.0f},         {-1.0e30f, 0.0f},
        {-1.0f, 0.0f},  {inf, 0.0f},  {-inf, 0.0f},       {std::nanf(""), 0.0f},
    };
    for (auto [reported, usable] : cases) {
        SCOPED_TRACE(reported);
        const float got = kv::UsableRateKps(reported);
        EXPECT_EQ(got, usable);
        EXPECT_FALSE(std::signbit(got));
    }
}

TEST(PacerTest, FullNeverPauses) {
    kv::CPacer pacer;
    pacer.Start(RATE_FULL, 0.1f, 4096, 0);
    EXPECT_EQ(pacer.NextDelayMs(0.0f, 0), 0u);
    EXPECT_EQ(pacer.NextDelayMs(0.0f, 20000), 0u);
}

TEST(PacerTest, LimitIsFixedForTheCycle) {
    kv::CPacer pacer;
    pacer.Start(RATE_LIMIT, 8.0f, 1024, 0);
    EXPECT_EQ(pacer.NextDelayMs(0.0f, 0), 125u);
    EXPECT_EQ(pacer.NextDelayMs(500.0f, 50000), 125u);
    pacer.Start(RATE_LIMIT, 16.0f, 1024, 50000);
    EXPECT_EQ(pacer.NextDelayMs(0.0f, 50000), 62u);
}

struct AutoStep {
    uint32_t dwNow;
    float fPeerKps;
    uint32_t dwDelay;
};

// Runs of readings from a cycle started at `start`; the rate is looked at again only once at
// least 9000 ms have passed since the last look, also across the clock's wrap.
void RunAuto(uint32_t start, std::initializer_list<AutoStep> steps) {
    kv::CPacer pacer;
    pacer.Start(RATE_AUTO, 8.0f, 1024, start);
    for (const AutoStep& s : steps) {
        EXPECT_EQ(pacer.NextDelayMs(s.fPeerKps, s.dwNow), s.dwDelay) << "at " << s.dwNow;
    }
}

TEST(PacerTest, AutoStartsEveryCycleAtFullSpeed) {
    RunAuto(1000, {{1000, 0.0f, 0},
                   {9999, 0.0f, 0},
                   {10000, 50.0f, 19},
                   {18999, 0.0f, 19},
                   {19000, 0.0f, 1000},
                   {27999, 50.0f, 1000}});
}

TEST(PacerTest, AutoMeasuresAcrossTheClockWrap) {
    RunAuto(0xFFFFF000u,
            {{0xFFFFFFFFu, 0.0f, 0}, {0x00001327u, 0.0f, 0}, {0x00001328u, 0.0f, 1000}});
}

TEST(PacerTest, AutoRestartsAtFullSpeed) {
    kv::CPacer pacer;
    pacer.Start(RATE_AUTO, 8.0f, 1024, 0);
    EXPECT_EQ(pacer.NextDelayMs(0.0f, 9000), 1000u);
    pacer.Start(RATE_AUTO, 8.0f, 1024, 9500);
    EXPECT_EQ(pacer.NextDelayMs(0.0f, 9500), 0u);
}

}  // namespace
