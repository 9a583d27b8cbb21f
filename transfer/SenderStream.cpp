#include <algorithm>
#include <cerrno>
#include <mutex>

#include "protocol/BigFileMessages.h"
#include "protocol/FastMessages.h"
#include "transfer/SenderThread.h"

namespace kv {

namespace {

constexpr uint64_t BATCH_GRAIN_US = 1000;
// Above the fast lane's inflight cap the thread looks again this often, and sends one message
// anyway once nothing was reported delivered or lost for PROBE_AFTER_US: a tail of lost
// datagrams, which no later one reveals, must not stall the pass.
constexpr int INFLIGHT_SLICE_MS = 1;
constexpr uint64_t PROBE_AFTER_US = 200'000;
// A TCP batch goes to the sealing workers in pieces of about this much as it is read: each piece
// wakes a worker, so pieces much smaller cost more in wake-ups than they save.
constexpr size_t SEAL_PIECE_BYTES = 256 * 1024;

}  // namespace

CSenderThread::Cycle CSenderThread::Stream(std::optional<SenderWake>& wake) {
    const uint64_t sliceUs = uint64_t{INFLIGHT_SLICE_MS} * 1000;
    Cycle c = Cycle::Go;
    for (;;) {
        switch (m_wait) {
            case Wait::None:
                if (m_set.bReportsGate && ReportsOverdue()) {
                    m_wait = Wait::Reports;
                    continue;
                }
                if ((c = NextChunk()) != Cycle::Go) break;
                continue;
            case Wait::Reports:
                if (ReportsOverdue() && !m_job.bStop) {
                    wake = At(m_s.usClock() + sliceUs);
                    return Cycle::Go;
                }
                m_pacer.Hold(m_s.usClock());
                m_wait = Wait::None;
                if (m_job.bStop) c = EndChunks();
                break;
            case Wait::Pace:
                if (m_bPause && !m_job.bStop && m_s.usClock() < m_nPauseEndUs) {
                    wake = At(m_nPauseEndUs);
                    return Cycle::Go;
                }
                m_nRoomDelivered = m_job.nDeliveredBytes;
                m_nRoomProgressUs = m_s.usClock();
                m_wait = Wait::Room;
                continue;
            case Wait::Room:
                if (m_bCapped && OverInflightCap() && !m_job.bStop) {
                    const uint64_t now = m_s.usClock();
                    if (const uint64_t d = m_job.nDeliveredBytes; d != m_nRoomDelivered) {
                        m_nRoomDelivered = d;
                        m_nRoomProgressUs = now;
                    }
                    if (now - m_nRoomProgressUs < PROBE_AFTER_US) {
                        wake = At(now + sliceUs);
                        return Cycle::Go;
                    }
                }
                if (m_bCapped) m_pacer.Hold(m_s.usClock());
                m_wait = Wait::None;
                if (m_job.bStop) c = EndChunks();
                if (c != Cycle::Go) break;
                continue;
        }
        if (c == Cycle::Go) continue;
        return EndStream(c);
    }
}

// A stream's end lets the lock go.
CSenderThread::Cycle CSenderThread::EndStream(Cycle c) {
    // What the writer still sends is counted before the lock goes.
    Settle();
    m_wait = Wait::None;
    ReturnRepairs();
    m_lock.unlock();
    return c;
}

void CSenderThread::StartChunks() {
    const auto packetSize = static_cast<size_t>(m_set.nPacketSize);
    m_nSlots = std::min(m_plan.nTransport == TRANSPORT_TCP ? MAX_BATCH : MAX_UDP_BATCH,
                        BATCH_BYTES / packetSize);
    for (size_t i = 0; i < m_nSlots; ++i) {
        const std::span<uint8_t> slot{m_buf.data() + i * packetSize, packetSize};
        kv::WriteDataHeader(slot, m_set.offsets, static_cast<uint16_t>(packetSize),
                            m_job.nSessionId);
    }
    if (m_job.nSessionId != m_nNumberedSession) {
        m_nNumberedSession = m_job.nSessionId;
        m_nDatagramNo = 0;
    }
    m_pacer.Start(m_set.nRateMode, m_job.fLimitKps, m_set.nPacketSize, m_set.nFastChunk,
                  m_s.usClock());
    m_nBatched = 0;
    m_nBatchedBytes = 0;
    m_nReadAt = -1;
    m_wait = Wait::None;
}

CSenderThread::Cycle CSenderThread::NextChunk() {
    const auto packetSize = static_cast<size_t>(m_set.nPacketSize);
    uint64_t start = 0;
    int32_t length = 0;
    if (!TakeChunk(m_set.nChunkMax, start, length)) return EndChunks();
    if (m_nBatched == 0) m_nReleaseUs = static_cast<uint64_t>(m_pacer.NextDueUs());
    const std::span<uint8_t> msg{m_buf.data() + m_nBatched * packetSize, packetSize};
    kv::WriteDataChunk(msg, m_set.offsets, start, static_cast<uint16_t>(length));
    errno = 0;
    char* const data = reinterpret_cast<char*>(msg.data() + m_set.nHeadSize);
    if (!ReadChunk(start, data, length)) {
        const int err = errno;
        // What was read before the failure goes out as it would have without a batch.
        if (Cycle c = Flush(); c != Cycle::Go) return c;
        ReportFormatted(m_s, false, "sendfile read failure: %d (off: %d, size: %d)!", err,
                        static_cast<int>(start), length);
        m_s.evStartPass.Reset();
        m_job.bStop = true;
        return Cycle::Stopped;
    }
    if (m_set.bFast) {
        kv::WriteDataTrailer(msg, {m_nDatagramNo++, static_cast<uint32_t>(m_s.usClock())});
    }
    // A TCP batch is sealed on the pool as it is read.
    const bool sealAsRead = SealsStream();
    if (sealAsRead && m_nBatched == 0)
        m_set.sealed->BeginStream(m_sealed, {m_buf.data(), m_nSlots * packetSize}, packetSize,
                                  m_plan.nSession, m_sealPool);
    m_batch[m_nBatched++] = {start, length};
    if (sealAsRead && m_nBatched % std::max<size_t>(1, SEAL_PIECE_BYTES / packetSize) == 0)
        m_set.sealed->StreamReady(m_nBatched);
    m_nBatchedBytes += static_cast<uint64_t>(length);

    const uint64_t now = m_s.usClock();
    m_pacer.Sent(m_job.fPacingRateBps, now);
    const uint64_t pause = m_pacer.PauseUs(now);
    m_nPauseEndUs = now + pause;
    m_bCapped = m_set.nFastChunk > 0 && OverInflightCap(m_nBatchedBytes);
    const bool grainEnds = m_pacer.NextDueUs() > static_cast<double>(m_nReleaseUs + BATCH_GRAIN_US);
    if (m_nBatched == m_nSlots || grainEnds || m_bCapped || m_job.bStop) {
        if (Cycle c = Flush(); c != Cycle::Go) return c;
    }
    // Within the grain the next message joins the batch; a sent batch waits for its due. In
    // the fast lane the end of a pass does not wait for a message that will not come.
    const bool lastOfPass = m_set.bFast && NothingLeft();
    m_bPause = m_nBatched == 0 && pause > 0 && !lastOfPass;
    m_wait = Wait::Pace;
    return Cycle::Go;
}

CSenderThread::Cycle CSenderThread::EndChunks() {
    if (Cycle c = Flush(); c != Cycle::Go) return c;
    if (Cycle c = Settle(); c != Cycle::Go) return c;
    if (m_job.bStop) return Cycle::Stopped;
    m_s.evStartPass.Reset();
    return Cycle::PassDone;
}

bool CSenderThread::ReadChunk(uint64_t start, char* data, int32_t length) {
    std::istream& file = *m_job.pFile;
    const auto at = static_cast<int64_t>(start);
    if (m_nReadAt != at && !file.seekg(at)) {
        m_nReadAt = -1;
        return false;
    }
    m_nReadAt = file.read(data, length) ? at + length : -1;
    return m_nReadAt >= 0;
}

bool CSenderThread::TakeChunk(int maxLen, uint64_t& start, int32_t& length) {
    if (m_s.bRepairsQueued) TakeRepairs();
    return m_repairs.TakeChunk(maxLen, start, length) ||
           m_job.pRanges->TakeChunk(maxLen, start, length);
}

void CSenderThread::TakeRepairs() {
    std::lock_guard lock(m_s.mtxRepairs);
    m_s.bRepairsQueued = false;
    for (const RangeNode* n = m_s.repairs.GetHead(); n; n = n->pNext) {
        m_repairs.AddRange(n->nStart, n->nEnd);
    }
    m_s.repairs.RemoveAll();
}

// Repairs not streamed when a cycle ends belong to the list again, which the main thread owns.
void CSenderThread::ReturnRepairs() {
    for (const RangeNode* n = m_repairs.GetHead(); n; n = n->pNext) {
        m_job.pRanges->AddRange(n->nStart, n->nEnd);
    }
    m_repairs.RemoveAll();
}

bool CSenderThread::OverInflightCap(uint64_t unsent) const {
    const uint64_t cap = m_job.nInflightCap;
    // Only a receiver that has reported what it took can make room again; before its first such
    // report the pace alone bounds what is in flight.
    return cap > 0 && m_job.nDeliveredBytes > 0 && m_job.InflightBytes(unsent) > cap;
}

}  // namespace kv
