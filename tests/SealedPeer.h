#pragma once
// The engine as the receiving side of a sealed session, with the test as a sending copy that
// runs the key agreement itself and then, as a third party would, sends what it likes.
#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "crypto/Handshake.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "tests/EngineFixture.h"
#include "transfer/FileDigest.h"
#include "transfer/SealPool.h"
#include "transfer/SealedLink.h"

namespace fl = kv::fastlane;
namespace seal = kv::seal;

constexpr uint64_t kNonce = 0x0123456789ABCDEFull;
constexpr uint32_t kFeatures = fl::FEATURE_FAST_CHANNEL | fl::FEATURE_SEALED;
constexpr uint32_t kWide = kFeatures | fl::FEATURE_FEEDBACK | fl::FEATURE_DIGEST;

class SealedEngineTest : public CTransferDlgTest {
  protected:
    // The peer's sealing offer, the engine's hello, the peer's reply; returns the engine's
    // confirmation. The engine then asks its user, who answers yes unless told otherwise. With
    // a wideSize the offer is of a file written in place, of that size; a request given, not
    // yet stamped, is offered as it stands.
    std::vector<uint8_t> Agree(
        const std::string& peerCode, kv::CommandLine cmd = {},
        const std::function<void()>& started = [] {}, uint64_t wideSize = 0,
        std::vector<uint8_t> request = {}) {
        EXPECT_TRUE(Start(cmd));
        started();
        HoldTimers();
        view.answers.push_back(true);
        view.savePath = (dir / "received.bin").string();
        if (request.empty()) {
            request.resize(kv::SEND_REQUEST_SIZE);
            kv::BuildSendRequest(request, wideSize ? static_cast<uint32_t>(wideSize) : 3000,
                                 TRANSPORT_UDP, peer.port, "data.bin");
            EXPECT_TRUE(wideSize ? kv::WriteOfferWithFile(request, kNonce, kWide, {wideSize, 1234})
                                 : fl::WriteOffer(request, kNonce, kFeatures));
        }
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
        m_link = std::make_unique<kv::SealedLink>(*m_handshake->Keys(), true);
        return confirm;
    }
    // A message of the peer's, sealed as the genuine sender seals it.
    std::vector<uint8_t> Sealed(std::vector<uint8_t> msg, uint32_t seq) {
        kv::StampSeqSession(msg, seq, peerSession);
        std::vector<uint8_t> record(msg.size() + seal::RECORD_OVERHEAD);
        record.resize(m_link->Seal(record, msg, peerSession));
        return record;
    }
    // The file's bytes from offset, as the genuine sender's datagram number no carries them: in
    // a whole record, or in a data record.
    std::vector<uint8_t> SealedChunk(uint32_t offset, uint32_t len, uint32_t no,
                                     bool dataRecord = false) {
        std::vector<uint8_t> msg(kv::DATA64_HEAD_SIZE + len + kv::DATA_TRAILER_SIZE);
        kv::WriteData64Header(msg, static_cast<uint16_t>(msg.size()), peerSession);
        kv::WriteData64Chunk(msg, offset, static_cast<uint16_t>(len));
        const auto bytes = FileBytes(offset, len);
        std::copy(bytes.begin(), bytes.end(), msg.begin() + kv::DATA64_HEAD_SIZE);
        kv::WriteDataTrailer(msg, {no, 5000 + no});
        if (!dataRecord) return Sealed(msg, kv::SEQ_UNSEQUENCED);
        m_link->SealDataRecords();
        std::vector<uint8_t> record(msg.size() + seal::DATA_RECORD_OVERHEAD);
        kv::CSealPool pool(0);
        EXPECT_EQ(m_link->SealBatch(record, msg, msg.size(), peerSession, pool), record.size());
        return record;
    }
    // The sender's digest of the whole file, sealed and sequenced.
    std::vector<uint8_t> SealedDigest(std::span<const uint8_t> file) {
        kv::CDigestStream digest;
        digest.Update(file);
        std::vector<uint8_t> msg(kv::FILE_DIGEST_SIZE);
        kv::BuildFileDigest(msg, {kv::DIGEST_XXH3_128, digest.Value().nLow, digest.Value().nHigh});
        return Sealed(msg, peerSeq++);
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
    std::unique_ptr<kv::SealedLink> m_link;
    std::vector<std::vector<uint8_t>> m_after;  // what came with the confirmation
};
