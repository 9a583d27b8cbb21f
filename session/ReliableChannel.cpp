#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol/FastLane.h"
#include "protocol/Messages.h"
#include "session/TransferDlg.h"

namespace kv {

namespace {
constexpr int TRIES_BEFORE_WARNING = 50;
}

void CTransferDlg::QueueReliable(std::span<const uint8_t> msg) {
    std::array<uint8_t, kv::MAX_BIG_CHUNK_REQUEST> copy;
    std::memcpy(copy.data(), msg.data(), msg.size());
    kv::StampSeqSession({copy.data(), msg.size()}, m_nNextSeq, m_nSessionId);
    if (++m_nNextSeq == kv::SEQ_UNSEQUENCED) m_nNextSeq = 0;
    m_outQueue.Append(copy.data(), static_cast<uint32_t>(msg.size()));
    if (FastChannel()) return SendWindow();
    if (m_nResendTimer) return;
    m_nResendTimer = SetTimer(TIMER_RESEND, RESEND_PERIOD_MS);
    if (!m_nResendTimer) {
        ShutDown(TIMER_FAILED_TEXT);
    }
}

void CTransferDlg::SendUnsequenced(std::span<const uint8_t> msg) {
    if (TrySendUnsequenced(msg)) return;
    EndTransfer("SendTo failed, transfer terminated.");
}

bool CTransferDlg::TrySendUnsequenced(std::span<const uint8_t> msg) {
    std::array<uint8_t, kv::MAX_MESSAGE> copy;
    std::memcpy(copy.data(), msg.data(), msg.size());
    kv::StampSeqSession({copy.data(), msg.size()}, kv::SEQ_UNSEQUENCED, m_nSessionId);
    long sent =
        SendControl({copy.data(), msg.size()}, m_strPeerHost, static_cast<uint16_t>(m_nPeerPort));
    return ControlSent(sent, msg.size());
}

// Whether a control datagram counts as sent: it left whole, or, in the fast lane, the local stack
// refused it for a moment and it is lost as on the path: the channel sends a sequenced one again,
// and a report or an acknowledgement comes again anyway.
bool CTransferDlg::ControlSent(long sent, size_t len) {
    const int err = errno;
    if (sent == static_cast<long>(len)) {
        m_lane.controlFailures.Sent();
        return true;
    }
    return m_lane.controlFailures.Lost(err, m_usClock(), m_lane.nRefusedLostUs);
}

bool CTransferDlg::AckAndFilter(std::span<const uint8_t> msg, const std::string& fromHost,
                                uint16_t fromPort) {
    uint32_t seq = kv::ReadHeader(msg)->nSeq;
    if (seq == kv::SEQ_UNSEQUENCED) return true;
    // A held message was acknowledged when it came.
    const bool held = std::exchange(m_lane.bTakingHeld, false);
    if ((!held && !SendAck(seq, fromHost, fromPort)) || seq < m_nExpectSeq) return false;
    m_nExpectSeq = seq + 1;
    if (m_nExpectSeq == kv::SEQ_UNSEQUENCED) m_nExpectSeq = 0;
    return true;
}

bool CTransferDlg::SendAck(uint32_t seq, const std::string& toHost, uint16_t toPort) {
    uint8_t ack[kv::ACK_SIZE];
    kv::BuildAck(ack, m_nSessionId, seq);
    if (ControlSent(SendControl(ack, toHost, toPort), sizeof ack)) return true;
    EndTransfer("SendTo failed, transfer terminated.");
    return false;
}

void CTransferDlg::OnAck(std::span<const uint8_t> msg) {
    const uint32_t seq = *kv::ReadAckedSeq(msg);
    if (FastChannel()) return OnFastAck(seq);
    if (m_outQueue.IsEmpty() || m_outQueue.HeadSeq() != seq) return;
    m_outQueue.PopHead();
    NoteAcked(seq);
}

// The sender has the pass's start: from now on it may say the pass is done.
void CTransferDlg::NoteAcked(uint32_t seq) {
    if (seq == m_transfer.nPassStartSeq &&
        m_transfer.senderPass == TransferState::SenderPass::Asked)
        m_transfer.senderPass = TransferState::SenderPass::Running;
}

// One try of the head; false when the send failed and ended the transfer.
bool CTransferDlg::SendHead() {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    m_outQueue.PeekHead(data, len, m_usClock());
    return SendSequenced({data, len});
}

bool CTransferDlg::SendSequenced(std::span<const uint8_t> msg) {
    long sent = SendControl(msg, m_strPeerHost, static_cast<uint16_t>(m_nPeerPort));
    if (ControlSent(sent, msg.size())) return true;
    EndTransfer("SendTo failed, connection terminated.");
    return false;
}

// True at every 50th try of the same head, after warning the user.
bool CTransferDlg::WarnAfterManyTries() {
    if (m_outQueue.HeadTries() != TRIES_BEFORE_WARNING) return false;
    m_strStatus = "Warning: connection timeout..";
    UpdateData(false);
    m_outQueue.SetHeadTries(0);
    return true;
}

void CTransferDlg::OnResendTick() {
    if (!m_outQueue.IsEmpty()) {
        if (!SendHead() || !WarnAfterManyTries()) return;
    } else {
        StopTimer(m_nResendTimer);
    }
    if (m_nState == STATE_CLOSING) SetState(STATE_WAITING);
}

}  // namespace kv
