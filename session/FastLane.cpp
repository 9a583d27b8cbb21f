// The fast lane: what two copies of Kestrovan do once the offer in the request and the token in
// the reply have both been shown. None of it runs with a peer that has not agreed.
#include "protocol/FastLane.h"

#include <algorithm>

#include "crypto/Record.h"
#include "platform/Net.h"
#include "platform/Rand.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastMessages.h"
#include "protocol/Messages.h"
#include "session/TransferDlg.h"

namespace kv {

namespace {

namespace fl = kv::fastlane;

// What this version speaks of the fast lane.
constexpr uint32_t FEATURES_SPOKEN = fl::FEATURE_FAST_CHANNEL | fl::FEATURE_FEEDBACK |
                                     fl::FEATURE_REPAIR | fl::FEATURE_BIG_DATAGRAMS |
                                     fl::FEATURE_SIZE64 | fl::FEATURE_DIGEST | fl::FEATURE_SEALED |
                                     fl::FEATURE_DATA_RECORDS;
// Without room for the file block the offer goes without 64-bit sizes, and so without a digest
// and without data records, which carry MSG_DATA64 only.
constexpr uint32_t FEATURES_WITHOUT_FILE_BLOCK =
    FEATURES_SPOKEN & ~(fl::FEATURE_SIZE64 | fl::FEATURE_DIGEST | fl::FEATURE_DATA_RECORDS);
constexpr int HEARTBEAT_MS = 1000;
constexpr int FEEDBACK_MS = 25;
// A sender that has heard no report for this long, or for a few round trips where those are
// longer, sends no more data until one comes: a receiver that vanished costs the path nothing.
constexpr uint64_t REPORTS_LATE_US = 200'000;
constexpr uint64_t REPORTS_LATE_ROUND_TRIPS = 4;

}  // namespace

void CTransferDlg::OfferFastLane(std::span<uint8_t> request) {
    m_lane.nOfferNonce.reset();
    if (m_settings.cmd.bClassic) return;
    const uint64_t nonce = kv::RandomNonce();
    // A set goes only with 64-bit sizes, which rest on the file block.
    const uint32_t spoken = FEATURES_SPOKEN | (m_set.source ? uint32_t{fl::FEATURE_SET} : 0u) |
                            (m_sealedName ? uint32_t{fl::FEATURE_SEALED_NAME} : 0u);
    // A sealed name takes its time with it.
    const uint64_t mtime = m_sealedName ? 0 : m_wide.nMtimeNs;
    if (kv::WriteOfferWithFile(request, nonce, spoken, {m_nFileSize, mtime})) {
        m_lane.nOfferedFeatures = spoken;
    } else if (fl::WriteOffer(request, nonce, FEATURES_WITHOUT_FILE_BLOCK)) {
        m_lane.nOfferedFeatures = FEATURES_WITHOUT_FILE_BLOCK;
    } else {
        return;
    }
    m_lane.nOfferNonce = nonce;
}

void CTransferDlg::TakeFastLane(std::span<const uint8_t> request, std::span<uint8_t> reply) {
    if (m_settings.cmd.bClassic) return;
    auto offer = fl::TakeOffer(request, m_lane.nOfferNonce);
    if (!offer) return;
    // 64-bit sizes are taken only with the file block they rest on.
    if ((offer->features & fl::FEATURE_SIZE64) && !m_wide.offered) return;
    fl::WriteReply(reply, *offer);
    // A sealed session agreed on the lane before its keys.
    if (!FastLane()) AgreeFastLane(offer->features);
    // This side receives: its reports start with the reception, and stop with it.
    if (DataTrailers()) m_timerFeedback.start(FEEDBACK_MS);
}

void CTransferDlg::AgreeFastLane(uint32_t features) {
    m_lane.nFeatures = features;
    // Without 64-bit sizes the file is below 4 GiB, and so is every offset.
    m_lane.offsets = WideFiles() ? kv::Offsets::Bits64 : kv::Offsets::Bits32;
    m_lane.nMaxDatagram = MAX_DATAGRAM - 1;
    m_lane.nRefusedLostUs = fl::SILENCE_LIMIT_US;
    // A peer that takes big datagrams takes longer requests and stream messages too; both stay
    // above what the base protocol would use.
    static_assert(kv::MAX_BIG_CHUNK_REQUEST >= kv::MAX_MESSAGE);
    static_assert(kv::MAX_STREAM_PACKET_SIZE >= kv::MAX_MESSAGE + kv::seal::RECORD_OVERHEAD);
    if (BigDatagrams()) {
        m_lane.nChunkRequestMin = kv::MAX_BIG_CHUNK_REQUEST;
        m_lane.nStreamMessageMin = kv::MAX_STREAM_PACKET_SIZE;
    }
    // The sending side: its data carries the trailer and follows the receiver's reports.
    if (m_nState == STATE_ASKING && (features & fl::FEATURE_FEEDBACK)) {
        m_pRate = &m_lane.rateControl;
        FollowRate(*m_pRate);
        if (features & fl::FEATURE_BIG_DATAGRAMS) {
            m_job.nPathPacketSize =
                m_io->PathDatagramSize(m_strPeerHost, static_cast<uint16_t>(m_nPeerPort));
            m_job.bBigDatagrams = true;
        }
        m_job.nReportsDueUs = m_usClock() + REPORTS_LATE_US;
        m_job.bFastLane = true;
    }
    m_lane.nLastHeardUs = m_usClock();
    m_timerHeartbeat.start(HEARTBEAT_MS);
    if (!FastChannel()) return;
    StopTimer(m_nResendTimer);
    // A head still waiting was sent at a tick of the base channel: it goes again now.
    if (m_outQueue.HeadInFlight()) RetransmitHead();
    SendWindow();
}

void CTransferDlg::EndFastLane() {
    m_lane = {};
    m_reorder.Clear();
    m_timerRetransmit.stop();
    m_timerHeartbeat.stop();
    m_timerFeedback.stop();
    m_pRate = &m_autoRate;
    FollowRate(*m_pRate);
    EndWideFiles();
    m_set = {};
    EndSealing();
}

bool CTransferDlg::FastChannel() const {
    return (m_lane.nFeatures & fl::FEATURE_FAST_CHANNEL) != 0;
}

// The sender numbers and stamps its data once reports drive it.
bool CTransferDlg::DataTrailers() const {
    return (m_lane.nFeatures & fl::FEATURE_FEEDBACK) != 0;
}

bool CTransferDlg::Repairs() const {
    return (m_lane.nFeatures & fl::FEATURE_REPAIR) != 0;
}

bool CTransferDlg::BigDatagrams() const {
    return (m_lane.nFeatures & fl::FEATURE_BIG_DATAGRAMS) != 0;
}

// Sends every message the window has room for.
void CTransferDlg::SendWindow() {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    while (m_outQueue.NextInWindow(ControlWindow(), m_usClock(), data, len)) {
        if (!SendSequenced({data, len})) return;
    }
    if (!m_timerRetransmit.isActive()) ArmRetransmit();
}

// The timeout runs for the oldest message in flight, the head, from when it last left; shorter
// once a message sent after it was acknowledged.
void CTransferDlg::ArmRetransmit() {
    if (!m_outQueue.HeadInFlight()) {
        m_timerRetransmit.stop();
        return;
    }
    const int64_t waitUs = HeadOvertaken() ? m_lane.rtt.LossDelayUs() : m_lane.rtt.RtoUs();
    const auto due = static_cast<int64_t>(m_outQueue.HeadSentUs()) + waitUs;
    const int64_t leftUs = std::max<int64_t>(0, due - static_cast<int64_t>(m_usClock()));
    m_timerRetransmit.start(static_cast<int>((leftUs + 999) / 1000));
}

bool CTransferDlg::HeadOvertaken() const {
    return m_outQueue.HeadInFlight() && m_outQueue.HeadSendNo() < m_lane.nAckedSendNo;
}

// The head alone goes again; what follows it in flight waits for its own timeout.
void CTransferDlg::RetransmitHead() {
    if (!SendHead()) return;
    const bool warned = WarnAfterManyTries();
    ArmRetransmit();
    if (warned && m_nState == STATE_CLOSING) SetState(STATE_WAITING);
}

// Any message in flight may be acknowledged, each on its own; false for one that is not.
bool CTransferDlg::TakeFastAck(uint32_t seq, kv::CReliableQueue::Taken& taken) {
    if (!m_outQueue.TakeInFlight(seq, taken)) return false;
    if (taken.bType == MSG_CLOSE) m_lane.bCloseAcked = true;
    return true;
}

void CTransferDlg::OnFastAck(uint32_t seq) {
    kv::CReliableQueue::Taken taken{};
    if (!TakeFastAck(seq, taken)) return;
    NoteAcked(seq);
    m_lane.rtt.OnAck(static_cast<int64_t>(m_usClock() - taken.nSentUs), taken.nTries > 1);
    m_lane.nAckedSendNo = std::max(m_lane.nAckedSendNo, taken.nSendNo);
    if (!m_outQueue.IsEmpty()) {
        ArmRetransmit();
        return SendWindow();
    }
    m_timerRetransmit.stop();
    if (m_nState == STATE_CLOSING) SetState(STATE_WAITING);
}

// The period of the wait once both sides closed. A copy in the fast lane whose close the peer
// acknowledged owes it nothing more and leaves at once; one that is still waiting for that looks
// again soon.
int CTransferDlg::WaitMs() const {
    if (!FastLane()) return WAIT_PERIOD_MS;
    return OwesPeerNothing() ? 0 : FAST_WAIT_PERIOD_MS;
}

// In the fast channel the peer takes this side's close even ahead of a gap once it closed
// itself, and then sends nothing more that wants an answer: whatever else of this side's is
// still unacknowledged is of no more use to it.
bool CTransferDlg::OwesPeerNothing() const {
    return m_outQueue.IsEmpty() || (FastChannel() && m_lane.bCloseAcked);
}

// In the fast channel, the peer's close came while this side's is unacknowledged: should the
// acknowledgement of the peer's close be lost too, the peer sends it again after its timeout, and
// this side stays long enough to answer it. The acknowledgement of its own close, if it comes,
// ends the wait at once.
kv::Acceptance CTransferDlg::LaneAcceptance(uint8_t type) const {
    const kv::Acceptance acceptance = kv::AcceptanceFor(type, m_nState);
    // A side that is closing takes, unread, what the peer queued before its close (a pass's end
    // overtaken by the last data, say): left untaken it would hold the close behind it in the
    // fast channel, and the peer's linger for its acknowledgement would run out in full.
    if (acceptance == kv::Acceptance::Drop && m_nState == STATE_CLOSING && FastChannel())
        return kv::Acceptance::AckIgnore;
    return acceptance;
}

void CTransferDlg::LingerForPeer() {
    if (!FastChannel() || OwesPeerNothing()) return;
    const int64_t lingerMs = std::min<int64_t>(2 * m_lane.rtt.RtoUs() / 1000, WAIT_PERIOD_MS);
    m_nWaitTimer = SetTimer(TIMER_WAIT, static_cast<int>(lingerMs));
}

void CTransferDlg::OnLingerAck(std::span<const uint8_t> msg) {
    const auto seq = kv::ReadAckedSeq(msg);
    kv::CReliableQueue::Taken taken{};
    if (!seq || !TakeFastAck(*seq, taken)) return;
    if (OwesPeerNothing()) m_nWaitTimer = SetTimer(TIMER_WAIT, 0);
}

// In the fast channel a message that comes ahead of a gap is acknowledged and held until the
// gap fills; true when it was taken care of so. One beyond the window, or one that cannot be
// held, is left unacknowledged, so it comes again.
bool CTransferDlg::HoldIfAhead(std::span<const uint8_t> msg, const std::string& fromHost,
                               uint16_t fromPort) {
    const uint32_t seq = kv::ReadHeader(msg)->nSeq;
    const uint32_t ahead = seq - m_nExpectSeq;
    if (!FastChannel() || seq == kv::SEQ_UNSEQUENCED || ahead == 0 || ahead >= 0x80000000)
        return false;
    // A side that closed needs nothing the gap holds: the peer's close is taken at once, and
    // the peer may leave as soon as it has the acknowledgement.
    if (m_nState == STATE_CLOSING && msg[0] == MSG_CLOSE) return false;
    if (ahead < ControlWindow() && m_reorder.Hold(seq, msg)) SendAck(seq, fromHost, fromPort);
    return true;
}

// The held messages that are next in order, each as if it had just arrived. One that the state
// leaves unacknowledged for now stays held, as its resend would have come: it goes again after
// the next datagram.
void CTransferDlg::DeliverHeld() {
    std::array<uint8_t, kv::ReorderBuffer::SLOT_BYTES> msg;
    const uint32_t session = m_nSessionId;
    // Only the fast channel holds any; the end of the lane empties the buffer.
    while (m_nSessionId == session) {
        const uint32_t seq = m_nExpectSeq;
        const auto len = m_reorder.Take(seq, msg);
        if (!len) return;
        m_lane.bTakingHeld = true;
        Dispatch({msg.data(), *len}, m_strPeerHost, static_cast<uint16_t>(m_nPeerPort));
        m_lane.bTakingHeld = false;
        if (m_nExpectSeq == seq && m_nSessionId == session && FastChannel()) {
            m_reorder.Hold(seq, {msg.data(), *len});
            return;
        }
    }
}

void CTransferDlg::OnRetransmitTimeout() {
    if (m_outQueue.IsEmpty()) return;
    // A head lost behind an acknowledged message says nothing of a path gone slow.
    if (!HeadOvertaken()) m_lane.rtt.OnTimeout();
    RetransmitHead();
}

// The receiver's report, on the sending side: the rate control learns the path from it.
void CTransferDlg::OnFeedback(std::span<const uint8_t> msg) {
    auto feedback = kv::ReadFeedback(msg);
    if (!feedback) return;
    // What the receiver holds only grows; a heartbeat after its reception says nothing.
    if (const uint64_t held = std::min(feedback->nBytesStored, m_nFileSize);
        held > m_transfer.nBytesDone) {
        m_transfer.nBytesDone = held;
        UpdateStatsSoon();
    }
    // A receiver that held every byte before any pass asks for none.
    if (m_transfer.nPass == 0 && feedback->nBytesStored >= m_nFileSize) ReadSendDigest();
    const uint64_t now = m_usClock();
    m_job.nReportsDueUs =
        now + std::max(REPORTS_LATE_US,
                       REPORTS_LATE_ROUND_TRIPS * static_cast<uint64_t>(m_lane.rtt.SrttUs()));
    const kv::RateSample sample =
        m_lane.rateSampler.Take(*feedback, now, m_job.nWireBytesSent,
                                static_cast<uint64_t>(std::max(0, m_job.ChunkSize())));
    m_job.nDeliveredBytes = sample.nDeliveredBytes + sample.nLostBytes;
    // A channel whose every message so far went more than once has no round trip of its own, and
    // would wait the first timeout's full second for a message lost now: the data's is the same.
    if (!m_lane.rtt.HasSample() && sample.nRttUs > 0) m_lane.rtt.OnAck(sample.nRttUs, false);
    m_lane.rateControl.OnSample(sample);
    FollowRate(m_lane.rateControl);
}

// Both sides say they are there at least once a second, and give up on a peer that has said
// nothing for much longer than any resend would take; should it only have paused, it learns at
// once that the transfer is over.
void CTransferDlg::OnHeartbeatTick() {
    if (!FastLane()) {
        m_timerHeartbeat.stop();
        return;
    }
    if (m_nState != STATE_SENDING && m_nState != STATE_RECEIVING && m_nState != STATE_CLOSING)
        return;
    // A limit the user gave with /timeout: is the one that speaks; this one stands behind it, so
    // that the two never race.
    const uint64_t limitUs = std::max<uint64_t>(
        fl::SILENCE_LIMIT_US, (static_cast<uint64_t>(m_settings.cmd.nTimeoutS) + 2) * 1'000'000);
    if (m_usClock() - m_lane.nLastHeardUs > limitUs) {
        EndTransferOnError("Connection lost: no word from the remote site for 15 seconds.");
        return;
    }
    // While reports go out, they are the heartbeat.
    if (m_nState == STATE_RECEIVING && m_timerFeedback.isActive()) return;
    kv::Feedback heartbeat;
    heartbeat.nBytesStored = m_nState == STATE_RECEIVING ? m_transfer.nBytesDone : 0;
    uint8_t msg[kv::FEEDBACK_SIZE];
    SendUnsequenced({msg, kv::BuildFeedback(msg, heartbeat)});
}

// The receiver's report of what it took, a few dozen times a second while it receives.
void CTransferDlg::OnFeedbackTick() {
    if (!DataTrailers() || m_nState != STATE_RECEIVING) {
        m_timerFeedback.stop();
        return;
    }
    kv::Feedback report = m_lane.meter.Report(m_transfer.nBytesDone, m_usClock());
    report.nSocketDrops = m_batch.Drops();
    uint8_t msg[kv::FEEDBACK_SIZE];
    SendUnsequenced({msg, kv::BuildFeedback(msg, report)});
    AskForRepairs();
}

}  // namespace kv
