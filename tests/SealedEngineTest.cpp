// The engine as the receiving side of a sealed session: the key agreement, what a third party
// sends, the wide file's check, and what a base peer is sent.
#include <sys/ioctl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "protocol/MessageTable.h"
#include "protocol/Widths.h"
#include "tests/SealedPeer.h"
#include "transfer/FileDigest.h"
#include "transfer/RangeList.h"

namespace {

TEST_F(SealedEngineTest, TheQuestionShowsTheCheckCodeAndEveryAnswerIsSealed) {
    const auto confirm = Agree("");
    EXPECT_TRUE(m_handshake->OnConfirm(confirm));
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_NE(view.questions[0].find("Check code " +
                                     seal::FormatCheckCode(m_handshake->Keys()->checkCode) +
                                     " with the sender."),
              std::string::npos);
    EXPECT_EQ(view.model.strStatus, "Receiving file " + *view.savePath + "... (fast lane, sealed)");
    // The acceptance, sealed; its token names the agreed features.
    bool replied = false;
    for (const auto& msg : Answers()) {
        if (msg[0] != MSG_SEND_REPLY) continue;
        replied = true;
        EXPECT_EQ(fl::ReadReply(msg, kNonce, kFeatures), kFeatures);
    }
    EXPECT_TRUE(replied);
}

TEST_F(SealedEngineTest, AWrongCodeEndsTheSessionBeforeTheQuestion) {
    kv::CommandLine cmd;
    cmd.strCode = "tulip";
    const auto confirm = Agree("tulips", cmd);
    EXPECT_FALSE(m_handshake->OnConfirm(confirm));
    EXPECT_TRUE(view.questions.empty());
    EXPECT_NE(dlg->State(), STATE_RECEIVING);
    ASSERT_FALSE(view.boxes.empty());
    EXPECT_EQ(view.boxes.back(), "The code did not match; nothing was sent.");
}

// The window's code button: a fresh code, copied, that this copy's next session must prove.
TEST_F(SealedEngineTest, TheCodeButtonMakesAFreshCodeThatTheNextSessionMustProve) {
    std::string code;
    const auto confirm = Agree("", {}, [&] {
        dlg->OnNewCode();
        ASSERT_EQ(view.clipboard.size(), 1u);
        code = view.clipboard[0];
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_NE(view.boxes[0].find(code), std::string::npos);
        view.boxes.clear();
    });
    EXPECT_EQ(code.size(), 19u);
    EXPECT_FALSE(m_handshake->OnConfirm(confirm));  // the peer did not know it
    EXPECT_TRUE(view.questions.empty());
    ASSERT_FALSE(view.boxes.empty());
    EXPECT_EQ(view.boxes.back(), "The code did not match; nothing was sent.");
}

// After the keys, nothing plain and nothing that does not open is acted on or answered: a
// forged close, completion, pass end, digest, data, a message with a huge sequence number, a
// record changed in one byte, a replayed record and random bytes. The genuine close that
// follows still ends the session.
TEST_F(SealedEngineTest, WhatDoesNotOpenIsDroppedUnansweredAndUnread) {
    Agree("");
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    Answers();
    std::vector<std::vector<uint8_t>> forged;
    for (const MessageType type : {MSG_CLOSE, MSG_COMPLETE, MSG_PASS_DONE}) {
        for (const uint32_t seq : {peerSeq, 0x7FFFFFF0u, kv::SEQ_UNSEQUENCED}) {
            auto msg = HeaderOnly(type);
            kv::StampSeqSession(msg, seq, peerSession);
            forged.push_back(msg);
        }
    }
    std::vector<uint8_t> digest(kv::FILE_DIGEST_SIZE);
    kv::BuildFileDigest(digest, {kv::DIGEST_XXH3_128, 1, 2});
    kv::StampSeqSession(digest, peerSeq, peerSession);
    forged.push_back(digest);
    std::vector<uint8_t> data(kv::DATA_HEAD_SIZE + 100, 0x5A);
    kv::WriteDataHeader(data, static_cast<uint16_t>(data.size()), peerSession);
    kv::WriteDataChunk(data, 0, 100);
    forged.push_back(data);
    auto changed = Sealed(HeaderOnly(MSG_CLOSE), peerSeq);
    changed[changed.size() / 2] ^= 1;
    forged.push_back(changed);
    std::mt19937 random(7);
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> junk(1 + random() % 300);
        for (auto& b : junk) b = static_cast<uint8_t>(random());
        if (i % 2) junk[0] = seal::MSG_SEALED;
        forged.push_back(junk);
    }
    // A genuine record, taken once, then again.
    const auto sound = Sealed(HeaderOnly(MSG_SOUND), peerSeq++);
    peer.Send(sound, dlg->LocalPort());
    Pump(30);
    EXPECT_EQ(Answers().size(), 1u);  // its acknowledgement
    forged.push_back(sound);
    for (const auto& msg : forged) peer.Send(msg, dlg->LocalPort());
    Pump(100);
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_TRUE(view.boxes.empty());
    peer.Send(Sealed(HeaderOnly(MSG_CLOSE), peerSeq++), dlg->LocalPort());
    EXPECT_TRUE(PumpUntil([&] { return dlg->State() != STATE_RECEIVING; }));
}

