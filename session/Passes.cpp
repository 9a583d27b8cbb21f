#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>
#include <utility>

#include "platform/Files.h"
#include "platform/Format.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastMessages.h"
#include "protocol/Messages.h"
#include "protocol/Widths.h"
#include "scratch/ScratchFile.h"
#include "session/TransferDlg.h"
#include "transfer/Pacing.h"

namespace kv {

namespace {
// A later pass that the path carries in at most this share of a round trip goes twice.
constexpr double REPEAT_PASS_SHARE = 0.25;
}  // namespace

// Receiving side -----------------------------------------------------------------------------

void CTransferDlg::QueueChunkRequests(const kv::RangeSource& ranges) {
    // Longer requests where the peer takes them: fewer of them per pass.
    const size_t size = std::max(m_lane.nChunkRequestMin,
                                 std::min(static_cast<size_t>(m_nPacketSize), kv::MAX_MESSAGE));
    kv::PackChunkRequests(ranges, Offsets(), size,
                          [this](std::span<const uint8_t> msg) { QueueReliable(msg); });
}

void CTransferDlg::RequestNextPass() {
    if (m_ranges.IsEmpty()) return;
    QueueChunkRequests(kv::RangesOf(m_ranges.GetHead()));
    uint8_t start[kv::HEADER_SIZE];
    m_transfer.nPassStartSeq = m_nNextSeq;
    m_transfer.senderPass = TransferState::SenderPass::Asked;
    QueueReliable({start, kv::BuildHeaderOnly(start, MSG_PASS_START)});
    ++m_transfer.nPass;
    SetCaption(IDC_PASS, Format("Pass %d...", m_transfer.nPass));
    // Every hole of the new pass may be asked for again while it runs.
    m_lane.pass = {.bStartSeen = m_lane.meter.SeenAny(), .nStartNo = m_lane.meter.HighestNo()};
}

// One with no pass running (a second one for the same pass) is acknowledged and nothing more.
void CTransferDlg::OnPassDone() {
    if (m_transfer.senderPass != TransferState::SenderPass::Running) return;
    m_transfer.senderPass = TransferState::SenderPass::None;
    // In the fast lane the notice comes at once and can overtake the pass's last bytes on the
    // data connection: the pass then ends with the sender's end of the connection.
    if (FastLane() && m_sockTcpData.IsOpen()) {
        m_transfer.bPassDonePending = true;
        return;
    }
    EndPass();
}

void CTransferDlg::EndPass() {
    m_transfer.bPassDonePending = false;
    m_sockTcpData.Close();
    SetCaption(IDC_PASS, Format("Pass %d complete", m_transfer.nPass));
    RequestNextPass();
}

void CTransferDlg::OnData(std::span<const uint8_t> msg) {
    const auto chunk = kv::ReadAnyData(msg, DataTrailers());
    if (!chunk) return;
    const auto length = static_cast<uint32_t>(chunk->data.size());
    // A chunk reaching past the end of the file is of no use, and would spoil the log.
    const bool inside = chunk->nOffset + length <= m_nFileSize;
    // A chunk that leaves no room for a trailer is still good data: it is kept, only not counted.
    if (chunk->trailer) NoteDataDatagram(*chunk->trailer, chunk->nOffset, length, inside);
    if (inside && m_ranges.Overlaps(chunk->nOffset, chunk->nOffset + length))
        StoreChunk(chunk->record, chunk->data, chunk->nOffset);
}

void CTransferDlg::NoteDataDatagram(const kv::DataTrailer& trailer, uint64_t offset,
                                    uint32_t length, bool inside) {
    m_lane.meter.OnDatagram(trailer, length, m_usClock());
    // A datagram numbered below the start of this pass is a late one of an earlier pass.
    if (inside && (!m_lane.pass.bStartSeen || trailer.nDatagramNo > m_lane.pass.nStartNo)) {
        m_lane.pass.nHighestEnd = std::max(m_lane.pass.nHighestEnd, offset + length);
        m_lane.pass.nChunkMax = std::max(m_lane.pass.nChunkMax, length);
    }
}

// In the fast lane a hole behind the furthest chunk of this pass, by more than the few chunks
// that may still come late and for longer than the path was seen to reorder, is lost: it is asked
// for once in this pass, as soon as the channel is free, so that the holes of a whole round trip go
// in one request rather than a queue of small ones that would hold up the pass's end. Only the part
// of the missing list between the mark and the new limit is walked.
void CTransferDlg::AskForRepairs() {
    if (!Repairs() || m_nState != STATE_RECEIVING || m_nTransport != TRANSPORT_UDP) return;
    // A hole younger than the path's reordering may still fill: holes count as lost behind the
    // furthest chunk as it stood that long ago, at the ticks of the reports.
    auto& pass = m_lane.pass;
    const uint64_t now = m_usClock();
    pass.ends[pass.nEndTicks++ % pass.END_TICKS] = {now, pass.nHighestEnd};
    const uint64_t waitUs = std::min(m_lane.meter.ReorderWindowUs(), pass.MAX_REORDER_WAIT_US);
    uint64_t front = 0;
    for (uint64_t i = 0; i < std::min(pass.nEndTicks, pass.END_TICKS); ++i) {
        const auto [at, end] = pass.ends[(pass.nEndTicks - 1 - i) % pass.END_TICKS];
        if (now - at >= waitUs) {
            front = end;
            break;
        }
    }
    if (!m_outQueue.IsEmpty()) return;
    const uint64_t allowance = uint64_t{pass.nChunkMax} * kv::ReceiveMeter::REORDER_ALLOWANCE;
    if (front <= pass.nMark + allowance) return;
    const uint64_t limit = front - allowance;
    const uint64_t mark = std::exchange(pass.nMark, limit);
    // Taken out first: queueing may end the session, and the list with it.
    m_holes.clear();
    for (const kv::RangeNode* node = m_ranges.FirstEndingAfter(mark); node && node->nStart < limit;
         node = node->pNext)
        m_holes.emplace_back(std::max(node->nStart, mark), std::min(node->nEnd, limit));
    if (m_holes.empty()) return;
    size_t next = 0;
    QueueChunkRequests([this, &next](uint64_t& start, uint64_t& end) {
        if (next == m_holes.size()) return false;
        std::tie(start, end) = m_holes[next++];
        return true;
    });
}

// Stores a needed chunk: the record goes to the scratch log, or the data in place into the
// store, before its range leaves the missing list, so every byte outside the list is written.
CTransferDlg::Stored CTransferDlg::StoreChunk(std::span<const uint8_t> record,
                                              std::span<const uint8_t> data, uint64_t offset) {
    // A chunk in the batch waits for the chunks after it; any other is written now, as its
    // buffer is about to take the next.
    const bool stored = m_wide.store ? (InBatch(data) || m_tcpGroups.Holds(data.data())
                                            ? m_wide.store->Queue(offset, data)
                                            : m_wide.store->Write(offset, data))
                                     : m_pRecvFile && kv::AppendScratchRecord(*m_pRecvFile, record);
    if (!stored) {
        ShutDown("RecvFile.good() returned false!");
        return Stored::ShutDown;
    }
    m_ranges.RemoveRange(offset, offset + data.size());
    if (m_wide.store && !m_wide.store->Held(offset, offset + data.size(), m_ranges)) {
        ShutDown("RecvFile.good() returned false!");
        return Stored::ShutDown;
    }
    m_transfer.nBytesDone += data.size();
    m_transfer.nLastDataUs = m_usClock();
    if (m_transfer.nFirstDataUs == 0) m_transfer.nFirstDataUs = m_transfer.nLastDataUs;
    if (!m_ranges.IsEmpty()) {
        UpdateStatsSoon();
        return Stored::More;
    }
    CompleteReception(BoxIcon::Information);
    return m_nState == STATE_SHUTDOWN ? Stored::ShutDown : Stored::Complete;
}

// The log keeps what it holds in memory only until the datagrams or the stream block at hand
// are handled, so that a killed receiver loses little: large appends under load, prompt ones
// otherwise.
void CTransferDlg::FlushScratch() {
    // The chunks held back lie in the batch's buffers: they are written, whatever the state,
    // before the batch after the next one overwrites them. While more datagrams wait they are
    // written behind the taking of those; otherwise now, which costs no hand-over.
    const bool written = !m_wide.store || m_wide.store->Flush(m_io->Waiting());
    if (m_nState != STATE_RECEIVING || (written && (!m_pRecvFile || m_pRecvFile->flush()))) return;
    ShutDown("RecvFile.good() returned false!");
}

// Every byte is in the log. The file is knitted first: the peer and the user hear of it only
// once it exists, and a failed knit has shut the session down and said why.
void CTransferDlg::CompleteReception(BoxIcon icon) {
    if (m_wide.store) return BeginCheck(icon);
    UpdateStats();
    if (!KnitTransFile(m_strScratchPath, m_strLocalPath)) return;
    kv::RemoveFile(m_strScratchPath);
    FinishReception(icon);
}

void CTransferDlg::FinishReception(BoxIcon icon, const std::string& text) {
    m_bFileTransferred = true;
    m_transfer.bComplete = true;
    uint8_t complete[kv::HEADER_SIZE];
    QueueReliable({complete, kv::BuildHeaderOnly(complete, MSG_COMPLETE)});
    SetState(STATE_CLOSING);
    Box(text, icon);
}

void CTransferDlg::OnTcpDataReceive() {
    if (m_nState != STATE_RECEIVING) return;
    // What an earlier notification left goes first; of it only opened groups may wait past the
    // next read, which reuses the buffer.
    if (!TakeTcpQueued(std::min<size_t>(m_tcpGroups.Detached(), 1))) return;
    bool closed = false;
    bool drained = false;
    // Several blocks per notification while the stream keeps the buffer full, but a bounded
    // number, so that the control socket and the window are not kept waiting.
    for (int block = 0; block < TCP_BLOCKS_PER_WAKEUP && !closed && m_nState == STATE_RECEIVING;
         ++block) {
        // A full buffer holds whole messages left by an earlier notification: take those first.
        if (std::span<uint8_t> space = m_tcpFramer.Space(); !space.empty()) {
            long got = ::recv(m_sockTcpData.Handle(), space.data(), space.size(), MSG_DONTWAIT);
            if (got < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    int err = errno;
                    EndTransferOnError(Format("Receive failed on tcp data socket. %d", err));
                    return;
                }
                drained = true;
                break;
            }
            closed = got == 0;
            drained = static_cast<size_t>(got) < space.size();
            m_tcpFramer.Filled(static_cast<size_t>(got));
        }
        if (!TakeTcpMessages()) return;
        if (drained) break;
    }
    // A group opened last waits for the next notification only while more of the stream does.
    if ((drained || closed) && !TakeTcpQueued(0)) return;
    FlushScratch();
    // The sender closes its connection at the end of each pass; stop watching a closed stream.
    if (!closed) return;
    m_sockTcpData.Close();
    if (m_transfer.bPassDonePending) EndPass();
}

