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
#include "protocol/FastLane.h"
#include "protocol/FastMessages.h"
#include "protocol/Messages.h"
#include "scratch/ScratchFile.h"
#include "session/TransferDlg.h"
#include "transfer/Pacing.h"

using kv::Format;

// Receiving side -----------------------------------------------------------------------------

void CTransferDlg::QueueChunkRequests(const kv::RangeSource64& ranges) {
    // A peer that takes big datagrams takes longer requests too: fewer of them per pass.
    const bool big = BigDatagrams();
    const auto queue = [this](std::span<const uint8_t> msg) { QueueReliable(msg); };
    const uint32_t size = big ? kv::MAX_BIG_CHUNK_REQUEST : static_cast<uint32_t>(m_nPacketSize);
    if (WideFiles()) return kv::PackChunkRequests64(ranges, size, queue);
    // Without 64-bit sizes the file is below 4 GiB, and so is every range.
    kv::PackChunkRequests(
        [&ranges](uint32_t& start, uint32_t& end) {
            uint64_t wideStart = 0;
            uint64_t wideEnd = 0;
            if (!ranges(wideStart, wideEnd)) return false;
            start = static_cast<uint32_t>(wideStart);
            end = static_cast<uint32_t>(wideEnd);
            return true;
        },
        size, queue, big ? kv::MAX_BIG_CHUNK_REQUEST : kv::MAX_MESSAGE);
}

void CTransferDlg::RequestNextPass() {
    if (m_ranges.IsEmpty()) return;
    QueueChunkRequests(kv::RangesOf(m_ranges.GetHead()));
    uint8_t start[kv::HEADER_SIZE];
    m_nPassStartSeq = m_nNextSeq;
    m_senderPass = SenderPass::Asked;
    QueueReliable({start, kv::BuildHeaderOnly(start, MSG_PASS_START)});
    ++m_nPass;
    SetCaption(IDC_PASS, Format("Pass %d...", m_nPass));
    // Every hole of the new pass may be asked for again while it runs.
    m_bPassStartSeen = m_meter.SeenAny();
    m_nPassStartNo = m_meter.HighestNo();
    m_nPassHighestEnd = 0;
    m_nPassChunkMax = 0;
    m_nRepairMark = 0;
    m_nPassEndTicks = 0;
}

// One with no pass running (a second one for the same pass) is acknowledged and nothing more.
void CTransferDlg::OnPassDone() {
    if (m_senderPass != SenderPass::Running) return;
    m_senderPass = SenderPass::None;
    // In the fast lane the notice comes at once and can overtake the pass's last bytes on the
    // data connection: the pass then ends with the sender's end of the connection.
    if (FastLane() && m_sockTcpData.IsOpen()) {
        m_bPassDonePending = true;
        return;
    }
    EndPass();
}

void CTransferDlg::EndPass() {
    m_bPassDonePending = false;
    m_sockTcpData.Close();
    SetCaption(IDC_PASS, Format("Pass %d complete", m_nPass));
    RequestNextPass();
}

void CTransferDlg::OnData(std::span<const uint8_t> msg) {
    auto chunk = kv::ReadDataChunk(msg);
    if (!chunk) return;
    // A chunk reaching past the end of the file is of no use, and would spoil the log.
    const bool inside = uint64_t{chunk->nOffset} + chunk->wChunkLen <= m_nFileSize;
    // The trailer ends the message as wLength gives it. A chunk that leaves no room for one is
    // still good data: it is kept, only not counted.
    if (auto trailer = DataTrailers() ? kv::ReadDataTrailer(msg.first(kv::ReadHeader(msg)->wLength))
                                      : std::nullopt)
        NoteDataDatagram(*trailer, chunk->nOffset, chunk->wChunkLen, inside);
    if (inside && m_ranges.Overlaps(chunk->nOffset, chunk->nOffset + chunk->wChunkLen))
        StoreChunk(chunk->record, chunk->data, chunk->nOffset);
}