// Chunks written in place go to the file together, a batch at a time; a record among them
// that does not open leaves its chunk unwritten and missing, whatever it carried.
TEST_F(SealedEngineTest, AChunkWhoseRecordDoesNotOpenIsNeverWritten) {
    constexpr uint32_t kChunk = 1000;
    constexpr uint32_t kSize = 3 * kChunk + 10;
    Agree(
        "", {}, [] {}, kSize);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    Answers();
    const auto chunk = [&](uint32_t no) {
        return SealedChunk(no * kChunk, no < 3 ? kChunk : 10, no);
    };
    for (uint32_t no = 0; no < 4; ++no) {
        auto record = chunk(no);
        if (no == 1) record[kv::seal::RECORD_HEAD_SIZE + 30] ^= 0x40;
        peer.Send(record, dlg->LocalPort());
    }
    Pump(50);
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    const std::filesystem::path partial = dir / ".received.bin.kvpart";
    std::vector<uint8_t> held(kSize);
    {
        std::ifstream in(partial, std::ios::binary);
        in.read(reinterpret_cast<char*>(held.data()), kSize);
    }
    const auto all = FileBytes(0, kSize);
    EXPECT_TRUE(std::equal(held.begin(), held.begin() + kChunk, all.begin()));
    EXPECT_TRUE(std::all_of(held.begin() + kChunk, held.begin() + 2 * kChunk, [](uint8_t b) {
        return b == 0;
    })) << "the altered record's chunk was written";
    EXPECT_TRUE(std::equal(held.begin() + 2 * kChunk, held.end(), all.begin() + 2 * kChunk));
    peer.Send(chunk(1), dlg->LocalPort());
    peer.Send(SealedDigest(all), dlg->LocalPort());
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() != STATE_RECEIVING; }));
    EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
    std::ifstream in(dir / "received.bin", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), all);
}