bool CTransferDlg::TakeTcpMessages() {
    using Result = kv::TcpFramer::Result;
    for (;;) {
        // A sealed group opens on the pool while the one before it is taken.
        const Result result = m_tcpGroups.Cut(m_tcpFramer, m_sealed);
        const bool taken = TakeTcpQueued(1);
        m_tcpGroups.Finish();
        if (!taken || !TakeTcpQueued(m_tcpGroups.Detached())) return false;
        if (result == Result::NeedMore) return true;
        if (result == Result::BadLength) {
            EndTransferOnError("Bad message, transfer terminated.");
            return false;
        }
        if (result == Result::TooLong) {
            EndTransferOnError("Ran out of buffer space on tcp data socket.");
            return false;
        }
    }
}

bool CTransferDlg::TakeTcpQueued(size_t keep) {
    while (m_tcpGroups.Queued() > keep) {
        const kv::CStreamGroups::Record r = m_tcpGroups.Front();
        const bool groupEnds = m_tcpGroups.Pop();
        // A record is taken only under the keys, or their absence, it was cut with; what
        // follows waits for the next notification.
        if (r.link != m_sealed.get()) {
            RefuseTcpStream();
            return false;
        }
        if (!TakeTcpMessage(r.msg, r.opening)) return false;
        // An opened group is written on the store's thread while the next ones are taken.
        if (groupEnds && r.link && m_wide.store && !m_wide.store->Flush(true)) {
            ShutDown("RecvFile.good() returned false!");
            return false;
        }
    }
    return true;
}