void CTransferDlg::NoteDataDatagram(const kv::DataTrailer& trailer, uint64_t offset,
                                    uint32_t length, bool inside) {
    m_meter.OnDatagram(trailer, length, kv::UsClock());
    // A datagram numbered below the start of this pass is a late one of an earlier pass.
    if (inside && (!m_bPassStartSeen || trailer.nDatagramNo > m_nPassStartNo)) {
        m_nPassHighestEnd = std::max(m_nPassHighestEnd, offset + length);
        m_nPassChunkMax = std::max(m_nPassChunkMax, length);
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
    const uint64_t now = kv::UsClock();
    m_passEnds[m_nPassEndTicks++ % PASS_END_TICKS] = {now, m_nPassHighestEnd};
    const uint64_t waitUs = std::min(m_meter.ReorderWindowUs(), MAX_REORDER_WAIT_US);
    uint64_t front = 0;
    for (uint64_t i = 0; i < std::min(m_nPassEndTicks, PASS_END_TICKS); ++i) {
        const auto [at, end] = m_passEnds[(m_nPassEndTicks - 1 - i) % PASS_END_TICKS];
        if (now - at >= waitUs) {
            front = end;
            break;
        }
    }
    if (!m_outQueue.IsEmpty()) return;
    const uint64_t allowance = uint64_t{m_nPassChunkMax} * kv::ReceiveMeter::REORDER_ALLOWANCE;
    if (front <= m_nRepairMark + allowance) return;
    const uint64_t limit = front - allowance;
    const uint64_t mark = std::exchange(m_nRepairMark, limit);
    // Taken out first: queueing may end the session, and the list with it.
    m_holes.clear();
    for (const RangeNode* node = m_ranges.FirstEndingAfter(mark); node && node->nStart < limit;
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
    const bool stored = m_store ? m_store->Write(offset, data)
                                : m_pRecvFile && kv::AppendScratchRecord(*m_pRecvFile, record);
    if (!stored) {
        ShutDown("RecvFile.good() returned false!");
        return Stored::ShutDown;
    }
    m_ranges.RemoveRange(offset, offset + data.size());
    m_nBytesDone += data.size();
    m_nLastDataUs = kv::UsClock();
    if (m_nFirstDataUs == 0) m_nFirstDataUs = m_nLastDataUs;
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
    if (m_nState != STATE_RECEIVING || !m_pRecvFile || m_pRecvFile->flush()) return;
    ShutDown("RecvFile.good() returned false!");
}

// Every byte is in the log. The file is knitted first: the peer and the user hear of it only
// once it exists, and a failed knit has shut the session down and said why.
void CTransferDlg::CompleteReception(BoxIcon icon) {
    if (m_store) return BeginCheck(icon);
    UpdateStats();
    if (!KnitTransFile(m_strScratchPath, m_strLocalPath)) return;
    kv::RemoveFile(m_strScratchPath);
    FinishReception(icon);
}

void CTransferDlg::FinishReception(BoxIcon icon) {
    m_bFileTransferred = true;
    uint8_t complete[kv::HEADER_SIZE];
    QueueReliable({complete, kv::BuildHeaderOnly(complete, MSG_COMPLETE)});
    SetState(STATE_CLOSING);
    Box("File received.", icon);
}

void CTransferDlg::OnTcpDataReceive() {
    if (m_nState != STATE_RECEIVING) return;
    bool closed = false;
    // Several blocks per notification while the stream keeps the buffer full, but a bounded
    // number, so that the control socket and the window are not kept waiting.
    for (int block = 0; block < TCP_BLOCKS_PER_WAKEUP && !closed && m_nState == STATE_RECEIVING;
         ++block) {
        bool drained = false;
        // A full buffer holds whole messages left by an earlier notification: take those first.
        if (std::span<uint8_t> space = m_tcpFramer.Space(); !space.empty()) {
            long got = ::recv(m_sockTcpData.Handle(), space.data(), space.size(), MSG_DONTWAIT);
            if (got < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    int err = errno;
                    EndTransferOnError(Format("Receive failed on tcp data socket. %d", err));
                    return;
                }
                if (block == 0) return;
                break;
            }
            closed = got == 0;
            drained = static_cast<size_t>(got) < space.size();
            m_tcpFramer.Filled(static_cast<size_t>(got));
        }
        if (!TakeTcpMessages()) return;
        if (drained) break;
    }
    FlushScratch();
    // The sender closes its connection at the end of each pass; stop watching a closed stream.
    if (!closed) return;
    m_sockTcpData.Close();
    if (m_bPassDonePending) EndPass();
}

bool CTransferDlg::TakeTcpMessages() {
    std::span<const uint8_t> msg;
    for (;;) {
        const kv::TcpFramer::Result result = m_tcpFramer.Next(msg);
        if (result == kv::TcpFramer::Result::NeedMore) return true;
        if (result == kv::TcpFramer::Result::BadLength) {
            EndTransferOnError("Bad message, transfer terminated.");
            return false;
        }
        if (result == kv::TcpFramer::Result::TooLong) {
            EndTransferOnError("Ran out of buffer space on tcp data socket.");
            return false;
        }
        if (m_sealed) {
            // A record that does not open, or comes again, is no stream of the peer's.
            const auto inner = m_sealed->OpenStream(msg, m_tcpOpened);
            if (!inner) {
                m_sockTcpData.Close();
                m_tcpFramer.Clear();
                return false;
            }
            msg = *inner;
        }
        auto header = *kv::ReadHeader(msg);
        if (m_nPeerSessionId != 0 && header.nSession != m_nPeerSessionId) continue;
        const bool wide = header.bType == kv::MSG_DATA64 && WideFiles();
        if (header.bType != MSG_DATA && !wide) continue;
        if (m_nState != STATE_RECEIVING) return false;
        // Both kinds give their offset and bytes; only the base one is a scratch record.
        uint64_t offset = 0;
        std::span<const uint8_t> record, data;
        bool read = false;
        if (wide) {
            if (const auto chunk = kv::ReadData64(msg)) {
                offset = chunk->nOffset;
                data = chunk->data;
                read = true;
            }
        } else if (const auto chunk = kv::ReadDataChunk(msg)) {
            offset = chunk->nOffset;
            record = chunk->record;
            data = chunk->data;
            read = true;
        }
        if (!read) {
            EndTransferOnError("Bad message, transfer terminated.");
            return false;
        }
        // A chunk reaching past the end of the file is of no use: dropped like another type.
        if (offset + data.size() > m_nFileSize) continue;
        if (!m_ranges.Overlaps(offset, offset + data.size())) return false;
        if (StoreChunk(record, data, offset) == Stored::ShutDown) return false;
    }
}

void CTransferDlg::OnStatsTick() {
    UpdateStats();
    if (m_nState == STATE_RECEIVING) {
        const uint64_t delta = m_nBytesDone - m_nBytesLastTick;
        m_nBytesLastTick = m_nBytesDone;
        m_fRateKps = static_cast<float>(static_cast<double>(delta) * (1.0 / 8192.0));
        uint8_t msg[kv::RATE_REPORT64_SIZE];
        if (WideFiles()) {
            QueueReliable({msg, kv::BuildRateReport64(msg, {m_nBytesDone, m_fRateKps})});
        } else {
            const auto done = static_cast<uint32_t>(m_nBytesDone);
            QueueReliable({msg, kv::BuildRateReport(msg, done, m_fRateKps)});
        }
    }
    m_view.StatsTick();
}

// Sending side -------------------------------------------------------------------------------

void CTransferDlg::OnChunkRequest(std::span<const uint8_t> msg) {
    const bool repairs = FastLane() && (m_nFastFeatures & kv::fastlane::FEATURE_REPAIR);
    // Repairs that join the pass being streamed belong to it, not to the next one.
    if (!repairs || !m_bStreaming)
        SetCaption(IDC_PASS, Format("Receiving chunk request for pass %d", m_nPass + 1));
    const bool wide = msg[0] == kv::MSG_CHUNK_REQUEST64;
    const uint32_t count = wide ? kv::ReadRangeCount64(msg) : kv::ReadRangeCount(msg);
    // A range is cut to the file, as data outside it is dropped: what lies beyond can be neither
    // read nor counted. One wholly outside comes out empty, and adding it adds nothing.
    const auto range = [&](uint32_t i) -> std::pair<uint64_t, uint64_t> {
        using Range = std::pair<uint64_t, uint64_t>;
        const Range pair = wide ? *kv::ReadRangePair64(msg, i) : Range(kv::ReadRangePair(msg, i));
        return {pair.first, std::min(pair.second, m_nFileSize)};
    };
    for (uint32_t i = 0; i < count; ++i) {
        auto [start, end] = range(i);
        m_requested.Add(start, end);
        if (start < end) m_nAskedBytes += end - start;
    }
    // In the fast lane the ranges join the pass being streamed, which goes on.
    if (repairs) {
        std::lock_guard lock(m_shared->mtxRepairs);
        for (uint32_t i = 0; i < count; ++i) {
            auto [start, end] = range(i);
            m_shared->repairs.AddRange(start, end);
        }
        m_shared->bRepairsQueued = true;
        return;
    }
    auto lock = StopPassAndLock();
    for (uint32_t i = 0; i < count; ++i) {
        auto [start, end] = range(i);
        m_ranges.AddRange(start, end);
    }
}

void CTransferDlg::OnPassStart() {
    m_nPassHeld = m_nFileSize - std::min(m_nFileSize, std::exchange(m_nAskedBytes, 0));
    if (m_nPass == 0) m_nBytesResumed = m_nPassHeld;
    m_nPassSentFrom = m_job.nBytesSent;
    m_bStreaming = true;
    ++m_nPass;
    SetCaption(IDC_PASS, Format("Pass %d...", m_nPass));
    m_job.bStop = false;
    m_shared->evStartPass.Set();
}

void CTransferDlg::OnWorkerPassDone() {
    if (m_nState != STATE_SENDING) return;
    m_bStreaming = false;
    uint8_t msg[kv::HEADER_SIZE];
    QueueReliable({msg, kv::BuildHeaderOnly(msg, MSG_PASS_DONE)});
    SetCaption(IDC_PASS, Format("Pass %d complete", m_nPass));
}

void CTransferDlg::OnRateReport(std::span<const uint8_t> msg) {
    float reported = 0.0f;
    uint64_t held = 0;
    if (msg[0] == kv::MSG_RATE_REPORT64) {
        const kv::RateReport64 report = *kv::ReadRateReport64(msg);
        held = report.nBytesReceived;
        reported = report.fRateKps;
    } else {
        const kv::RateReport report = kv::ReadRateReport(msg);
        held = report.nBytesReceived;
        reported = report.fRateKps;
    }
    // In the fast lane the receiver's reports have told of more since.
    m_nBytesDone = DataTrailers() ? std::max(m_nBytesDone, held) : held;
    m_fRateKps = kv::UsableRateKps(reported);
    m_autoRate.OnSample(kv::ReportedRateSample(reported));
    if (!m_job.bFastLane) FollowRate(m_autoRate);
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
    uint64_t figure = sent == 0 ? 100 : m_requested.Bytes() * 100 / sent;
    int efficiency = static_cast<int>(std::min<uint64_t>(figure, INT_MAX));
    m_bFileTransferred = true;
    ++m_nFilesSent;
    Box(Format("File send complete. efficiency: %%%d", efficiency), BoxIcon::Information);
}
