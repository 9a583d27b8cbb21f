// The receiver's meter: what it counts from the trailers of the datagrams that arrive.
#include <gtest/gtest.h>

#include <vector>

#include "transfer/ReceiveMeter.h"

namespace {

struct Case {
    const char* name;
    std::vector<uint32_t> numbers;  // in arrival order, each with 100 chunk bytes
    uint32_t lost;
    uint32_t highest;
    uint32_t counted;  // datagrams whose bytes count as carried: each number once
};

// A number is lost once one REORDER_ALLOWANCE (3) or more above it has come.
const Case kCases[] = {
    {"in order", {0, 1, 2, 3, 4, 5}, 0, 5, 6},
    {"reordered within the allowance", {0, 2, 3, 1, 4, 5}, 0, 5, 6},
    {"a gap not yet given up", {0, 1, 3, 4}, 0, 4, 4},
    {"a gap given up", {0, 1, 3, 4, 5}, 1, 5, 5},
    {"late after it was given up", {0, 1, 3, 4, 5, 2}, 0, 5, 6},
    {"late, then again", {0, 1, 3, 4, 5, 2, 2}, 0, 5, 6},
    {"duplicates", {0, 1, 1, 2, 2, 3}, 0, 3, 4},
    {"a repeat after its number was settled", {0, 1, 2, 3, 4, 5, 1}, 0, 5, 6},
    {"the first ones lost", {5, 6, 7, 8}, 5, 8, 4},
    {"a jump past the window", {0, 1, 5000, 5001, 5002, 5003}, 4998, 5003, 6},
    {"a jump to the last number", {0, 0xFFFFFFFFu}, 0xFFFFFFFFu - 3, 0xFFFFFFFFu, 2},
    // Older than the memory of settled numbers: whether a repeat or not, it counts for nothing.
    {"an old one after a jump", {0, 1, 5000, 3}, 4996, 5000, 3},
    {"late by most of the memory", {0, 1, 2, 2100, 1500}, 2094, 2100, 5},
};

class ReceiveMeterCases : public testing::TestWithParam<Case> {};

TEST_P(ReceiveMeterCases, CountsWhatArrivedAndWhatIsLost) {
    const Case& c = GetParam();
    kv::ReceiveMeter meter;
    uint64_t now = 1000;
    for (uint32_t no : c.numbers) meter.OnDatagram({no, no * 10}, 100, now++);
    const kv::Feedback f = meter.Report(777, now + 50);
    EXPECT_EQ(f.nLost, c.lost);
    EXPECT_EQ(f.nHighestNo, c.highest);
    EXPECT_EQ(f.nDatagrams, c.numbers.size());
    EXPECT_EQ(f.nWireBytes, 100u * c.counted);
    EXPECT_EQ(f.nBytesStored, 777u);
    EXPECT_EQ(f.nEchoStampUs, c.highest * 10);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, ReceiveMeterCases, testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The echo is of the highest number, held for as long as the receiver had it.
TEST(ReceiveMeter, EchoesTheHighestNumberWithItsHoldingTime) {
    kv::ReceiveMeter meter;
    meter.OnDatagram({4, 40'000}, 10, 1'000);
    meter.OnDatagram({2, 20'000}, 10, 1'300);  // late: not the highest
    kv::Feedback f = meter.Report(0, 1'500);
    EXPECT_EQ(f.nEchoStampUs, 40'000u);
    EXPECT_EQ(f.nEchoDelayUs, 500u);
    EXPECT_EQ(f.nFeedbackNo, 0u);
    EXPECT_EQ(meter.Report(0, 1'600).nFeedbackNo, 1u);
}

TEST(ReceiveMeter, ReportsNothingBeforeTheFirstDatagram) {
    kv::ReceiveMeter meter;
    kv::Feedback f = meter.Report(5, 123'456);
    EXPECT_EQ(f.nDatagrams, 0u);
    EXPECT_EQ(f.nEchoDelayUs, 0u);
    EXPECT_EQ(f.nLost, 0u);
    EXPECT_FALSE(meter.SeenAny());
}

// Datagrams one every 100 us in number order, except those held back by the path.
struct Arrival {
    uint32_t nNo;
    uint64_t nAtUs;
};

TEST(ReceiveMeter, MeasuresHowLongTheLongestReorderedDatagramCameLate) {
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        uint64_t nWindowUs;  // within the millisecond the rises are kept at
    };
    const Case cases[] = {
        {"in order", {{0, 0}, {1, 100}, {2, 200}, {3, 300}}, 0},
        {"a repeat of one seen", {{0, 0}, {1, 100}, {1, 150}, {2, 200}}, 0},
        {"one held 9 ms",
         {{0, 0}, {2, 200}, {3, 1'300}, {4, 2'400}, {5, 5'000}, {1, 9'200}, {6, 9'300}},
         9'000},
        {"the longest counts",
         {{0, 0}, {2, 200}, {1, 4'200}, {4, 5'400}, {3, 5'500}, {5, 6'600}},
         4'000},
    };
    for (const Case& c : cases) {
        kv::ReceiveMeter meter;
        for (const Arrival& a : c.arrivals) meter.OnDatagram({a.nNo, 0}, 100, a.nAtUs);
        EXPECT_NEAR(static_cast<double>(meter.ReorderWindowUs()), static_cast<double>(c.nWindowUs),
                    1'000.0)
            << c.name;
    }
}

}  // namespace