void CTransferDlg::RefuseTcpStream() {
    m_sockTcpData.Close();
    m_tcpFramer.Clear();
    ClearTcpGroups();
}

void CTransferDlg::ClearTcpGroups() {
    // The store may still hold chunks of a group's mirror, which a new stream's groups reuse.
    if (m_wide.store && !m_wide.store->Flush()) ShutDown("RecvFile.good() returned false!");
    m_tcpGroups.Clear();
}

bool CTransferDlg::TakeTcpMessage(std::span<const uint8_t> msg,
                                  const kv::COpenAhead::Opening* ahead) {
    if (m_sealed) {
        // A record that does not open, or comes again, is no stream of the peer's; nor is one
        // opened with keys that others have replaced since.
        const auto inner = ahead && *ahead ? m_sealed->TakeStream(**ahead) : std::nullopt;
        if (!inner) {
            RefuseTcpStream();
            return false;
        }
        msg = *inner;
    }
    auto header = *kv::ReadHeader(msg);
    if (m_nPeerSessionId != 0 && header.nSession != m_nPeerSessionId) return true;
    const bool wide = header.bType == kv::MSG_DATA64 && WideFiles();
    if (header.bType != MSG_DATA && !wide) return true;
    if (m_nState != STATE_RECEIVING) return false;
    const auto chunk = kv::ReadAnyData(msg, false);
    if (!chunk) {
        EndTransferOnError("Bad message, transfer terminated.");
        return false;
    }
    const uint64_t end = chunk->nOffset + chunk->data.size();
    // A chunk reaching past the end of the file is of no use: dropped like another type.
    if (end > m_nFileSize) return true;
    if (!m_ranges.Overlaps(chunk->nOffset, end)) return false;
    return StoreChunk(chunk->record, chunk->data, chunk->nOffset) != Stored::ShutDown;
}

