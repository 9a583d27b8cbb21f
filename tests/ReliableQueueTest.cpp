#include <gtest/gtest.h>

#include <vector>

#include "protocol/ReliableQueue.h"

namespace {
std::vector<uint8_t> Message(uint32_t seq) {
    std::vector<uint8_t> m(11, 0);
    for (int i = 0; i < 4; ++i) m[3 + i] = static_cast<uint8_t>(seq >> (8 * i));
    return m;
}
}  // namespace

TEST(ReliableQueueTest, OnlyTheHeadIsHandedOutAndCounted) {
    CReliableQueue q;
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
