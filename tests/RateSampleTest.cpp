#include <gtest/gtest.h>

#include <cstdint>

#include "transfer/RateSample.h"
#include "transfer/SendJob.h"

namespace {

kv::Feedback Report(uint64_t wireBytes, uint32_t lost, uint32_t socketDrops = 0) {
    kv::Feedback f;
    f.nWireBytes = wireBytes;
    f.nLost = lost;
    f.nSocketDrops = socketDrops;
    return f;
}

TEST(RateSample, CountsLostDatagramsAsChunksAndWhatIsLeftInFlight) {
    struct Case {
        uint64_t nWire;
        uint32_t nLost;
        uint64_t nSent;
        uint64_t nLostBytes;
        uint64_t nInflight;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {10'000, 2, 20'000, 2'000, 8'000},
        // Duplicates and datagrams counted lost that came after all: what the receiver reports
        // can exceed what was sent, and nothing is then in flight.
        {19'500, 3, 20'000, 3'000, 0},
        {1ull << 40, 0xFFFF'FFFF, 1ull << 50, 0xFFFF'FFFFull * 1000,
         (1ull << 50) - (1ull << 40) - 0xFFFF'FFFFull * 1000},
    };
    for (const Case& c : cases) {
        kv::RateSampler sampler;
        const kv::RateSample rs = sampler.Take(Report(c.nWire, c.nLost), 123, c.nSent, 1000);
        EXPECT_EQ(rs.nNowUs, 123u);
        EXPECT_EQ(rs.nDeliveredBytes, c.nWire);
        EXPECT_EQ(rs.nLostBytes, c.nLostBytes) << c.nWire;
        EXPECT_EQ(rs.nInflightBytes, c.nInflight) << c.nWire;
    }
}

// The echo of a send stamp less the time the receiver held it, on a wrapping microsecond clock.
TEST(RateSample, TakesTheRoundTripFromTheEchoedStampAcrossTheClocksWrap) {
    struct Case {
        uint32_t nDatagrams;
        uint64_t nNowUs;
        uint32_t nEchoUs;
        uint32_t nDelayUs;
        uint32_t nRttUs;
    };
    const Case cases[] = {
        {0, 50'000, 10'000, 0, 0},                           // nothing echoed yet
        {5, 50'000, 10'000, 5'000, 35'000},                  //
        {5, (1ull << 32) + 20'000, 0xFFFF'0000, 0, 85'536},  // the clock wrapped in between
        {5, 50'000, 50'000, 0, 1},                           // below a microsecond
        {5, 50'000, 60'000, 0, 0},                           // a stamp from the future: no sample
        {5, 20'000'000, 0, 0, 0},                            // older than any round trip
    };
    for (const Case& c : cases) {
        kv::Feedback f = Report(0, 0);
        f.nDatagrams = c.nDatagrams;
        f.nEchoStampUs = c.nEchoUs;
        f.nEchoDelayUs = c.nDelayUs;
        kv::RateSampler sampler;
        EXPECT_EQ(sampler.Take(f, c.nNowUs, 0, 1000).nRttUs, c.nRttUs)
            << c.nNowUs << " " << c.nEchoUs;
    }
}

// The receiver's socket counts drops from its own start: only a rise within the session tells
// the sender that it outran the receiver, also across the count's wrap; a report that came
// late with a lower count tells nothing.
TEST(RateSample, TellsOfDropsAtTheReceiversSocketOnlyWhenTheCountRises) {
    kv::RateSampler sampler;
    const std::pair<uint32_t, bool> reports[] = {
        {0xFFFF'FFF0, false}, {0xFFFF'FFF0, false}, {0xFFFF'FFF8, true},
        {0xFFFF'FFF2, false}, {0xFFFF'FFF8, false}, {3, true},
        {3, false},
    };
    for (auto [drops, told] : reports) {
        EXPECT_EQ(sampler.Take(Report(0, 0, drops), 0, 0, 1000).bReceiverDropped, told) << drops;
    }
    // A new session starts from its own first report.
    sampler = {};
    EXPECT_FALSE(sampler.Take(Report(0, 0, 1000), 0, 0, 1000).bReceiverDropped);
}

TEST(RateSample, ABaseReportThatIsNoRateCountsAsZero) {
    EXPECT_EQ(kv::ReportedRateSample(42.5f).fReceiverRateKps, 42.5f);
    EXPECT_EQ(kv::ReportedRateSample(-3.0f).fReceiverRateKps, 0.0f);
    kv::AutoRate rate;
    rate.OnSample(kv::ReportedRateSample(42.5f));
    EXPECT_EQ(rate.PacingRate(), 43.5 * 1024);
    EXPECT_EQ(rate.InflightCap(), 0u);
}

// A lost datagram counts for the chunk it carried, whose room the head and the trailer of each
// kind of data message leave.
TEST(RateSample, TheChunkOfEachKindOfDataMessage) {
    struct Case {
        bool bFast;
        kv::Offsets offsets;
        int nChunk;
    };
    const Case cases[] = {
        {false, kv::Offsets::Bits32, 1024 - 17},
        {true, kv::Offsets::Bits32, 1024 - 17 - 8},
        {true, kv::Offsets::Bits64, 1024 - 21 - 8},
    };
    for (const Case& c : cases) {
        kv::SendJob job;
        job.nPacketSize = 1024;
        job.bFastLane = c.bFast;
        job.offsets = c.offsets;
        EXPECT_EQ(job.ChunkSize(), c.nChunk) << c.bFast;
    }
}

}  // namespace