// Data records open only in a session whose offer carried them; there a chunk in one is written
// like one in a whole record, and one altered never is.
class DataRecordTest : public SealedEngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DataRecordTest, DataRecordsAreTakenOnlyWhereTheOfferCarriedThem) {
    constexpr uint32_t kChunk = 1000;
    constexpr uint32_t kSize = 2 * kChunk;
    const bool offered = GetParam();
    std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
    kv::BuildSendRequest(request, kSize, TRANSPORT_UDP, peer.port, "data.bin");
    ASSERT_TRUE(kv::WriteOfferWithFile(
        request, kNonce, kWide | (offered ? fl::FEATURE_DATA_RECORDS : 0u), {kSize, 1234}));
    Agree(
        "", {}, [] {}, kSize, request);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    Answers();
    auto altered = SealedChunk(kChunk, kChunk, 1, true);
    altered[seal::DATA_RECORD_HEAD_SIZE + 30] ^= 0x40;
    peer.Send(SealedChunk(0, kChunk, 0, true), dlg->LocalPort());
    peer.Send(altered, dlg->LocalPort());
    Pump(50);
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    std::vector<uint8_t> held(kSize);
    {
        std::ifstream in(dir / ".received.bin.kvpart", std::ios::binary);
        in.read(reinterpret_cast<char*>(held.data()), kSize);
    }
    const auto all = FileBytes(0, kSize);
    EXPECT_EQ(std::equal(held.begin(), held.begin() + kChunk, all.begin()), offered);
    EXPECT_TRUE(std::all_of(held.begin() + kChunk, held.end(), [](uint8_t b) { return b == 0; }));
    // What is missing comes in whole records, which every sealed session takes.
    if (!offered) peer.Send(SealedChunk(0, kChunk, 2), dlg->LocalPort());
    peer.Send(SealedChunk(kChunk, kChunk, 3), dlg->LocalPort());
    peer.Send(SealedDigest(all), dlg->LocalPort());
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() != STATE_RECEIVING; }));
    EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
    std::ifstream in(dir / "received.bin", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), all);
}

INSTANTIATE_TEST_SUITE_P(Offer, DataRecordTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Offered" : "NotOffered");
});

// The records of the TCP data stream open together, a group at a time, and are written behind
// the groups that follow; one that does not open, or comes again, ends the stream there: what
// came before it is written, nothing of it or after.
struct StreamCase {
    const char* name;
    std::vector<uint64_t> numbers;  // the records' numbers, in stream order; none: 0, 1, 2...
    size_t bad;                     // the first record not taken; all are when it is count
    bool flip;                      // that record altered rather than numbered again
    uint32_t count = 8;             // records
};

class SealedStreamTest : public SealedEngineTest,
                         public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SealedStreamTest, TheStreamEndsAtItsFirstRecordThatDoesNotOpenOrComesAgain) {
    constexpr uint32_t kChunk = 1000;
    const StreamCase& c = GetParam();
    const uint32_t kCount = c.count;
    Agree(
        "", {}, [] {}, kCount * kChunk);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    const seal::RecordKey key(m_handshake->Keys()->stream, m_handshake->Keys()->cipher);
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < kCount; ++i) {
        // Record i carries chunk i, whatever its number.
        std::vector<uint8_t> msg(kv::DATA64_HEAD_SIZE + kChunk + kv::DATA_TRAILER_SIZE);
        kv::WriteData64Header(msg, static_cast<uint16_t>(msg.size()), peerSession);
        kv::WriteData64Chunk(msg, i * kChunk, static_cast<uint16_t>(kChunk));
        const auto bytes = FileBytes(i * kChunk, kChunk);
        std::copy(bytes.begin(), bytes.end(), msg.begin() + kv::DATA64_HEAD_SIZE);
        kv::WriteDataTrailer(msg, {i, 5000 + i});
        std::vector<uint8_t> record(msg.size() + seal::RECORD_OVERHEAD);
        const uint64_t pn = c.numbers.empty() ? i : c.numbers[i];
        ASSERT_EQ(key.Seal(record, msg, peerSession, pn), record.size());
        if (c.flip && i == c.bad) record[seal::RECORD_HEAD_SIZE + 40] ^= 0x10;
        stream.insert(stream.end(), record.begin(), record.end());
    }
    int engineEnd = -1;
    kv::Fd sender = AttachTcpData(&engineEnd);
    // A stream longer than a socket holds at the least is fed while the engine takes it; a
    // shorter one lies whole in the socket before the engine reads it.
    if (stream.size() <= 64 * 1024) {
        ASSERT_TRUE(kv::SendAll(sender.Get(), stream.data(), stream.size()));
        ASSERT_TRUE(PumpUntil([&] {
            int n = 0;
            ::ioctl(engineEnd, FIONREAD, &n);
            return n >= static_cast<int>(stream.size());
        }));
    } else {
        std::thread feed([&] { kv::SendAll(sender.Get(), stream.data(), stream.size()); });
        const bool fed = PumpUntil([&] {
            OnTcpDataReceive();
            return BytesDone() == kCount * kChunk;
        });
        if (!fed) ::shutdown(sender.Get(), SHUT_RDWR);
        feed.join();
        ASSERT_TRUE(fed);
    }
    OnTcpDataReceive();
    EXPECT_EQ(TcpDataOpen(), c.bad == kCount) << "a stream with every record taken goes on";
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_TRUE(view.boxes.empty());
    std::vector<uint8_t> held(kCount * kChunk);
    std::ifstream in(dir / ".received.bin.kvpart", std::ios::binary);
    in.read(reinterpret_cast<char*>(held.data()), static_cast<std::streamsize>(held.size()));
    const auto all = FileBytes(0, kCount * kChunk);
    const size_t good = c.bad * kChunk;
    EXPECT_TRUE(std::equal(held.begin(), held.begin() + good, all.begin()));
    EXPECT_TRUE(std::all_of(held.begin() + good, held.end(), [](uint8_t b) { return b == 0; }))
        << "a chunk at or after the first record not taken was written";
}