void CTransferDlg::OnStatsTick() {
    UpdateStats();
    if (m_nState == STATE_RECEIVING) {
        const uint64_t delta = m_transfer.nBytesDone - m_transfer.nBytesLastTick;
        m_transfer.nBytesLastTick = m_transfer.nBytesDone;
        m_transfer.fRateKps = static_cast<float>(static_cast<double>(delta) * (1.0 / 8192.0));
        uint8_t msg[kv::RATE_REPORT64_SIZE];
        QueueReliable({msg, kv::BuildRateReport(msg, Offsets(),
                                                {m_transfer.nBytesDone, m_transfer.fRateKps})});
    }
    m_view.StatsTick();
}

// Sending side -------------------------------------------------------------------------------

void CTransferDlg::OnChunkRequest(std::span<const uint8_t> msg) {
    const bool repairs = Repairs();
    // Repairs that join the pass being streamed belong to it, not to the next one.
    if (!repairs || !m_transfer.bStreaming)
        SetCaption(IDC_PASS, Format("Receiving chunk request for pass %d", m_transfer.nPass + 1));
    const uint32_t count = *kv::ReadRequestedCount(msg);
    // A range is cut to the file, as data outside it is dropped: what lies beyond can be neither
    // read nor counted. One wholly outside comes out empty, and adding it adds nothing.
    const auto range = [&](uint32_t i) -> std::pair<uint64_t, uint64_t> {
        const auto [start, end] = *kv::ReadRequestedRange(msg, i);
        return {start, std::min(end, m_nFileSize)};
    };
    for (uint32_t i = 0; i < count; ++i) {
        auto [start, end] = range(i);
        m_transfer.requested.Add(start, end);
        if (start < end) m_transfer.nAskedBytes += end - start;
    }
    // In the fast lane the ranges asked while a pass is streamed join it, which goes on, and go
    // ahead of what it has still to send: a hole goes again a round trip or so after it was
    // lost, not at the pass's end.
    if (repairs && m_transfer.bStreaming) {
        std::lock_guard lock(m_shared->mtxRepairs);
        for (uint32_t i = 0; i < count; ++i) {
            auto [start, end] = range(i);
            m_shared->repairs.AddRange(start, end);
        }
        m_shared->bRepairsQueued = true;
        return;
    }
    // A pass's own request comes while none is streamed: in the fast lane there is nothing to
    // stop, and a stop would cost the thread a rest before the pass.
    std::unique_lock lock = repairs ? std::unique_lock(m_shared->mtxJob) : StopPassAndLock();
    for (uint32_t i = 0; i < count; ++i) {
        auto [start, end] = range(i);
        m_ranges.AddRange(start, end);
    }
}

