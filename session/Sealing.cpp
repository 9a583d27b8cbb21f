// Sealed sessions: the key agreement between the request and the question, and the one place
// on each path where a message is sealed or opened. Every fast-lane session between two copies
// is sealed; /code: and /sealed make a side refuse any other.
#include <mutex>

#include "crypto/Handshake.h"
#include "crypto/Record.h"
#include "platform/Format.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/SealedName.h"
#include "session/TransferDlg.h"
#include "transfer/SealedLink.h"

namespace kv {

namespace {

namespace fl = kv::fastlane;
namespace seal = kv::seal;

constexpr int SEAL_RESEND_MS = 250;
constexpr int SEAL_TRIES = 60;  // 15 s of resends
constexpr const char* CODE_MISMATCH_TEXT = "The code did not match; nothing was sent.";

}  // namespace

void CTransferDlg::OnNewCode() {
    if (m_nState != STATE_READY) return;
    m_settings.cmd.strCode = seal::NewCode();
    m_view.SetClipboard(m_settings.cmd.strCode);
    Box(kv::Format("Sessions of this copy are now sealed with the code %s (copied). The other "
                   "side gives the same code with /code:.",
                   m_settings.cmd.strCode.c_str()),
        BoxIcon::Information);
}

bool CTransferDlg::MustSeal() const {
    return m_settings.cmd.bSealed || !m_settings.cmd.strCode.empty();
}

std::string CTransferDlg::FastLaneMark() const {
    if (!FastLane()) return "";
    return m_sealed ? " (fast lane, sealed)" : " (fast lane)";
}

std::string CTransferDlg::CheckCodeText(const char* peer) const {
    if (!m_sealed) return "";
    return kv::Format("Check code %s with the %s.",
                      seal::FormatCheckCode(m_sealed->CheckCode()).c_str(), peer);
}

long CTransferDlg::SendControl(std::span<const uint8_t> msg, const std::string& host,
                               uint16_t port) {
    if (!m_sealed) return m_io->SendTo(msg, host, port);
    const size_t n = m_sealed->Seal(m_sealBuf, msg, m_nSessionId);
    if (n == 0 || m_io->SendTo({m_sealBuf.data(), n}, host, port) != static_cast<long>(n))
        return -1;
    return static_cast<long>(msg.size());
}

void CTransferDlg::SendHandshake(std::span<const uint8_t> msg) {
    m_io->SendTo(msg, m_strPeerHost, static_cast<uint16_t>(m_nPeerPort));
}

// A datagram of the peer in a session that seals or may: the message to go on with, or
// nothing when it was a step of the key agreement or is to be dropped unread.
std::optional<std::span<const uint8_t>> CTransferDlg::OpenFromPeer(
    std::span<const uint8_t> msg, std::span<uint8_t> out, const kv::COpenAhead::Opening* ahead) {
    const uint8_t type = msg.empty() ? 0 : msg[0];
    if (type == seal::MSG_SEALED || type == seal::MSG_SEALED_DATA) {
        if (!m_sealed) return std::nullopt;
        std::optional<std::span<const uint8_t>> inner;
        if (!ahead) {
            inner = m_sealed->Open(msg, out);
        } else if (*ahead) {
            inner = m_sealed->Take(**ahead);
        }
        // Only the receiver's keys open its records: the agreement is confirmed.
        if (inner && m_sealSender && !m_bSealConfirmed) OnSealConfirmed();
        return inner;
    }
    if (m_sealSender) {
        if (type == seal::MSG_SEAL_HELLO) OnSealHello(msg);
        if (type == seal::MSG_SEAL_CONFIRM) OnSealConfirm(msg);
        if (type == seal::MSG_SEAL_HELLO || type == seal::MSG_SEAL_CONFIRM || m_sealed)
            return std::nullopt;
        return msg;  // no hello yet: the peer may speak the base protocol
    }
    if (type == seal::MSG_SEAL_REPLY) OnSealReply(msg);
    // Before the keys, the request may come again when its acknowledgement was lost.
    if (!m_sealed && type == MSG_SEND_REQUEST) return msg;
    return std::nullopt;
}

void CTransferDlg::StartSenderSealing(std::span<const uint8_t> request, uint32_t seq) {
    if (!m_lane.nOfferNonce || !(m_lane.nOfferedFeatures & fl::FEATURE_SEALED)) return;
    std::vector<uint8_t> stamped(request.begin(), request.end());
    kv::StampSeqSession(stamped, seq, m_nSessionId);
    m_sealSender = std::make_unique<seal::SenderHandshake>(stamped, *m_lane.nOfferNonce,
                                                           m_settings.cmd.strCode);
}

bool CTransferDlg::StartReceiverSealing(std::span<const uint8_t> request,
                                        const std::string& fromHost, uint16_t fromPort) {
    if (m_settings.cmd.bClassic) return false;
    const auto offer = fl::TakeOffer(request, m_lane.nOfferNonce);
    if (!offer || !(offer->features & fl::FEATURE_SEALED)) return false;
    if ((offer->features & fl::FEATURE_SIZE64) && !kv::ReadOfferedFile(request)) return false;
    m_strPeerHost = fromHost;
    m_nPeerPort = fromPort;
    m_sealRequest.assign(request.begin(), request.end());
    m_sealReceiver = std::make_unique<seal::ReceiverHandshake>(
        request, offer->nonce, m_settings.cmd.strCode, m_nSessionId);
    AgreeFastLane(offer->features);
    SendHandshake(m_sealReceiver->Hello());
    m_nSealTries = 0;
    m_timerSeal.start(SEAL_RESEND_MS);
    return true;
}

void CTransferDlg::OnSealHello(std::span<const uint8_t> msg) {
    if (m_nState != STATE_ASKING) return;
    if (m_sealed) {
        // Our reply was lost: the same again.
        if (!m_bSealConfirmed) SendHandshake(m_sealSender->Reply());
        return;
    }
    const auto reply = m_sealSender->OnHello(msg);
    if (!reply) return;
    UseKeys(*m_sealSender->Keys(), true);
    // The hello shows the request arrived, whether or not its acknowledgement did.
    if (!m_outQueue.IsEmpty() && m_outQueue.HeadSeq() == 0) m_outQueue.PopHead();
    AgreeFastLane(m_lane.nOfferedFeatures & fl::FEATURES_KNOWN);
    SendHandshake(*reply);
    SendSealedName();
    OnSetAgreed();
    m_nSealTries = 0;
    m_timerSeal.start(SEAL_RESEND_MS);
    m_strStatus = "Asking for send permission... " + CheckCodeText("receiver");
    UpdateData(false);
}

void CTransferDlg::OnSealConfirm(std::span<const uint8_t> msg) {
    if (m_nState != STATE_ASKING || !m_sealed || m_bSealConfirmed) return;
    if (!m_sealSender->OnConfirm(msg)) {
        m_timerSeal.stop();
        EndTransfer(CODE_MISMATCH_TEXT);
        return;
    }
    OnSealConfirmed();
}

void CTransferDlg::OnSealConfirmed() {
    m_bSealConfirmed = true;
    m_timerSeal.stop();
}

void CTransferDlg::OnSealReply(std::span<const uint8_t> msg) {
    if (m_nState != STATE_PROMPT || !m_sealReceiver) return;
    if (m_sealed) {
        // Our confirmation was lost: the same again.
        SendHandshake(m_sealReceiver->Confirm());
        return;
    }
    const auto keys = m_sealReceiver->OnReply(msg);
    if (m_sealReceiver->Confirm().empty()) return;  // not a reply at all
    SendHandshake(m_sealReceiver->Confirm());
    m_timerSeal.stop();
    if (!keys) {
        EndTransfer(CODE_MISMATCH_TEXT);
        return;
    }
    UseKeys(*keys, false);
    if (m_lane.nFeatures & fl::FEATURE_SEALED_NAME) {
        m_bAwaitingName = true;
        return;
    }
    const std::vector<uint8_t> request = m_sealRequest;
    AnswerOffer(request, m_strPeerHost, static_cast<uint16_t>(m_nPeerPort));
}

// Only a code makes sure that the copy the name is told to is the one meant; without it the
// request names the file in the clear, as it always did.
bool CTransferDlg::SealsName() const {
    return !m_settings.cmd.bClassic && !m_settings.cmd.strCode.empty();
}

void CTransferDlg::SendSealedName() {
    if (!(m_lane.nFeatures & fl::FEATURE_SEALED_NAME) || !m_sealedName) return;
    uint8_t msg[kv::FILE_NAME_HEAD_SIZE + kv::FILE_NAME_FIELD];
    QueueReliable({msg, kv::BuildFileName(msg, *m_sealedName)});
}

void CTransferDlg::OnFileName(std::span<const uint8_t> msg) {
    if (!m_bAwaitingName) return;
    m_bAwaitingName = false;
    m_sealedName = kv::ReadFileName(msg);
    const std::vector<uint8_t> request = m_sealRequest;
    AnswerOffer(request, m_strPeerHost, static_cast<uint16_t>(m_nPeerPort));
}

std::string CTransferDlg::OfferedName(const kv::SendRequest& request) const {
    return m_sealedName ? m_sealedName->strName : request.szFileName;
}

bool CTransferDlg::DataRecords() const {
    return (m_lane.nFeatures & fl::FEATURE_DATA_RECORDS) && WideFiles();
}

void CTransferDlg::UseKeys(const kv::seal::SessionKeys& keys, bool sending) {
    std::optional<uint32_t> dataFrom;
    // The sender's id is the request's, which the keys bind.
    if (!sending && DataRecords()) dataFrom = kv::ReadHeader(m_sealRequest)->nSession;
    m_sealed = std::make_shared<kv::SealedLink>(keys, sending, dataFrom);
    std::lock_guard lock(m_shared->mtxJob);
    m_job.pSealed = m_sealed;
    m_job.nSealOverhead = static_cast<int>(seal::RECORD_OVERHEAD);
    m_job.nDatagramSealOverhead = static_cast<int>(seal::RECORD_OVERHEAD);
}

// The reply's token is made of the features the receiver knows: a copy of an earlier version,
// which knows no data records, answers with another one, and its data goes in whole records.
void CTransferDlg::SealDataRecords(std::span<const uint8_t> reply) {
    if (!m_sealed || !DataRecords() || !m_lane.nOfferNonce) return;
    if (!fl::ReadReply(reply, *m_lane.nOfferNonce, m_lane.nOfferedFeatures)) {
        m_lane.nFeatures &= ~uint32_t{fl::FEATURE_DATA_RECORDS};
        return;
    }
    m_sealed->SealDataRecords();
    std::lock_guard lock(m_shared->mtxJob);
    m_job.nDatagramSealOverhead = static_cast<int>(seal::DATA_RECORD_OVERHEAD);
}

void CTransferDlg::OnSealTick() {
    const bool waiting = m_sealReceiver ? !m_sealed : m_sealed && !m_bSealConfirmed;
    if (!waiting || (m_nState != STATE_ASKING && m_nState != STATE_PROMPT)) {
        m_timerSeal.stop();
        return;
    }
    if (++m_nSealTries > SEAL_TRIES) {
        m_timerSeal.stop();
        EndTransfer("No answer from the remote site while agreeing on keys; nothing was sent.");
        return;
    }
    SendHandshake(m_sealReceiver ? m_sealReceiver->Hello() : m_sealSender->Reply());
}

void CTransferDlg::EndSealing() {
    m_timerSeal.stop();
    m_sealSender.reset();
    m_sealReceiver.reset();
    m_sealed.reset();
    m_bSealConfirmed = false;
    m_sealRequest.clear();
    m_sealedName.reset();
    m_bAwaitingName = false;
}

}  // namespace kv
