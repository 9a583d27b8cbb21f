#include <gtest/gtest.h>

#include <vector>

#include "tests/SimLink.h"

namespace {

struct Arrival {
    uint64_t atUs;
    uint32_t no;
};

// Offers `count` datagrams of `bytes`, one every gapUs, and takes what arrives, in order.
std::vector<Arrival> Offer(const kvsim::LinkShape& shape, uint64_t seed, uint32_t count,
                           size_t bytes, uint64_t gapUs) {
    kvsim::SimLink<uint32_t> link(shape, seed);
    for (uint32_t i = 0; i < count; ++i) link.Send(i * gapUs, bytes, i);
    std::vector<Arrival> out;
    uint32_t no = 0;
    while (link.NextArrivalUs() != UINT64_MAX) {
        const uint64_t at = link.NextArrivalUs();
        while (link.Receive(at, no)) out.push_back({at, no});
    }
    return out;
}

size_t OutOfOrder(const std::vector<Arrival>& arrivals) {
    size_t n = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) n += arrivals[i].no < arrivals[i - 1].no;
    return n;
}

// The bottleneck spaces datagrams at its rate, after the delay, and a full queue drops the rest.
TEST(SimLink, TheBottleneckPacesAndItsFullQueueDrops) {
    kvsim::LinkShape shape;
    shape.rateBps = 1e6;  // a 1000-byte datagram per millisecond
    shape.delayUs = 50'000;
    shape.queueBytes = 10'000;
    const auto arrivals = Offer(shape, 1, 100, 1000, 0);  // all at once
    ASSERT_EQ(arrivals.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(arrivals[i].no, i);
        EXPECT_EQ(arrivals[i].atUs, 50'000 + (i + 1) * 1000u);
    }
}

TEST(SimLink, LossReorderingAndDuplicatesComeInTheirSharesAndASeedRepeats) {
    kvsim::LinkShape shape;
    shape.delayUs = 10'000;
    shape.loss = 0.1;
    shape.duplicate = 0.05;
    shape.reorder = 0.05;
    shape.reorderUs = 5'000;
    shape.jitterUs = 3'000;
    constexpr uint32_t N = 20'000;
    const auto a = Offer(shape, 3, N, 100, 100);
    // Of N, 10% lost, and 5% of the rest twice.
    EXPECT_NEAR(static_cast<double>(a.size()), N * 0.9 * 1.05, N * 0.01);
    const size_t late = OutOfOrder(a);
    EXPECT_GT(late, N * 0.02);
    EXPECT_LT(late, N * 0.1);  // jitter alone keeps the order

    const auto b = Offer(shape, 3, N, 100, 100);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].atUs, b[i].atUs);
        ASSERT_EQ(a[i].no, b[i].no);
    }
    EXPECT_NE(Offer(shape, 4, N, 100, 100).size(), a.size()) << "another seed, another run";
}

}  // namespace