void CTransferDlg::OnPassStart() {
    m_transfer.nPassHeld =
        m_nFileSize - std::min(m_nFileSize, std::exchange(m_transfer.nAskedBytes, 0));
    if (m_transfer.nPass == 0) {
        m_transfer.nBytesResumed = m_transfer.nPassHeld;
        // Only a pass over the whole file reads every byte in order.
        if (m_transfer.nPassHeld > 0) ReadSendDigest();
    }
    m_transfer.nPassSentFrom = m_job.nBytesSent;
    m_transfer.bStreaming = true;
    ++m_transfer.nPass;
    if (m_transfer.nPass > 1 && Repairs()) RepeatSmallPass();
    SetCaption(IDC_PASS, Format("Pass %d...", m_transfer.nPass));
    m_job.bStop = false;
    m_shared->evStartPass.Set();
}

// A later pass carries what the one before it lost at its end, and a datagram of it lost again
// costs yet another pass, a round trip or more. One that the path carries in a small part of a
// round trip goes twice, the copy behind the whole of it, so that a random loss rarely takes both.
void CTransferDlg::RepeatSmallPass() {
    if (m_nTransport != TRANSPORT_UDP) return;
    std::lock_guard lock(m_shared->mtxJob);
    const double limit = m_lane.rateControl.Bdp() * REPEAT_PASS_SHARE;
    uint64_t bytes = 0;
    size_t nodes = 0;
    for (const kv::RangeNode* n = m_ranges.GetHead(); n; n = n->pNext, ++nodes) {
        bytes += n->nEnd - n->nStart;
        if (static_cast<double>(bytes) > limit) return;
    }
    const kv::RangeNode* n = m_ranges.GetHead();
    for (size_t i = 0; i < nodes; ++i, n = n->pNext) m_ranges.AddRange(n->nStart, n->nEnd);
}

void CTransferDlg::OnWorkerPassDone() {
    if (m_nState != STATE_SENDING) return;
    m_transfer.bStreaming = false;
    uint8_t msg[kv::HEADER_SIZE];
    QueueReliable({msg, kv::BuildHeaderOnly(msg, MSG_PASS_DONE)});
    SetCaption(IDC_PASS, Format("Pass %d complete", m_transfer.nPass));
    ReadSendDigest();
}

void CTransferDlg::OnRateReport(std::span<const uint8_t> msg) {
    const auto [held, reported] = *kv::ReadAnyRateReport(msg);
    // In the fast lane the receiver's reports have told of more since.
    m_transfer.nBytesDone = DataTrailers() ? std::max(m_transfer.nBytesDone, held) : held;
    m_transfer.fRateKps = kv::UsableRateKps(reported);
    m_autoRate.OnSample(kv::ReportedRateSample(reported));
    FollowRate(*m_pRate);
    UpdateStats();
}

void CTransferDlg::FollowRate(const kv::RateController& rate) {
    m_job.fPacingRateBps = rate.PacingRate();
    m_job.nInflightCap = rate.InflightCap();
}

void CTransferDlg::OnComplete() {
    SetState(STATE_CLOSING);
    // What the receiver asked for over what was sent: a resumed reception asks for its holes
    // only, and a repeated range counts once.
    auto sent = static_cast<uint64_t>(m_job.nBytesSent.load());
    uint64_t figure = sent == 0 ? 100 : m_transfer.requested.Bytes() * 100 / sent;
    int efficiency = static_cast<int>(std::min<uint64_t>(figure, INT_MAX));
    m_bFileTransferred = true;
    m_transfer.bComplete = true;
    ++m_nFilesSent;
    Box(Format("File send complete. efficiency: %%%d", efficiency) + SetSentText(),
        BoxIcon::Information);
}

}  // namespace kv
