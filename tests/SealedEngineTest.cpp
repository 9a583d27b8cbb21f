// The engine as the receiving side of a sealed session, with the test as a sending copy that
// runs the key agreement itself and then, as a third party would, sends what it likes.
#include <random>

#include "crypto/Handshake.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/MessageTable.h"
#include "tests/EngineFixture.h"
#include "transfer/SealedLink.h"

namespace fl = kv::fastlane;
namespace seal = kv::seal;

namespace {

constexpr uint64_t kNonce = 0x0123456789ABCDEFull;
constexpr uint32_t kFeatures = fl::FEATURE_FAST_CHANNEL | fl::FEATURE_SEALED;

class SealedEngineTest : public CTransferDlgTest {
  protected:
    // The peer's sealing offer, the engine's hello, the peer's reply; returns the engine's
    // confirmation. The engine then asks its user, who answers yes unless told otherwise.
    std::vector<uint8_t> Agree(
        const std::string& peerCode, CommandLine cmd = {},
        const std::function<void()>& started = [] {}) {
        EXPECT_TRUE(Start(cmd));
        started();
        HoldTimers();
        view.answers.push_back(true);
        view.savePath = (dir / "received.bin").string();
        std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
        kv::BuildSendRequest(request, 3000, TRANSPORT_UDP, peer.port, "data.bin");
        EXPECT_TRUE(fl::WriteOffer(request, kNonce, kFeatures));
        kv::StampSeqSession(request, peerSeq, peerSession);
        m_handshake = std::make_unique<seal::SenderHandshake>(request, kNonce, peerCode);
        PeerSend(request);
        std::vector<uint8_t> hello;
        for (auto& msg : peer.Drain())
            if (msg[0] == seal::MSG_SEAL_HELLO) hello = msg;
        EXPECT_EQ(dlg->State(), STATE_PROMPT);
        EXPECT_TRUE(view.questions.empty());  // nobody is asked before the keys stand
        const auto reply = m_handshake->OnHello(hello);
        EXPECT_TRUE(reply);
        if (!reply) return {};
        peer.Send(*reply, dlg->LocalPort());
        std::vector<uint8_t> confirm;
        PumpUntil([&] {
            for (auto& msg : peer.Drain(10)) {
                if (msg[0] == seal::MSG_SEAL_CONFIRM)
                    confirm = msg;
                else if (!confirm.empty())
                    m_after.push_back(msg);  // the engine went on at once
            }
            return !confirm.empty();
        });
        m_link = std::make_unique<SealedLink>(*m_handshake->Keys(), true);
        return confirm;
    }
    // A message of the peer's, sealed as the genuine sender seals it.
    std::vector<uint8_t> Sealed(std::vector<uint8_t> msg, uint32_t seq) {
        kv::StampSeqSession(msg, seq, peerSession);
        std::vector<uint8_t> record(msg.size() + seal::RECORD_OVERHEAD);
        record.resize(m_link->Seal(record, msg, peerSession));
        return record;
    }
    // What the engine sent back, opened with the peer's keys; nothing of it may be plain.
    std::vector<std::vector<uint8_t>> Answers() {
        std::vector<std::vector<uint8_t>> opened;
        std::vector<uint8_t> out(kv::MAX_MESSAGE);
        auto received = std::exchange(m_after, {});
        for (auto& msg : peer.Drain()) received.push_back(msg);
        for (auto& msg : received) {
            auto inner = m_link->Open(msg, out);
            EXPECT_TRUE(inner) << "a plain datagram of type " << int(msg[0]);
            if (inner) opened.emplace_back(inner->begin(), inner->end());
        }
        return opened;
    }

    std::unique_ptr<seal::SenderHandshake> m_handshake;
    std::unique_ptr<SealedLink> m_link;
    std::vector<std::vector<uint8_t>> m_after;  // what came with the confirmation
};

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
    CommandLine cmd;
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

}  // namespace
