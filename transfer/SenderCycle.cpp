#include <algorithm>
#include <cerrno>
#include <mutex>

#include "protocol/FastLane.h"
#include "transfer/SenderThread.h"

namespace kv {

namespace {

constexpr const char* BROADCAST_HOST = "255.255.255.255";
// The GUI may take the lock while the thread waits for the receiver's TCP port; the thread
// looks at the job again after every slice.
constexpr int TCP_PORT_SLICE_MS = 100;
constexpr int CONNECT_TIMEOUT_MS = 5000;

}  // namespace

CSenderThread::Cycle CSenderThread::Prepare() {
    std::lock_guard lock(m_s.mtxJob);
    if (!m_job.pRanges || !m_job.pFile) {
        m_s.evStartPass.Reset();
        return Cycle::Idle;
    }
    m_plan = {};
    m_plan.nSession = m_job.nSessionId;
    m_plan.nTransport = m_job.nTransport;
    m_plan.strHost = m_job.strPeerHost;
    m_plan.nPort = static_cast<uint16_t>(m_job.nPeerPort);
    return Cycle::Go;
}

CSenderThread::Cycle CSenderThread::Recheck() {
    if (!m_job.pRanges || !m_job.pFile) {
        m_s.evStartPass.Reset();
        return Cycle::Idle;
    }
    if (m_job.nSessionId != m_plan.nSession) return Cycle::Idle;
    if (m_job.nTransport != m_plan.nTransport) return Cycle::Idle;
    return Cycle::Go;
}

// Takes the rest of a pause that a stop cut short, with the lock free, in slices. Only new
// pacing settings or a cleared or changed job let the next message go sooner.
CSenderThread::Cycle CSenderThread::Pause(std::optional<SenderWake>& wake) {
    for (;;) {
        const uint64_t now = m_s.usClock();
        if (m_nSliceEndUs == 0) {
            if (m_nPauseEndUs <= now) return Cycle::Go;
            m_nSliceEndUs = std::min(m_nPauseEndUs, now + uint64_t{STOP_LOOK_MS} * 1000);
        }
        if (now < m_nSliceEndUs) {
            wake = At(m_nSliceEndUs);
            return Cycle::Go;
        }
        // An options change under way decides whether the pause still holds.
        if (!m_s.evResume.IsSet()) {
            wake = At(UINT64_MAX, &m_s.evResume);
            return Cycle::Go;
        }
        m_nSliceEndUs = 0;
        std::lock_guard lock(m_s.mtxJob);
        Cycle c = Recheck();
        const Settings set = ReadSettings();
        if (c == Cycle::Go &&
            m_pacer.SameSettings(set.nRateMode, m_job.fLimitKps, set.nPacketSize, set.nFastChunk)) {
            continue;
        }
        m_nPauseEndUs = 0;
        return c;
    }
}

CSenderThread::Cycle CSenderThread::WaitForTcpPort(std::optional<SenderWake>& wake) {
    for (;;) {
        if (m_s.evTcpPort.IsSet()) {
            m_nSliceEndUs = 0;
            // A shutdown sets the event too, to end this wait: it connects to nothing.
            return m_s.evQuit.IsSet() ? Cycle::Quit : Cycle::Go;
        }
        const uint64_t now = m_s.usClock();
        if (m_nSliceEndUs == 0) m_nSliceEndUs = now + uint64_t{TCP_PORT_SLICE_MS} * 1000;
        if (now < m_nSliceEndUs) {
            wake = At(m_nSliceEndUs, &m_s.evTcpPort);
            return Cycle::Go;
        }
        m_nSliceEndUs = 0;
        std::lock_guard lock(m_s.mtxJob);
        if (Cycle c = Recheck(); c != Cycle::Go) return c;
    }
}

CSenderThread::Cycle CSenderThread::Connect() {
    m_plan.strHost = kv::ResolveIpv4(m_plan.strHost).value_or(BROADCAST_HOST);
    m_plan.addr = kv::SocketAddress(m_plan.strHost, m_plan.nPort);
    if (m_plan.nTransport == TRANSPORT_UDP) return StartStream();
    const auto port = static_cast<uint16_t>(m_job.nPeerTcpPort.load());
    m_tcp = kv::ConnectTcp(m_plan.strHost, port, CONNECT_TIMEOUT_MS);
    const int err = errno;
    if (m_tcp.IsOpen()) {
        m_s.nTcpFd = m_tcp.Get();
        return StartStream();
    }
    if (IsCreateError(err)) {
        ReportWorkerError(m_s, "Could not create tcp data socket!", true);
        return Cycle::Fatal;
    }
    if (m_s.evQuit.IsSet()) return Cycle::Quit;
    std::lock_guard lock(m_s.mtxJob);
    // A job cleared or changed while connecting makes the failure moot.
    if (Cycle c = Recheck(); c != Cycle::Go) return c;
    ReportFormatted(m_s, false, "Could not connect to remote tcp data socket: %d!", err);
    m_s.evStartPass.Reset();
    return Cycle::Idle;
}

CSenderThread::Settings CSenderThread::ReadSettings() const {
    Settings set;
    set.bFast = m_job.bFastLane;
    set.offsets = m_job.offsets;
    set.nHeadSize = kv::DataHeadSize(set.offsets);
    set.nPacketSize = m_job.DataPacketSize();
    set.nChunkMax = m_job.ChunkSize();
    set.nRateMode = m_job.nRateMode;
    set.sealed = m_job.pSealed;
    if (!set.bFast) return set;
    // The fast lane's choices for the stream. Over UDP no data goes while the receiver's reports
    // are overdue, and a datagram refused for a moment is lost like one dropped on the way. Its
    // auto rate keeps datagrams from being lost; over TCP, which loses none and paces itself,
    // auto is as fast as the connection takes.
    const bool tcp = m_job.nTransport == TRANSPORT_TCP;
    set.bReportsGate = !tcp;
    set.nRefusedLostUs = kv::fastlane::SILENCE_LIMIT_US;
    if (set.nRateMode == RATE_AUTO) {
        if (tcp)
            set.nRateMode = RATE_FULL;
        else
            set.nFastChunk = set.nChunkMax;
    }
    return set;
}

CSenderThread::Cycle CSenderThread::StartStream() {
    m_lock.lock();
    if (Cycle c = Recheck(); c != Cycle::Go) {
        m_lock.unlock();
        return c;
    }
    m_set = ReadSettings();
    m_nStopsSeen = m_job.nStopsAsked;
    StartChunks();
    m_phase = Phase::Streaming;
    return Cycle::Go;
}

}  // namespace kv
