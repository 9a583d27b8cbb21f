/*
 * Exercises the optional feature offer that rides in the tail of a send request's name field, and
 * the 16-bit answer that comes back in the reserved bytes of the send reply. The usual path is
 * Request, WriteOffer, TakeOffer on the receiving side with its own last nonce, WriteReply, then
 * ReadReply on the sending side with the nonce and features it offered. The other tests break one
 * link of that path and expect an empty result, so that the peers fall back to the base protocol.
 * Random inputs come from fixed seeds, so a failing round repeats exactly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "protocol/FastLane.h"
#include "protocol/MessageTable.h"
#include "protocol/Messages.h"

namespace kv::fastlane {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t NAME = SEND_REQUEST_NAME_OFFSET;
// The block fills the last 21 bytes of the 256-byte name field: with NAME at 23, 23 + 256 - 21 =
// 258, which is index 235 within the field. MARKER is the first byte after the field, so it also
// ends the block.
constexpr size_t BLOCK = NAME + 256 - BLOCK_SIZE;  // 258
constexpr size_t MARKER = NAME + 256;              // 279
constexpr uint32_t ALL = FEATURES_KNOWN;
// All eight bytes differ, so a wrong byte order or offset changes the value read back.
constexpr uint64_t NONCE = 0x0123456789abcdef;

// The 0xEE prefill makes a byte that the builder leaves unwritten show up as non-zero. WriteOffer
// refuses such filler between the name and the block, so leftovers would fail the tests that
// offer.
Bytes Request(const std::string& name, uint32_t size = 5000, uint32_t port = 4100) {
    Bytes m(SEND_REQUEST_SIZE, 0xEE);
    BuildSendRequest(m, size, 0, port, name);
    return m;
}

// EXPECT_TRUE does not stop the caller: after a refused offer the test goes on with a plain
// request, and later checks may fail as a consequence.
Bytes OfferedRequest(const std::string& name, uint64_t nonce = NONCE, uint32_t features = ALL,
                     uint32_t size = 5000) {
    Bytes m = Request(name, size);
    EXPECT_TRUE(WriteOffer(m, nonce, features));
    return m;
}

// An empty argument gives the reply of a peer that knows nothing of offers, as WriteReply is then
// skipped. BuildSendReply has to run first, because WriteReply adds its answer to a finished
// reply.
Bytes Reply(const std::optional<Offer>& taken) {
    Bytes r(SEND_REPLY_SIZE, 0);
    BuildSendReply(r, true);
    if (taken) WriteReply(r, *taken);
    return r;
}

// Stores the low byte first, so 0x1234 becomes 34 12, the same order in which Le reads the token
// back.
void SetReserved(Bytes& reply, uint16_t v) {
    reply[SEND_REPLY_RESERVED_OFFSET] = static_cast<uint8_t>(v);
    reply[SEND_REPLY_RESERVED_OFFSET + 1] = static_cast<uint8_t>(v >> 8);
}

// Reads n bytes as a little-endian number, each byte shifted 8 bits further than the one before:
// 34 12 gives 0x34 | 0x12 << 8 = 0x1234. n may be at most 8, and at() throws if the range leaves
// the buffer.
uint64_t Le(const Bytes& b, size_t off, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b.at(off + i)} << (8 * i);
    return v;
}

TEST(FastLane, BlockSitsAtTheEndOfTheNameAndABasePeerReadsTheSameRequest) {
    const Bytes plain = Request("report.pdf");
    const Bytes offered = OfferedRequest("report.pdf", NONCE, FEATURE_REPAIR | FEATURE_DIGEST);
    EXPECT_EQ(std::string(offered.begin() + BLOCK, offered.begin() + BLOCK + 4), "KvFL");
    // The offsets fix the wire layout: 4 bytes of magic, 1 of version, 4 of features, 8 of nonce,
    // and the last 4 for the check.
    EXPECT_EQ(Le(offered, BLOCK + 4, 1), VERSION);
    EXPECT_EQ(Le(offered, BLOCK + 5, 4), FEATURE_REPAIR | FEATURE_DIGEST);
    EXPECT_EQ(Le(offered, BLOCK + 9, 8), NONCE);
    // Outside the block's 21 bytes nothing changed, and the base reader sees the same request.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + BLOCK, offered.begin()));
    EXPECT_TRUE(std::equal(plain.begin() + MARKER, plain.end(), offered.begin() + MARKER));
    EXPECT_EQ(CheckLength(offered), LengthVerdict::Ok);
    const auto base = ReadSendRequest(offered);
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->szFileName, "report.pdf");
    EXPECT_EQ(base->nFileSize, 5000u);
}

// One round trip: offered is what the sender puts in the block, and agreed is the part of it that
// this build knows, so an unknown bit such as 1 << 20 must be gone from it.
struct AgreeCase {
    const char* what;
    std::string name;
    uint64_t nonce;
    uint32_t offered;
    uint32_t agreed;
};

TEST(FastLane, TwoCopiesAgreeOnTheOfferedFeaturesTheyKnow) {
    const AgreeCase cases[] = {
        {"every feature", "a.bin", NONCE, ALL, ALL},
        {"one feature", "a.bin", NONCE, FEATURE_FAST_CHANNEL, FEATURE_FAST_CHANNEL},
        {"unknown bits of a later version dropped", "a.bin", 7, ALL | (1u << 20), ALL},
        {"longest name with an offer", std::string(MAX_NAME_WITH_OFFER, 'n'), NONCE,
         ALL & ~FEATURE_SIZE64, ALL & ~FEATURE_SIZE64},
        // The file block of FEATURE_SIZE64 stands before the offer block and takes name room.
        {"longest name with the file block", std::string(MAX_NAME_WITH_FILE_BLOCK, 'n'), NONCE, ALL,
         ALL},
        {"nonce 0", "x", 0, FEATURE_SIZE64, FEATURE_SIZE64},
        {"nonce all ones", "x", ~uint64_t{0}, ALL, ALL},
    };
    // Reading keeps unknown feature bits, while taking drops them. For the all-ones nonce, c.nonce
    // + 1 wraps to 0 and so still differs from the offered one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes request = OfferedRequest(c.name, c.nonce, c.offered);
        const auto read = ReadOffer(request);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->features, c.offered);
        EXPECT_EQ(read->nonce, c.nonce);
        // The receiver's own last offer, if any, had another nonce.
        const auto taken = TakeOffer(request, c.nonce + 1);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->version, VERSION);
        EXPECT_EQ(taken->features, c.agreed);
        EXPECT_EQ(taken->nonce, c.nonce);
        EXPECT_EQ(ReadReply(Reply(taken), c.nonce, c.offered), c.agreed);
    }
}

TEST(FastLane, FillerThatIsNotZeroBeforeTheBlockIsOfferedNothing) {
    Bytes m = Request("a.txt");
    m[NAME + 7] = 0x41;  // after the NUL at NAME + 5
    // Taken after the stray byte is set, so the comparison shows that a refused WriteOffer leaves
    // the message untouched.
    const Bytes before = m;
    EXPECT_FALSE(WriteOffer(m, NONCE, ALL));
    EXPECT_EQ(m, before);
}

TEST(FastLane, NameTooLongForTheBlockIsOfferedNothing) {
    // The first length is just over the limit. At 240 and 255 the name itself runs into the block,
    // which starts at index 235 of the field.
    for (size_t len : {MAX_NAME_WITH_OFFER + 1, size_t{240}, size_t{255}}) {
        SCOPED_TRACE(len);
        Bytes m = Request(std::string(len, 'n'));
        const Bytes before = m;
        EXPECT_FALSE(WriteOffer(m, NONCE, ALL));
        EXPECT_EQ(m, before);
        EXPECT_FALSE(ReadOffer(m).has_value());
    }
}

// apply receives a fresh copy of a valid offered request and may edit it, resize it or replace it
// whole.
struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
};

TEST(FastLane, DamagedCopiedOrPlainRequestsCarryNoOffer) {
    const Bytes good = OfferedRequest("movie.mkv");
    // Moves a block that is intact in itself onto another request. It must still be rejected,
    // which shows that the check also covers the name, size and data port around it.
    const auto pasteBlockOnto = [&good](Bytes& other) {
        std::copy(good.begin() + BLOCK, good.begin() + MARKER, other.begin() + BLOCK);
    };
    const Damage cases[] = {
        {"zero filler", [](Bytes& m) { m = Request("movie.mkv"); }},
        {"onto another name of the same length",
         [&](Bytes& m) { m = Request("movie.mp4"), pasteBlockOnto(m); }},
        {"onto another size", [&](Bytes& m) { m = Request("movie.mkv", 5001), pasteBlockOnto(m); }},
        {"onto another data port",
         [&](Bytes& m) { m = Request("movie.mkv", 5000, 4101), pasteBlockOnto(m); }},
        {"onto a name running into the block",
         [&](Bytes& m) { m = Request(std::string(250, 'n')), pasteBlockOnto(m); }},
        {"a byte between the NUL and the block", [](Bytes& m) { m[BLOCK - 1] = 1; }},
        {"magic altered", [](Bytes& m) { m[BLOCK] = 'k'; }},
        {"check zeroed",
         [](Bytes& m) { std::fill(m.begin() + MARKER - 4, m.begin() + MARKER, 0); }},
        {"cut short", [](Bytes& m) { m.pop_back(); }},
        {"one byte too long", [](Bytes& m) { m.push_back(0); }},
        {"block shifted by one",
         [](Bytes& m) {
             std::copy(m.begin() + BLOCK, m.begin() + MARKER - 1, m.begin() + BLOCK + 1);
             m[BLOCK] = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes m = good;
        c.apply(m);
        EXPECT_FALSE(ReadOffer(m).has_value());
        EXPECT_FALSE(TakeOffer(m, std::nullopt).has_value());
    }
}

TEST(FastLane, EveryBitFlipFromTheFileSizeToTheCheckVoidsTheOffer) {
    const Bytes good = OfferedRequest("data.tar");
    // Flips one bit at a time in everything from the end of the header to the end of the block,
    // including the zero filler, which must not change either.
    for (size_t i = HEADER_SIZE; i < MARKER; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes m = good;
            m[i] = static_cast<uint8_t>(m[i] ^ (1u << bit));
            ASSERT_FALSE(ReadOffer(m).has_value()) << "byte " << i << " bit " << bit;
        }
    }
    // The header is stamped after the offer is written and is not part of it.
    Bytes stamped = good;
    StampSeqSession(stamped, 3, 0x1234);
    EXPECT_TRUE(ReadOffer(stamped).has_value());
}

TEST(FastLane, RandomFillerAfterTheNameNeverReadsAsAnOffer) {
    for (uint32_t seed = 0; seed < 20000; ++seed) {
        std::mt19937 rng(seed);
        // Lengths run from 1 to 254, so at least one byte after the NUL is left for garbage.
        const size_t len = 1 + rng() % 254;
        Bytes m = Request(std::string(len, 'f'));
        // Garbage anywhere after the NUL, or zeros up to a garbage block that has the magic
        // and version, so that the check itself is what rejects it.
        const bool blockOnly = seed % 2 == 1 && len <= MAX_NAME_WITH_OFFER;
        for (size_t i = blockOnly ? BLOCK : NAME + len + 1; i < MARKER; ++i) {
            m[i] = static_cast<uint8_t>(rng());
        }
        if (blockOnly) std::copy_n("KvFL\1", 5, m.begin() + BLOCK);
        ASSERT_FALSE(ReadOffer(m).has_value()) << "seed " << seed;
    }
}

TEST(FastLane, OwnRequestEchoedBackIsNotTaken) {
    const Bytes request = OfferedRequest("echo.txt");
    EXPECT_TRUE(ReadOffer(request).has_value());
    // A nonce equal to the receiver's own last one marks the request as its own. One differing
    // bit, or having no own offer, is enough for it to be taken.
    EXPECT_FALSE(TakeOffer(request, NONCE).has_value());
    EXPECT_TRUE(TakeOffer(request, NONCE ^ 1).has_value());
    EXPECT_TRUE(TakeOffer(request, std::nullopt).has_value());
}

TEST(FastLane, NoKnownFeatureInCommonAgreesNothing) {
    const uint32_t later = 1u << 20;
    const Bytes request = OfferedRequest("later.bin", NONCE, later);
    EXPECT_FALSE(TakeOffer(request, std::nullopt).has_value());
    Bytes reply = Reply(std::nullopt);
    // Tries all 65536 reserved values, since no answer may count when the offer held only unknown
    // features.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        SetReserved(reply, static_cast<uint16_t>(v));
        ASSERT_FALSE(ReadReply(reply, NONCE, later).has_value()) << v;
    }
}

TEST(FastLane, ExactlyOneNonZeroReplyValueAgreesAndItCopiesNoPartOfTheNonce) {
    std::mt19937_64 rng(12);
    // The first draw of the hash gives 0 for the first two and a piece of the nonce for the next
    // two, so these show the token stepping past them.
    std::vector<uint64_t> nonces = {
        0x3dcc9f1e3b157ddb, 0xb2be65007149f7a2, 0x00207d029f188d80, 0xbfd590040cb7fdaf, 0,
        ~uint64_t{0},       0x0101010101010101};
    while (nonces.size() < 40) nonces.push_back(rng());
    for (uint64_t nonce : nonces) {
        SCOPED_TRACE(nonce);
        // Varies the features with the nonce. FEATURE_FEEDBACK is added below so that something
        // known is offered even when the nonce is 0.
        const uint32_t offered = static_cast<uint32_t>(nonce) & ALL;
        const auto taken = TakeOffer(OfferedRequest("n", nonce, offered | FEATURE_FEEDBACK), 0x55);
        ASSERT_TRUE(taken.has_value());
        const Bytes written = Reply(taken);
        const auto token = static_cast<uint16_t>(Le(written, SEND_REPLY_RESERVED_OFFSET, 2));
        EXPECT_NE(token, 0);
        // Compares the token with the seven 16-bit pieces of the nonce that start on a byte
        // boundary; the last, at shift 48, ends at bit 63.
        for (unsigned shift = 0; shift <= 48; shift += 8) {
            EXPECT_NE(token, static_cast<uint16_t>(nonce >> shift));
        }
        Bytes reply = written;
        int agreeing = 0;
        for (uint32_t v = 0; v <= 0xFFFF; ++v) {
            SetReserved(reply, static_cast<uint16_t>(v));
            if (ReadReply(reply, nonce, offered | FEATURE_FEEDBACK)) {
                ++agreeing;
                EXPECT_EQ(v, token);
            }
        }
        EXPECT_EQ(agreeing, 1);
    }
}

TEST(FastLane, ReplyAgreesOnlyWithTheOfferItAnswers) {
    const auto taken = TakeOffer(OfferedRequest("r.bin", NONCE, ALL), std::nullopt);
    const Bytes reply = Reply(taken);
    // An empty optional never equals a value, so this also proves that the unaltered reply agrees.
    // Without it the rejections below could pass for the wrong reason.
    ASSERT_EQ(ReadReply(reply, NONCE, ALL), ALL);
    EXPECT_FALSE(ReadReply(reply, NONCE + 1, ALL).has_value()) << "another nonce";
    EXPECT_FALSE(ReadReply(reply, NONCE, FEATURE_REPAIR).has_value()) << "other features";
    EXPECT_FALSE(ReadReply(Reply(std::nullopt), NONCE, ALL).has_value()) << "a base peer";
    Bytes longer = reply;
    longer.push_back(0);
    EXPECT_FALSE(ReadReply(longer, NONCE, ALL).has_value()) << "16 bytes";
    EXPECT_FALSE(ReadReply(Bytes(reply.begin(), reply.end() - 1), NONCE, ALL).has_value());
}

TEST(FastLane, ReadersSurviveAnyBytes) {
    std::mt19937 rng(99);
    for (int round = 0; round < 20000; ++round) {
        Bytes m(rng() % 300);
        // At least a quarter of the bytes are zero, so that NULs and runs of zero filler turn up
        // more often than in uniform noise.
        for (auto& b : m) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        if (m.size() >= MARKER && round % 2 == 0) std::copy_n("KvFL\1", 5, m.begin() + BLOCK);
        // No offer may come out of noise. The ReadReply result is ignored, because a random
        // message could by chance have the reply's length and the right token; that call only has
        // to return.
        ASSERT_FALSE(TakeOffer(m, std::nullopt).has_value()) << "round " << round;
        (void)ReadReply(m, NONCE, ALL);
    }
}

}  // namespace
}  // namespace kv::fastlane
