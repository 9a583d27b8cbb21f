#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "protocol/BigFileMessages.h"
#include "protocol/FastMessages.h"
#include "protocol/MessageTable.h"
#include "protocol/Messages.h"
#include "protocol/SealedName.h"
#include "protocol/SetMessages.h"
#include "session/TransferDlg.h"

namespace kv {

void CTransferDlg::OnControlReceive() {
    if (m_bInBatch) {
        // A nested loop inside a handler: the batch is still being read from, so the rest of
        // it goes first, one datagram per notification, and then single ones.
        if (m_nBatchNext < m_nBatchCount) {
            std::string fromHost;
            uint16_t fromPort = 0;
            return OnBatchDatagram(m_nBatchNext++, fromHost, fromPort);
        }
        return TakeOneDatagram();
    }
    int n = m_io->Receive(m_batch);
    // An ICMP error fails the next receive once, and waits in the error queue.
    if (n < 0) n = m_io->Receive(m_batch);
    if (n < 0) {
        ShutDown("Receive failed!");
        return;
    }
    // Woken with nothing to read: an error is queued.
    if (n == 0) return TakeNetErrors();
    m_bInBatch = true;
    m_nBatchCount = static_cast<size_t>(n);
    m_ahead.Open(
        m_sealed, false, m_nBatchCount, [this](size_t i) { return m_batch.Bytes(i); },
        [this](size_t i, size_t size) {
            return std::span<uint8_t>(m_opened.get() + m_batch.Position(i), size);
        });
    // The source strings keep their storage from one datagram to the next.
    std::string fromHost;
    uint16_t fromPort = 0;
    for (m_nBatchNext = 0; m_nBatchNext < m_nBatchCount;)
        OnBatchDatagram(m_nBatchNext++, fromHost, fromPort);
    m_bInBatch = false;
    m_nBatchCount = 0;
    FlushScratch();
}

void CTransferDlg::OnBatchDatagram(size_t i, std::string& fromHost, uint16_t& fromPort) {
    m_batch.Source(i, fromHost, fromPort);
    const std::span<const uint8_t> bytes = m_batch.Bytes(i);
    OnDatagram(bytes, m_batch.SentLength(i), fromHost, fromPort,
               {m_opened.get() + m_batch.Position(i), bytes.size()},
               m_ahead.For(i, m_sealed.get()));
}

bool CTransferDlg::InBatch(std::span<const uint8_t> bytes) const {
    const uint8_t* p = bytes.data();
    return m_batch.Holds(p) || (std::less_equal<>()(m_opened.get(), p) &&
                                std::less<>()(p, m_opened.get() + m_batch.Room()));
}

void CTransferDlg::TakeOneDatagram() {
    std::array<uint8_t, MAX_DATAGRAM> buf;
    std::array<uint8_t, MAX_DATAGRAM> opened;
    std::string fromHost;
    uint16_t fromPort = 0;
    long l = m_io->ReceiveOne(buf, fromHost, fromPort);
    if (l < 0) l = m_io->ReceiveOne(buf, fromHost, fromPort);
    if (l < 0) {
        ShutDown("Receive failed!");
        return;
    }
    if (l == 0) TakeNetErrors();
    const auto sent = static_cast<size_t>(l);
    OnDatagram({buf.data(), std::min(sent, buf.size())}, sent, fromHost, fromPort, opened, nullptr);
}

void CTransferDlg::OnDatagram(std::span<const uint8_t> msg, size_t sentLength,
                              const std::string& fromHost, uint16_t fromPort,
                              std::span<uint8_t> room, const kv::COpenAhead::Opening* ahead) {
    // A base peer sends at most 4096 bytes; a longer datagram is none of its and is dropped.
    // Only a copy in the fast lane may send more.
    if (sentLength > m_lane.nMaxDatagram || sentLength > msg.size()) return;
    if (m_nState == STATE_SHUTDOWN) return;
    bool ready = m_nState == STATE_READY;
    if (!ready &&
        (fromHost != m_strPeerHost || (fromPort != static_cast<uint32_t>(m_nPeerPort) &&
                                       fromPort != static_cast<uint32_t>(m_nPeerDataPort))))
        return;
    // A session that seals reads nothing of the peer's before it opened; its own room per
    // datagram, since a handler may run a nested loop that takes the next one.
    if (!ready && (m_sealSender || m_sealReceiver)) {
        const auto inner = OpenFromPeer(msg, room, ahead);
        if (!inner || m_nState == STATE_SHUTDOWN) return;
        msg = *inner;
    }
    auto header = kv::ReadHeader(msg);
    if (!header || msg.size() < header->wLength) return;
    if (!ready) {
        if (m_nPeerSessionId == 0) {
            m_nPeerSessionId = header->nSession;
        } else if (header->nSession != m_nPeerSessionId) {
            return;
        }
        NotePeerDatagram();
        if (m_nState == STATE_ASKING && !m_bPeerReached) OnPeerReached();
    }
    m_lane.nLastHeardUs = m_usClock();
    if (HoldIfAhead(msg, fromHost, fromPort)) return;
    Dispatch(msg, fromHost, fromPort);
    DeliverHeld();
}

void CTransferDlg::Dispatch(std::span<const uint8_t> msg, const std::string& fromHost,
                            uint16_t fromPort) {
    const uint8_t type = msg[0];
    // A type of the fast lane is read only where its features were agreed; any other session
    // drops it like every unknown type.
    const kv::MessageRule* rule = kv::RuleFor(type);
    if (!rule || (m_lane.nFeatures & rule->nFeatures) != rule->nFeatures) return;
    if (type == MSG_ACK && m_nState == STATE_WAITING && FastChannel()) return OnLingerAck(msg);
    kv::Acceptance acceptance = LaneAcceptance(type);
    if (acceptance == kv::Acceptance::Drop || acceptance == kv::Acceptance::AckRepeat) {
        // A message whose acknowledgement was lost comes again once this side has moved on to a
        // state that takes no such message; unanswered, it would hold up everything the peer
        // queued behind it. A number already taken is acknowledged and nothing more.
        if (m_nState != STATE_READY && type != MSG_ACK &&
            kv::CheckLength(msg) == kv::LengthVerdict::Ok) {
            if (uint32_t seq = kv::ReadHeader(msg)->nSeq;
                seq != kv::SEQ_UNSEQUENCED && seq < m_nExpectSeq)
                AckAndFilter(msg, fromHost, fromPort);
        }
        return;
    }
    // A set's request carries a name a base peer would not take, so that it never sees one.
    if (type == MSG_SEND_REQUEST && acceptance == kv::Acceptance::Accept && SetOffered(msg))
        return OnSendRequest(msg, fromHost, fromPort);
    switch (kv::CheckLength(msg)) {
        case kv::LengthVerdict::Ok:
            break;
        case kv::LengthVerdict::Drop:
            return;
        case kv::LengthVerdict::Bad:
            EndTransferOnError("Bad datagram, transfer terminated.");
            return;
    }
    if (type == MSG_SEND_REQUEST) return OnSendRequest(msg, fromHost, fromPort);
    if (type == MSG_ACK) return OnAck(msg);
    if (type == kv::MSG_FEEDBACK) return OnFeedback(msg);
    // The sender can end only a pass it has been told to start: a new MSG_PASS_DONE that comes
    // before the acknowledgement of this pass's MSG_PASS_START (lost, or overtaken on the way)
    // is left unacknowledged, and so comes again once that is in.
    if (type == MSG_PASS_DONE && m_transfer.senderPass == TransferState::SenderPass::Asked &&
        kv::ReadHeader(msg)->nSeq >= m_nExpectSeq)
        return;
    if (!AckAndFilter(msg, fromHost, fromPort)) return;
    if (acceptance == kv::Acceptance::AckIgnore) return;
    switch (type) {
        case MSG_SOUND:
            return OnSound();
        case MSG_SEND_REPLY:
            return OnSendReply(msg);
        case MSG_DATA:
        case kv::MSG_DATA64:
            return OnData(msg);
        case kv::MSG_FILE_DIGEST:
            return OnFileDigest(msg);
        case MSG_COMPLETE:
            return OnComplete();
        case MSG_CHUNK_REQUEST:
        case kv::MSG_CHUNK_REQUEST64:
            return OnChunkRequest(msg);
        case MSG_PASS_DONE:
            return OnPassDone();
        case MSG_PASS_START:
            return OnPassStart();
        case MSG_RATE_REPORT:
        case kv::MSG_RATE_REPORT64:
            return OnRateReport(msg);
        case MSG_CLOSE:
            return OnPeerClose();
        case MSG_SET_TRANSPORT:
            return OnSetTransport(msg);
        case MSG_TCP_PORT:
            return OnTcpPort(msg);
        case kv::MSG_SET_STATEMENT:
            return OnSetStatementPart(msg);
        case kv::MSG_SET_DIGESTS:
            return OnSetDigests(msg);
        case kv::MSG_FILE_NAME:
            return OnFileName(msg);
        default:
            return;
    }
}

void CTransferDlg::OnPeerClose() {
    if (m_view.ActivePopup() == PopupKind::SaveAs) m_view.CancelPopup();
    bool closing = m_nState == STATE_CLOSING;
    SetState(STATE_WAITING);
    if (!closing) {
        Box("Connection closed by remote site! Transfer terminated.");
    } else {
        LingerForPeer();
    }
}

}  // namespace kv
