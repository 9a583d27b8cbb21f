#include <algorithm>
#include <cerrno>
#include <utility>

#include "transfer/SenderThread.h"

namespace kv {

// Sends the messages in the buffer and counts those that went whole. The rest of a batch given
// up half-way for a stop goes out again in a later cycle.
CSenderThread::Cycle CSenderThread::Flush() {
    if (m_nBatched == 0) return Cycle::Go;
    const size_t batched = std::exchange(m_nBatched, 0);
    m_nBatchedBytes = 0;
    if (SealsStream()) return Hand(batched);
    size_t whole = 0;
    const Sent sent = SendMessages(batched, whole);
    return Count({m_batch.data(), batched}, whole, sent);
}

CSenderThread::Cycle CSenderThread::Count(std::span<const Batched> batch, size_t whole, Sent sent) {
    if (whole > 0) {
        const uint64_t now = m_s.usClock();
        if (m_job.nFirstSentUs == 0) m_job.nFirstSentUs = now;
        m_job.nLastSentUs = now;
    }
    for (size_t i = 0; i < whole; ++i) {
        const auto bytes = batch[i].nLength;
        m_job.nBytesSent += bytes;
        ++m_job.nDatagrams;
        if (m_set.bFast) m_job.nWireBytesSent += static_cast<uint64_t>(bytes);
    }
    if (sent == Sent::Yes) return Cycle::Go;
    GiveBack(batch.subspan(whole));
    if (sent == Sent::Failed) {
        m_s.evStartPass.Reset();
        m_job.bStop = true;
        return Cycle::Stopped;
    }
    return m_s.evQuit.IsSet() ? Cycle::Quit : Cycle::Stopped;
}

// Chunks that did not go are wanted again.
void CSenderThread::GiveBack(std::span<const Batched> batch) {
    for (const Batched& b : batch)
        m_job.pRanges->AddRange(b.nStart, b.nStart + static_cast<uint64_t>(b.nLength));
}

// The batch, sealed while the one before it goes, goes next on the writer's thread.
CSenderThread::Cycle CSenderThread::Hand(size_t batched) {
    HashChunks(batched);
    m_set.sealed->EndStream(batched);
    if (Cycle c = Settle(); c != Cycle::Go) {
        GiveBack(std::span(m_batch).first(batched));
        return c;
    }
    std::copy_n(m_batch.begin(), batched, m_sending.begin());
    m_nSending = batched;
    std::swap(m_sealed, m_sealedSending);
    m_writer.Send(m_tcp.Get(), m_sealedSending.data(), batched * WireSize());
    return Cycle::Go;
}

CSenderThread::Cycle CSenderThread::Settle() {
    if (!m_writer.Busy()) return Cycle::Go;
    const CStreamWriter::Result r = m_writer.Wait();
    const size_t count = std::exchange(m_nSending, 0);
    size_t whole = 0;
    const Sent sent = StreamSent(r.all, r.sent, r.err, count, whole);
    return Count(std::span(m_sending).first(count), whole, sent);
}

CSenderThread::Sent CSenderThread::StreamSent(bool all, size_t sentBytes, int err, size_t count,
                                              size_t& sentCount) {
    // A record sent whole is its message sent.
    sentCount = all ? count : sentBytes / WireSize();
    if (all) return Sent::Yes;
    if (err == ECANCELED) return Sent::Dropped;
    ReportFormatted(m_s, false, "Send failed: %d", err);
    return Sent::Failed;
}

size_t CSenderThread::WireSize() const {
    const auto packetSize = static_cast<size_t>(m_set.nPacketSize);
    if (!m_set.sealed) return packetSize;
    return packetSize +
           (SealsStream() ? kv::seal::RECORD_OVERHEAD : m_set.sealed->DatagramOverhead());
}

// A TCP send waits for a receiver that is slow to read for as long as the connection lives.
CSenderThread::Sent CSenderThread::SendMessages(size_t count, size_t& sentCount) {
    const size_t wireSize = WireSize();
    if (!m_set.sealed) HashChunks(count);
    const uint8_t* const wire = m_set.sealed ? SealMessages(count) : m_buf.data();
    if (m_plan.nTransport == TRANSPORT_TCP) {
        size_t sentBytes = 0;
        const bool all = kv::SendAll(m_tcp.Get(), wire, count * wireSize, m_stillWanted,
                                     STOP_LOOK_MS, &sentBytes);
        return StreamSent(all, sentBytes, errno, count, sentCount);
    }
    const long sent =
        m_io.SendBatch(m_plan.addr, {{wire, count * wireSize}, wireSize, m_nReleaseUs});
    const int err = errno;
    sentCount = static_cast<size_t>(std::max(0L, sent));
    if (sentCount == count) {
        m_sendFailures.Sent();
        return Sent::Yes;
    }
    // A datagram refused for a moment may count as lost like one dropped on the way, and the
    // receiver asks for it again; its number is spent, so the receiver sees the gap.
    if (m_sendFailures.Lost(err, m_s.usClock(), m_set.nRefusedLostUs)) {
        sentCount = count;
        return Sent::Yes;
    }
    ReportFormatted(m_s, false, "SendTo failed: %d", err);
    return Sent::Failed;
}

const uint8_t* CSenderThread::SealMessages(size_t count) {
    const auto packetSize = static_cast<size_t>(m_set.nPacketSize);
    // The sender thread is the datagrams' bottleneck: the digest runs beside the sealing.
    m_set.sealed->SealBatch(m_sealed, {m_buf.data(), count * packetSize}, packetSize,
                            m_plan.nSession, m_sealPool, m_hashChunks);
    return m_sealed.data();
}

void CSenderThread::HashChunks(size_t count) {
    kv::CDigestStream* const digest = m_job.pDigest.get();
    if (!digest) return;
    const auto packetSize = static_cast<size_t>(m_set.nPacketSize);
    for (size_t i = 0; i < count; ++i) {
        if (m_batch[i].nStart != digest->Bytes()) continue;
        digest->Update({m_buf.data() + i * packetSize + m_set.nHeadSize,
                        static_cast<size_t>(m_batch[i].nLength)});
    }
}

}  // namespace kv
