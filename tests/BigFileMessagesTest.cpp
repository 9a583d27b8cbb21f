/*
 * Builds 64-bit file messages in byte buffers and reads them back, so that both the bytes on the
 * wire and the readers' answers are pinned. The offer tests start from a plain send request, lay a
 * file block and an offer over its tail, and check when the block is believed. The other tests
 * cover the digest, data, chunk request and rate report messages, each with offsets or sizes past
 * 32 bits or with truncated or false input. The last one feeds random bytes to the readers. The
 * tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/Messages.h"
#include "protocol/Widths.h"
#include "transfer/RangeList.h"

namespace {

using namespace kv;
namespace fl = kv::fastlane;
using Bytes = std::vector<uint8_t>;
// Held in 64 bits, so products such as 4 * GiB do not wrap to 0.
constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t NONCE = 0x1122334455667788;

Bytes Request(const std::string& name, uint32_t size32) {
    Bytes m(SEND_REQUEST_SIZE, 0);
    BuildSendRequest(m, size32, 0, 4100, name);
    return m;
}

// Reads n bytes, at most 8, lowest first, without the code under test: 01 02 gives 0x0201. Because
// at() throws past the end, a wrong offset fails the test.
uint64_t Le(const Bytes& b, size_t off, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b.at(off + i)} << (8 * i);
    return v;
}

TEST(BigFileOffer, FileBlockStandsBeforeTheOfferAndABasePeerSeesTheSameRequest) {
    Bytes m = Request("disk.img", SIZE32_TOO_BIG);
    const Bytes plain = m;
    ASSERT_TRUE(WriteOfferWithFile(m, NONCE, fl::FEATURE_FAST_CHANNEL, {5 * GiB + 1, 77}));
    // The size fills bytes 242 to 249 and the mtime 250 to 257, right before the offer's mark at
    // 258.
    EXPECT_EQ(Le(m, 242, 8), 5 * GiB + 1);
    EXPECT_EQ(Le(m, 250, 8), 77u);
    EXPECT_EQ(std::string(m.begin() + 258, m.begin() + 262), "KvFL");
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 242, m.begin()));
    const auto base = ReadSendRequest(m);
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->szFileName, "disk.img");
    const auto offer = fl::TakeOffer(m, std::nullopt);
    ASSERT_TRUE(offer.has_value());
    // The caller passed only FEATURE_FAST_CHANNEL; writing the file block adds FEATURE_SIZE64.
    EXPECT_EQ(offer->features, fl::FEATURE_FAST_CHANNEL | fl::FEATURE_SIZE64);
    const auto file = ReadOfferedFile(m);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->nFileSize, 5 * GiB + 1);
    EXPECT_EQ(file->nMtimeNs, 77u);
}

TEST(BigFileOffer, ABlockThatDisagreesOrIsMissingReadsAsNone) {
    struct Case {
        const char* what;
        uint32_t size32;
        uint64_t size64;
        bool written;
    };
    // A block counts only if it agrees with the request's 32-bit size. In the third case 4 GiB + 1
    // cut to 32 bits is 1, and even that match is refused, since a big file must carry the marker.
    const Case cases[] = {
        {"small file, sizes agree", 5000, 5000, true},
        {"small file, sizes differ", 5000, 5001, false},
        {"big file without the marker size", 1, 4 * GiB + 1, false},
        {"4 GiB less a byte", 0xFFFFFFFF, 4 * GiB - 1, true},
    };
    for (const Case& c : cases) {
        Bytes m = Request("a.bin", c.size32);
        // Writing succeeds even when the sizes differ; it is the reader that rejects the block.
        ASSERT_TRUE(WriteOfferWithFile(m, NONCE, fl::FEATURE_FAST_CHANNEL, {c.size64, 1}));
        EXPECT_EQ(ReadOfferedFile(m).has_value(), c.written) << c.what;
    }
    Bytes plainOffer = Request("a.bin", 5000);
    ASSERT_TRUE(fl::WriteOffer(plainOffer, NONCE, fl::FEATURE_FAST_CHANNEL));
    EXPECT_FALSE(ReadOfferedFile(plainOffer).has_value());  // no FEATURE_SIZE64
    EXPECT_FALSE(ReadOfferedFile(Request("a.bin", 5000)).has_value());
    // A changed byte of the file block voids the whole offer.
    Bytes m = Request("a.bin", SIZE32_TOO_BIG);
    ASSERT_TRUE(WriteOfferWithFile(m, NONCE, 0, {8 * GiB, 1}));
    // Byte 245 lies in the size field, outside the offer proper, so the offer's check must cover
    // the file block too.
    m[245] ^= 1;
    EXPECT_FALSE(fl::ReadOffer(m).has_value());
    EXPECT_FALSE(ReadOfferedFile(m).has_value());
}

TEST(BigFileOffer, NameTooLongForTheFileBlockLeavesTheRequestAlone) {
    for (size_t len : {fl::MAX_NAME_WITH_FILE_BLOCK, fl::MAX_NAME_WITH_FILE_BLOCK + 1}) {
        Bytes m = Request(std::string(len, 'n'), 5000);
        const Bytes before = m;
        const bool fits = len <= fl::MAX_NAME_WITH_FILE_BLOCK;
        EXPECT_EQ(WriteOfferWithFile(m, NONCE, 0, {5000, 1}), fits) << len;
        // A name one byte too long must fail before anything is written, so the request can still
        // go out as it was.
        if (!fits) {
            EXPECT_EQ(m, before) << len;
        }
        EXPECT_EQ(ReadOfferedFile(m).has_value(), fits) << len;
    }
}

TEST(BigFileMessages, FileDigestLayout) {
    // Three spare bytes show that the length returned and stored is the message's, not the
    // buffer's.
    Bytes m(FILE_DIGEST_SIZE + 3, 0);
    ASSERT_EQ(BuildFileDigest(m, {DIGEST_XXH3_128, 0x0807060504030201, 0x100f0e0d0c0b0a09}),
              FILE_DIGEST_SIZE);
    EXPECT_EQ(m[0], MSG_FILE_DIGEST);
    EXPECT_EQ(Le(m, 1, 2), FILE_DIGEST_SIZE);
    EXPECT_EQ(m[11], DIGEST_XXH3_128);
    // The low half comes first, each half lowest byte first, so the bytes count from 1 to 16.
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(m[12 + i], i + 1);
    const auto d = ReadFileDigest(m);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->nHigh, 0x100f0e0d0c0b0a09u);
    EXPECT_FALSE(ReadFileDigest(std::span(m).first(FILE_DIGEST_SIZE - 1)).has_value());
}

TEST(BigFileMessages, Data64CarriesOffsetsBeyondFourGiB) {
    Bytes m(DATA64_HEAD_SIZE + 100 + DATA_TRAILER_SIZE, 0);
    WriteData64Header(m, static_cast<uint16_t>(m.size()), 0xABCD);
    WriteData64Chunk(m, 6 * GiB + 3, 100);
    for (size_t i = 0; i < 100; ++i) m[DATA64_HEAD_SIZE + i] = uint8_t(i);
    WriteDataTrailer(m, {9, 12345});
    EXPECT_EQ(m[0], MSG_DATA64);
    EXPECT_EQ(Le(m, 3, 4), SEQ_UNSEQUENCED);
    EXPECT_EQ(Le(m, 11, 8), 6 * GiB + 3);
    const auto c = ReadData64(m);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->nOffset, 6 * GiB + 3);
    EXPECT_EQ(c->wChunkLen, 100);
    EXPECT_EQ(c->data[99], 99);
    EXPECT_EQ(c->trailer.nDatagramNo, 9u);
    EXPECT_EQ(c->trailer.nSendStampUs, 12345u);
    // Short of the trailer, or a chunk that would run past the end of 64 bits: nothing.
    EXPECT_FALSE(ReadData64(std::span(m).first(m.size() - 1)).has_value());
    // The end would be UINT64_MAX + 50, which wraps to 49 and would look like a small offset to a
    // plain bounds check.
    WriteData64Chunk(m, UINT64_MAX - 50, 100);
    EXPECT_FALSE(ReadData64(m).has_value());
}

TEST(BigFileMessages, ChunkRequests64PackAndReadBack) {
    kv::CRangeList list;
    // The gaps between the ranges keep the list from joining them, so ten pairs remain.
    for (uint64_t i = 0; i < 10; ++i) list.AddRange(4 * GiB + i * 1000, 4 * GiB + i * 1000 + 10);
    std::vector<Bytes> msgs;
    // Room for four pairs a message.
    PackChunkRequests(RangesOf(list.GetHead()), kv::Offsets::Bits64,
                      CHUNK_REQUEST64_HEAD_SIZE + 4 * 16 + 15,
                      [&](std::span<const uint8_t> m) { msgs.emplace_back(m.begin(), m.end()); });
    // The 15 spare bytes are one short of a fifth pair, so ten pairs split into 4, 4 and 2.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[2].size(), CHUNK_REQUEST64_HEAD_SIZE + 2 * 16);
    std::vector<std::pair<uint64_t, uint64_t>> back;
    for (const Bytes& m : msgs) {
        EXPECT_EQ(m[0], MSG_CHUNK_REQUEST64);
        EXPECT_EQ(Le(m, 1, 2), m.size());
        for (uint32_t i = 0; i < ReadRangeCount64(m); ++i) back.push_back(*ReadRangePair64(m, i));
    }
    ASSERT_EQ(back.size(), 10u);
    EXPECT_EQ(back[9], (std::pair{4 * GiB + 9000, 4 * GiB + 9010}));
    // A count larger than the bytes carried is cut to them.
    Bytes lying = msgs[0];
    // Byte 11 is the low byte of the count; the message now claims 200 pairs but carries four.
    lying[11] = 200;
    EXPECT_EQ(ReadRangeCount64(lying), 4u);
    EXPECT_FALSE(ReadRangePair64(lying, 4).has_value());
}

TEST(BigFileMessages, RateReport64Layout) {
    Bytes m(RATE_REPORT64_SIZE, 0);
    BuildRateReport64(m, {5 * GiB, 1234.5f});
    EXPECT_EQ(Le(m, 11, 8), 5 * GiB);
    const auto r = ReadRateReport64(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->nBytesReceived, 5 * GiB);
    // 1234.5 is exact in binary, so it can be compared without a tolerance.
    EXPECT_EQ(r->fRateKps, 1234.5f);
    EXPECT_FALSE(ReadRateReport64(std::span(m).first(RATE_REPORT64_SIZE - 1)).has_value());
}

TEST(BigFileMessages, ReadersSurviveAnyBytes) {
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(5);
    for (int round = 0; round < 20000; ++round) {
        Bytes m(rng() % 80);
        for (auto& b : m) b = uint8_t(rng());
        // A valid type gets the bytes past a reader's first test, which a random byte would seldom
        // do. Length 0 also occurs, hence the guard.
        if (!m.empty()) m[0] = uint8_t(MSG_FILE_DIGEST + rng() % 4);
        (void)ReadFileDigest(m);
        if (const auto c = ReadData64(m)) {
            ASSERT_LE(c->data.data() + c->data.size(), m.data() + m.size());
        }
        // The count and the pair reader must agree: every index below the count has to lie within
        // the bytes carried.
        for (uint32_t i = 0; i < ReadRangeCount64(m); ++i) ASSERT_TRUE(ReadRangePair64(m, i));
        (void)ReadRateReport64(m);
        Bytes req(SEND_REQUEST_SIZE);
        for (auto& b : req) b = uint8_t(rng());
        (void)ReadOfferedFile(req);
    }
}

}  // namespace