INSTANTIATE_TEST_SUITE_P(
    Records, SealedStreamTest,
    ::testing::Values(StreamCase{"Altered", {0, 1, 2, 3, 4, 5, 6, 7}, 3, true},
                      StreamCase{"Again", {0, 1, 2, 2, 3, 4, 5, 6}, 3, false},
                      StreamCase{"Older", {0, 1, 5, 4, 6, 7, 8, 9}, 3, false},
                      StreamCase{"Skipped", {0, 2, 3, 9, 10, 11, 12, 13}, 8, false},
                      // groups of 64 in turn through every mirror, twice
                      StreamCase{"ManyGroups", {}, 6 * 64 + 5, false, 6 * 64 + 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the sealing offer says, a copy that speaks only the base protocol, and a copy
// whose peer turns out to be one, send nothing but base messages: no key agreement, no record.
void ExpectOnlyBaseMessages(const std::vector<std::vector<uint8_t>>& sent) {
    for (const auto& msg : sent) {
        const kv::MessageRule* rule = kv::RuleFor(msg[0]);
        EXPECT_TRUE(rule && rule->nFeatures == 0) << "type " << int(msg[0]);
    }
}

TEST_F(SealedEngineTest, AClassicReceiverOfASealingOfferSendsOnlyBaseMessages) {
    ASSERT_TRUE(Start(ClassicCmd()));
    HoldTimers();
    view.answers.push_back(true);
    view.savePath = (dir / "received.bin").string();
    std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
    kv::BuildSendRequest(request, 3000, TRANSPORT_UDP, peer.port, "data.bin");
    ASSERT_TRUE(fl::WriteOffer(request, kNonce, kFeatures));
    PeerSend(request);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    auto sent = TakeSent();
    const auto reply = Tick(false);
    ASSERT_EQ(reply.size(), kv::SEND_REPLY_SIZE);
    EXPECT_EQ(reply[13] | reply[14], 0);  // no token of any feature
    for (auto& msg : TakeSent()) sent.push_back(msg);
    EXPECT_FALSE(sent.empty());
    ExpectOnlyBaseMessages(sent);
    EXPECT_EQ(view.model.strStatus, "Receiving file " + *view.savePath + "...");
}

TEST_F(SealedEngineTest, ASealingSenderAnsweredByABasePeerSendsOnlyBaseMessages) {
    ASSERT_TRUE(Start({}));
    HoldTimers();
    UserSendsFile(WritePayload("out.bin", std::string(5000, 'x')));
    const auto request = Tick();
    ASSERT_TRUE(fl::ReadOffer(request));  // it did offer to seal
    std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
    kv::BuildSendReply(reply, true);
    PeerSend(reply);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_SENDING; }));
    auto sent = TickAll();
    Pump(30);
    for (auto& msg : TakeSent()) sent.push_back(msg);
    for (auto& msg : peer.Drain()) sent.push_back(msg);
    ExpectOnlyBaseMessages(sent);
    EXPECT_EQ(view.model.strStatus.find("sealed"), std::string::npos);
}

