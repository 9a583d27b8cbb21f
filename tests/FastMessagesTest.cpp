/*
 * Round-trips the fast lane's feedback message and the trailer of a data message through plain
 * byte vectors, with no socket involved. Each test first writes with the builder, then reads back,
 * and the refusal cases spoil one thing at a time. The readers return an optional, so a refusal
 * shows as an empty result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/FastMessages.h"
#include "protocol/Messages.h"

namespace {

TEST(FastMessages, FeedbackKeepsEveryFieldAtFullWidth) {
    // Values sit near the top of their widths: 5'000'000'000 needs more than 32 bits and
    // 0xFFFFFFFE is lost in a signed 32-bit field, so a narrowed or swapped field shows.
    const kv::Feedback sent{0x123456789ABCDEF0, 5'000'000'000, 0xFFFFFFFE, 7,          0x80000001,
                            0xDEADBEEF,         250,           42,         0x01020304, 0xFFFFFFF0};
    std::vector<uint8_t> buf(kv::FEEDBACK_SIZE);
    ASSERT_EQ(kv::BuildFeedback(buf, sent), kv::FEEDBACK_SIZE);
    EXPECT_EQ(buf[0], kv::MSG_FEEDBACK);
    // The length field is little-endian and counts the whole message, type byte included.
    EXPECT_EQ(buf[1] | buf[2] << 8, static_cast<int>(kv::FEEDBACK_SIZE));
    const auto got = kv::ReadFeedback(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->nBytesStored, sent.nBytesStored);
    EXPECT_EQ(got->nWireBytes, sent.nWireBytes);
    EXPECT_EQ(got->nDatagrams, sent.nDatagrams);
    EXPECT_EQ(got->nLost, sent.nLost);
    EXPECT_EQ(got->nHighestNo, sent.nHighestNo);
    EXPECT_EQ(got->nEchoStampUs, sent.nEchoStampUs);
    EXPECT_EQ(got->nEchoDelayUs, sent.nEchoDelayUs);
    EXPECT_EQ(got->nFeedbackNo, sent.nFeedbackNo);
    EXPECT_EQ(got->nReportStampUs, sent.nReportStampUs);
    EXPECT_EQ(got->nSocketDrops, sent.nSocketDrops);
}

TEST(FastMessages, FeedbackThatIsShortOrOfAnotherTypeIsNotRead) {
    std::vector<uint8_t> buf(kv::FEEDBACK_SIZE);
    kv::BuildFeedback(buf, {});
    EXPECT_FALSE(kv::ReadFeedback(std::span(buf).first(kv::FEEDBACK_SIZE - 1)));
    EXPECT_FALSE(kv::ReadFeedback({}));
    buf[0] = MSG_RATE_REPORT;
    EXPECT_FALSE(kv::ReadFeedback(buf));
}

TEST(FastMessages, DataTrailerSitsBehindTheChunkAtTheEndOfTheMessage) {
    struct Case {
        size_t length;
        uint16_t chunk;
        bool fits;
    };
    // A trailer fits when 17 header bytes, the chunk and 8 trailer bytes stay within the length:
    // chunk 999 gives 1024 of 1024, chunk 1000 gives 1025 and is refused.
    const Case cases[] = {
        {1024, 1024 - 17 - 8, true},
        {1024, 1024 - 17 - 7, false},
        {25, 0, true},
        {24, 0, false},
        {65535, 65535 - 25, true},
        {16, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> msg(c.length, 0xAA);
        if (c.length >= 17) {
            msg[15] = static_cast<uint8_t>(c.chunk);
            msg[16] = static_cast<uint8_t>(c.chunk >> 8);
        }
        // The trailer is written even where it must be refused, so the refusal comes from the
        // lengths alone.
        if (c.length >= kv::DATA_TRAILER_SIZE) kv::WriteDataTrailer(msg, {0x01020304, 0xA0B0C0D0});
        const auto trailer = kv::ReadDataTrailer(msg);
        ASSERT_EQ(trailer.has_value(), c.fits) << c.length << "/" << c.chunk;
        if (!trailer) continue;
        EXPECT_EQ(trailer->nDatagramNo, 0x01020304u);
        EXPECT_EQ(trailer->nSendStampUs, 0xA0B0C0D0u);
    }
}

}  // namespace
