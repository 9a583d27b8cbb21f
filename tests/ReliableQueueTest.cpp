/*
 * Drives a queue of numbered messages through its two ways of reading: one that stays at the head
 * and counts how often it was handed out, and one that moves on through a window of sequence
 * numbers. Messages are appended in rising order and leave from the front or by number. Both ways
 * give a pointer and a length through reference arguments.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/ReliableQueue.h"

namespace {
std::vector<uint8_t> Message(uint32_t seq) {
    std::vector<uint8_t> m(11, 0);
    // The sequence number lies in bytes 3 to 6, lowest byte first, so data[3] alone identifies a
    // number below 256.
    for (int i = 0; i < 4; ++i) m[3 + i] = static_cast<uint8_t>(seq >> (8 * i));
    return m;
}
}  // namespace

TEST(ReliableQueueTest, OnlyTheHeadIsHandedOutAndCounted) {
    kv::CReliableQueue q;
    // Neither null nor zero, so that the checks after the failed call prove it cleared both.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
    uint32_t len = 7;
    EXPECT_FALSE(q.PeekHead(data, len));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(q.HeadSeq(), 0xFFFFFFFFu);
    EXPECT_EQ(q.HeadTries(), 0);

    for (uint32_t seq : {5u, 6u}) {
        auto m = Message(seq);
        q.Append(m.data(), static_cast<uint32_t>(m.size()));
    }
    EXPECT_EQ(q.HeadSeq(), 5u);
    EXPECT_TRUE(q.PeekHead(data, len));
    EXPECT_TRUE(q.PeekHead(data, len));
    EXPECT_EQ(len, 11u);
    EXPECT_EQ(q.HeadTries(), 2);
    q.SetHeadTries(0);
    EXPECT_EQ(q.HeadTries(), 0);
    q.PopHead();
    EXPECT_EQ(q.HeadSeq(), 6u);
    EXPECT_EQ(q.HeadTries(), 0);
    q.RemoveAll();
    EXPECT_TRUE(q.IsEmpty());
    q.PopHead();  // harmless when empty
    q.SetHeadTries(3);
}

// The window runs from the oldest message not acknowledged: acknowledgements out of order free
// no room beyond it.
TEST(ReliableQueueTest, TheWindowCountsNumbersFromTheHead) {
    kv::CReliableQueue q;
    for (uint32_t seq = 10; seq < 14; ++seq) {
        auto m = Message(seq);
        q.Append(m.data(), static_cast<uint32_t>(m.size()));
    }
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    kv::CReliableQueue::Taken taken{};
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(q.NextInWindow(2, 100, data, len));
    EXPECT_FALSE(q.NextInWindow(2, 100, data, len));
    EXPECT_TRUE(q.TakeInFlight(11, taken));
    EXPECT_FALSE(q.NextInWindow(2, 100, data, len));  // 12 is two past the head, 10
    EXPECT_TRUE(q.TakeInFlight(10, taken));
    ASSERT_TRUE(q.NextInWindow(2, 100, data, len));
    EXPECT_EQ(data[3], 12);
    ASSERT_TRUE(q.NextInWindow(2, 100, data, len));
    EXPECT_EQ(data[3], 13);
    EXPECT_FALSE(q.NextInWindow(2, 100, data, len));
}
