#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "transfer/Pacing.h"
#include "transfer/RateController.h"
#include "transfer/SendJob.h"

namespace {

constexpr double LONGEST_US = 4294967295e3;
constexpr uint64_t S = 1'000'000;  // microseconds in a second

struct IntervalCase {
    float fKps;
    int nPacketSize;
    double fLimitUs;
    double fAutoUs;
};

class IntervalTable : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalTable, MatchesTheRate) {
    const IntervalCase& c = GetParam();
    EXPECT_NEAR(kv::LimitIntervalUs(c.fKps, c.nPacketSize), c.fLimitUs, c.fLimitUs * 1e-6);
    kv::AutoRate rate;
    rate.OnSample(kv::ReportedRateSample(c.fKps));
    EXPECT_NEAR(kv::AutoIntervalUs(rate.PacingRate(), c.nPacketSize), c.fAutoUs, c.fAutoUs * 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, IntervalTable,
    ::testing::Values(
        IntervalCase{8.0f, 1024, 125000, 1e6 / 9},  // the defaults
        IntervalCase{0.1f, 4096, 40e6, 4e6 / 1.1}, IntervalCase{0.1f, 256, 2.5e6, 1e6 / 4.4},
        IntervalCase{50.0f, 1024, 20000, 1e6 / 51},
        // far above 1000 K/s, where whole milliseconds gave no pause at all
        IntervalCase{5000.0f, 1024, 200, 1e6 / 5001},
        IntervalCase{100000.0f, 1024, 10, 1e6 / 100001}, IntervalCase{0.0f, 1024, LONGEST_US, 1e6},
        IntervalCase{0.0f, 4096, LONGEST_US, 4e6},  // auto: exactly the cap
        IntervalCase{0.0f, 8192, LONGEST_US, 4e6},  // auto: above the cap
        IntervalCase{1e8f, 4096, 0.04, 0.04 / 1.00000001},
        // auto: a rate that is no usable number counts as 0 K/s
        IntervalCase{-5.0f, 1024, LONGEST_US, 1e6}, IntervalCase{-1.0f, 1024, LONGEST_US, 1e6},
        IntervalCase{std::nanf(""), 1024, LONGEST_US, 1e6},
        IntervalCase{std::numeric_limits<float>::infinity(), 1024, 0, 1e6},
        IntervalCase{1e-30f, 4096, LONGEST_US, 4e6}));

// The examples of the millisecond pacing still come out exactly.
TEST(IntervalTest, ExamplesAreWholeMilliseconds) {
    EXPECT_EQ(kv::LimitIntervalUs(8.0f, 1024), 125000.0);
    EXPECT_EQ(kv::LimitIntervalUs(0.1f, 4096), 40000000.0);
}

TEST(IntervalTest, FastLaneFollowsTheRateAboveAFloor) {
    EXPECT_DOUBLE_EQ(kv::FastIntervalUs(1e8, 65482), 654.82);
    EXPECT_DOUBLE_EQ(kv::FastIntervalUs(2e6 * 2.885, 999), 999e6 / 5.77e6);
    const double floor = kv::FastIntervalUs(0.0, 1000);
    EXPECT_GT(floor, 0.0);
    EXPECT_LT(floor, 1e6);  // a sane floor: faster than a message a second
    EXPECT_EQ(kv::FastIntervalUs(-1.0, 1000), floor);
    EXPECT_EQ(kv::FastIntervalUs(std::nan(""), 1000), floor);
    EXPECT_EQ(kv::FastIntervalUs(std::numeric_limits<double>::infinity(), 1000), floor);
}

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

// A sender thread against a stepped clock: it sends while the pacer says go, each message
// costing costUs, and otherwise sleeps for the pause plus oversleepUs. Returns the messages sent
// in [start, start + durationUs).
uint64_t CountSent(kv::CPacer& pacer, uint64_t startUs, uint64_t durationUs, uint64_t oversleepUs,
                   uint64_t costUs = 0, double rateBps = 0) {
    uint64_t now = startUs;
    uint64_t sent = 0;
    while (now < startUs + durationUs) {
        if (const uint64_t pause = pacer.PauseUs(now); pause > 0) {
            now += pause + oversleepUs;
            continue;
        }
        ++sent;
        now += costUs;
        pacer.Sent(rateBps, now);
    }
    return sent;
}

struct RateCase {
    float fKps;
    int nPacketSize;
    uint64_t nOversleepUs;  // how late every sleep ends
    uint64_t nDurationUs;
};

class LimitRateTable : public ::testing::TestWithParam<RateCase> {};

// Message n is due at start + n x the exact interval: however late each sleep ends, and however
// far below a sleep the interval is, the count of messages keeps to the limit.
TEST_P(LimitRateTable, HoldsTheLimit) {
    const RateCase& c = GetParam();
    kv::CPacer pacer;
    pacer.Start(RATE_LIMIT, c.fKps, c.nPacketSize, 0, 5 * S);
    const double expected =
        std::ceil(static_cast<double>(c.nDurationUs) / kv::LimitIntervalUs(c.fKps, c.nPacketSize));
    const auto sent = static_cast<double>(CountSent(pacer, 5 * S, c.nDurationUs, c.nOversleepUs));
    EXPECT_NEAR(sent, expected, std::max(1.0, expected * 0.005));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitRateTable,
    ::testing::Values(RateCase{0.1f, 4096, 80, 400 * S}, RateCase{0.1f, 256, 80, 100 * S},
                      RateCase{8.0f, 1024, 80, 20 * S}, RateCase{1000.0f, 1024, 80, 2 * S},
                      RateCase{5000.0f, 1024, 80, 2 * S}, RateCase{5000.0f, 256, 0, 2 * S},
                      RateCase{100000.0f, 1024, 80, S}, RateCase{100000.0f, 4096, 500, S},
                      RateCase{1e6f, 65507, 80, S}));

TEST(PacerTest, FullNeverPauses) {
    kv::CPacer pacer;
    pacer.Start(RATE_FULL, 0.1f, 4096, 0, 0);
    EXPECT_EQ(CountSent(pacer, 0, 1000, 0, 1), 1000u);
}

// Intervals finer than a sleep go in small batches: no more leave at once than are due within
// the sleep granularity.
TEST(PacerTest, FineIntervalsLeaveInSmallBatches) {
    kv::CPacer pacer;
    pacer.Start(RATE_LIMIT, 100000.0f, 1024, 0, S);  // 10 us a message
    uint64_t batch = 0;
    while (pacer.PauseUs(S) == 0 && batch < 1000) {
        ++batch;
        pacer.Sent(0.0, S);
    }
    EXPECT_EQ(batch, 1 + static_cast<uint64_t>(kv::CPacer::SLEEP_GRANULARITY_US / 10));
}

// A thread held up for much longer than the lag allowed does not burst to catch up.
TEST(PacerTest, AStallIsNotCaughtUpInABurst) {
    kv::CPacer pacer;
    pacer.Start(RATE_LIMIT, 100000.0f, 1024, 0, S);
    CountSent(pacer, S, 10000, 0);
    uint64_t burst = 0;
    const uint64_t late = S + 10000 + 50000;
    while (pacer.PauseUs(late) == 0 && burst < 10000) {
        ++burst;
        pacer.Sent(0.0, late);
    }
    const double window =
        static_cast<double>(kv::CPacer::MAX_LAG_US + kv::CPacer::SLEEP_GRANULARITY_US);
    EXPECT_LE(static_cast<double>(burst), window / 10 + 2);
    // Afterwards the pace is the limit again.
    EXPECT_NEAR(static_cast<double>(CountSent(pacer, late, S, 80)), 100000.0, 500.0);
}

// A limit far above what the link takes leaves the sender at the link's rate, and no faster.
TEST(PacerTest, ALimitAboveTheLinkSendsAtTheLinksRate) {
    kv::CPacer pacer;
    pacer.Start(RATE_LIMIT, 100000.0f, 1024, 0, 0);
    EXPECT_EQ(CountSent(pacer, 0, S, 80, 20), S / 20);
}

struct AutoStep {
    uint64_t nNowMs;
    float fPeerKps;
    double fPauseUs;  // after the message sent at nNowMs
};

// Messages of a base peer's auto cycle started at startMs: the rate is looked at again only once
// at least 9 s have passed since the last look.
void RunAuto(uint64_t startMs, std::initializer_list<AutoStep> steps) {
    kv::CPacer pacer;
    pacer.Start(RATE_AUTO, 8.0f, 1024, 0, startMs * 1000);
    for (const AutoStep& s : steps) {
        const uint64_t now = s.nNowMs * 1000;
        ASSERT_EQ(pacer.PauseUs(now), 0u) << "at " << s.nNowMs;
        kv::AutoRate rate;
        rate.OnSample(kv::ReportedRateSample(s.fPeerKps));
        pacer.Sent(rate.PacingRate(), now);
        EXPECT_NEAR(static_cast<double>(pacer.PauseUs(now)), s.fPauseUs, 1.0) << "at " << s.nNowMs;
    }
}

TEST(PacerTest, AutoStartsEveryCycleAtFullSpeed) {
    RunAuto(1000, {{1000, 0.0f, 0},
                   {9999, 0.0f, 0},
                   {10000, 50.0f, 1e6 / 51},
                   {18999, 0.0f, 1e6 / 51},
                   {19020, 0.0f, 1e6},
                   {27999, 50.0f, 1e6}});
}

TEST(PacerTest, AutoRestartsAtFullSpeed) {
    kv::CPacer pacer;
    pacer.Start(RATE_AUTO, 8.0f, 1024, 0, 0);
    pacer.Sent(kv::AutoRate{}.PacingRate(), 9 * S);
    EXPECT_EQ(pacer.PauseUs(9 * S), S);
    pacer.Start(RATE_AUTO, 8.0f, 1024, 0, 9 * S + 500000);
    pacer.Sent(kv::AutoRate{}.PacingRate(), 9 * S + 500000);
    EXPECT_EQ(pacer.PauseUs(9 * S + 500000), 0u);
}

// The fast lane's auto catches up at once on a thread that woke up to FAST_MAX_LAG_US late; a
// longer stall, a sender that held back on purpose, and any stall of the base protocol's pacing
// beyond MAX_LAG_US start the schedule again from where it is.
TEST(PacerTest, TheFastLaneCatchesUpOnAShortStall) {
    struct Case {
        int nRateMode;
        int nFastChunk;
        uint64_t nStallUs;
        bool bHeld;          // the sender held back, on a full in-flight cap or overdue reports
        uint64_t nCaughtUp;  // of the messages due 1 ms apart meanwhile, those that leave at once
    };
    constexpr uint64_t fastLag = kv::CPacer::FAST_MAX_LAG_US / 1000;
    constexpr uint64_t lag = kv::CPacer::MAX_LAG_US / 1000;
    const Case cases[] = {
        {RATE_AUTO, 1000, 5'000, false, 5},
        {RATE_AUTO, 1000, kv::CPacer::FAST_MAX_LAG_US, false, fastLag},
        {RATE_AUTO, 1000, kv::CPacer::FAST_MAX_LAG_US + 2'000, false, 0},
        {RATE_AUTO, 1000, 5'000, true, 0},
        {RATE_LIMIT, 0, kv::CPacer::MAX_LAG_US, false, lag},
        {RATE_LIMIT, 0, 5'000, false, 0},
    };
    for (const Case& c : cases) {
        kv::CPacer pacer;
        pacer.Start(c.nRateMode, 1000.0f / 1.024f, 1000, c.nFastChunk, S);  // 1 ms a message
        CountSent(pacer, S, 100'000, 0, 0, 1e6);
        const uint64_t woke = static_cast<uint64_t>(pacer.NextDueUs()) + c.nStallUs;
        if (c.bHeld) pacer.Hold(woke);
        uint64_t burst = 0;
        while (pacer.PauseUs(woke) == 0 && burst < 1000) {
            ++burst;
            pacer.Sent(1e6, woke);
        }
        // The one due when it stalled as well.
        EXPECT_EQ(burst, c.nCaughtUp + 1) << c.nRateMode << " " << c.nStallUs;
    }
}

// The fast lane's auto follows the rate control from the first message, and a new rate takes
// over from the message just sent.
TEST(PacerTest, FastAutoPacesChunkBytesAtTheRate) {
    kv::CPacer pacer;
    pacer.Start(RATE_AUTO, 8.0f, 1024, 1000, S);
    EXPECT_EQ(CountSent(pacer, S, S, 80, 0, 1e6), 1000u);
    pacer.Start(RATE_AUTO, 8.0f, 1024, 1000, 3 * S);
    pacer.Sent(1e6, 3 * S);
    EXPECT_EQ(pacer.PauseUs(3 * S), 1000u);
    pacer.Sent(4e6, 3 * S + 1000);
    EXPECT_EQ(pacer.PauseUs(3 * S + 1000), 250u);
}

struct SettingsCase {
    int nRateMode;
    float fLimitKps;
    int nPacketSize;
    int nFastChunk;
    bool bSame;
};

TEST(PacerTest, SameSettingsComparesWhatSetsThePace) {
    const SettingsCase cases[] = {
        {RATE_LIMIT, 8.0f, 1024, 0, true},    {RATE_LIMIT, 8.5f, 1024, 0, false},
        {RATE_LIMIT, 8.0f, 2048, 0, false},   {RATE_AUTO, 8.0f, 1024, 0, false},
        {RATE_LIMIT, 8.0f, 1024, 999, false},
    };
    kv::CPacer pacer;
    pacer.Start(RATE_LIMIT, 8.0f, 1024, 0, 0);
    for (const SettingsCase& c : cases) {
        EXPECT_EQ(pacer.SameSettings(c.nRateMode, c.fLimitKps, c.nPacketSize, c.nFastChunk),
                  c.bSame)
            << c.nRateMode << " " << c.fLimitKps << " " << c.nPacketSize << " " << c.nFastChunk;
    }
    pacer.Start(RATE_AUTO, 8.0f, 1024, 0, 0);
    EXPECT_TRUE(pacer.SameSettings(RATE_AUTO, 50.0f, 1024, 0));  // auto ignores the limit
}

}  // namespace