// A sending copy puts its data in data records only where the receiver's reply shows that it
// knows them; a copy of an earlier version, which does not, gets whole records as before.
TEST_F(SealedEngineTest, ASenderUsesDataRecordsOnlyWithAReceiverThatKnowsThem) {
    struct Case {
        const char* what;
        uint32_t known;  // the features the receiving copy knows
        uint8_t type;
        size_t overhead;
    };
    const Case cases[] = {
        {"a copy that knows them", fl::FEATURES_KNOWN, seal::MSG_SEALED_DATA,
         seal::DATA_RECORD_OVERHEAD},
        {"a copy of an earlier version", fl::FEATURES_KNOWN & ~uint32_t{fl::FEATURE_DATA_RECORDS},
         seal::MSG_SEALED, seal::RECORD_OVERHEAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Start({}));
        HoldTimers();
        UserSendsFile(WritePayload("out.bin", std::string(20000, 'x')));
        const auto request = Tick(false);
        const auto offer = fl::ReadOffer(request);
        ASSERT_TRUE(offer);
        ASSERT_TRUE(offer->features & fl::FEATURE_DATA_RECORDS);
        const uint32_t sender = kv::ReadHeader(request)->nSession;
        seal::ReceiverHandshake receiver(request, offer->nonce, "", peerSession);
        peer.Send(receiver.Hello(), dlg->LocalPort());
        std::vector<uint8_t> reply;
        ASSERT_TRUE(PumpUntil([&] {
            for (auto& msg : peer.Drain(10))
                if (msg[0] == seal::MSG_SEAL_REPLY) reply = msg;
            return !reply.empty();
        }));
        const auto keys = receiver.OnReply(reply);
        ASSERT_TRUE(keys);
        peer.Send(receiver.Confirm(), dlg->LocalPort());
        kv::SealedLink link(*keys, false, sender);
        uint32_t seq = 0;
        const auto send = [&](std::vector<uint8_t> msg) {
            kv::StampSeqSession(msg, seq++, peerSession);
            std::vector<uint8_t> record(msg.size() + seal::RECORD_OVERHEAD);
            record.resize(link.Seal(record, msg, peerSession));
            peer.Send(record, dlg->LocalPort());
        };
        // The acceptance, as the receiving copy makes it, then a pass over the whole file.
        std::vector<uint8_t> accept(kv::SEND_REPLY_SIZE);
        kv::BuildSendReply(accept, true);
        fl::WriteReply(accept, {fl::VERSION, offer->features & c.known, offer->nonce});
        send(accept);
        kv::CRangeList whole;
        whole.AddRange(0, 20000);
        kv::PackChunkRequests(kv::RangesOf(whole.GetHead()), kv::Offsets::Bits64,
                              kv::MAX_BIG_CHUNK_REQUEST, [&](std::span<const uint8_t> m) {
                                  send({m.begin(), m.end()});
                              });
        send(HeaderOnly(MSG_PASS_START));
        std::vector<std::vector<uint8_t>> data;
        ASSERT_TRUE(PumpUntil([&] {
            for (auto& msg : peer.Drain(10))
                if (msg.size() > 1000) data.push_back(msg);
            return !data.empty();
        }));
        std::vector<uint8_t> out(65536);
        for (const auto& d : data) {
            EXPECT_EQ(d[0], c.type);
            const auto inner = link.Open(d, out);
            ASSERT_TRUE(inner);
            const auto header = kv::ReadHeader(*inner);
            EXPECT_EQ(header->bType, kv::MSG_DATA64);
            EXPECT_EQ(header->nSession, sender);
            EXPECT_EQ(d.size(), inner->size() + c.overhead);
        }
        dlg->DestroyWindow();
        dlg.reset();
        peer.Drain();
    }
}

}  // namespace
