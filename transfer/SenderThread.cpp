#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/DatagramIo.h"
#include "platform/Net.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/FastMessages.h"
#include "protocol/Messages.h"
#include "protocol/Widths.h"
#include "transfer/Pacing.h"
#include "transfer/SealPool.h"
#include "transfer/SealedLink.h"
#include "transfer/SenderShared.h"
#include "transfer/SenderSteps.h"

namespace kv {

namespace {

constexpr const char* BROADCAST_HOST = "255.255.255.255";
// The GUI may take the lock while the thread waits for the receiver's TCP port; the thread
// looks at the job again after every slice.
constexpr int TCP_PORT_SLICE_MS = 100;
constexpr int CONNECT_TIMEOUT_MS = 5000;
// A pause, and a TCP send the receiver is not reading, look at bStop and the quit event this
// often, so that neither a stop nor shutdown waits for them to run out.
constexpr int STOP_LOOK_MS = 20;
// The least time between a stopped cycle and the next.
constexpr int STOPPED_SLICE_MS = 20;
// The messages due within one grain of the pacing leave together, up to a batch: over UDP in
// one sendmmsg, over TCP in one send. A batch of big messages is sealed on several cores.
constexpr size_t BATCH_BYTES = 1 << 20;
static_assert(kv::MAX_STREAM_PACKET_SIZE <= BATCH_BYTES);
constexpr size_t MAX_BATCH = 256;
constexpr size_t MAX_UDP_BATCH = kv::DatagramSender::MAX_MESSAGES;
static_assert(MAX_UDP_BATCH <= MAX_BATCH);
constexpr uint64_t BATCH_GRAIN_US = 1000;
// Above the fast lane's inflight cap the thread looks again this often, and sends one message
// anyway once nothing was reported delivered or lost for PROBE_AFTER_US: a tail of lost
// datagrams, which no later one reveals, must not stall the pass.
constexpr int INFLIGHT_SLICE_MS = 1;
constexpr uint64_t PROBE_AFTER_US = 200'000;
// One core seals about as fast as a fast path carries: a few more keep sealing off the path.
constexpr unsigned MAX_SEAL_WORKERS = 3;

size_t SealWorkers() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return std::min(MAX_SEAL_WORKERS, cores - 1);
}

// errno values that mean no socket could be made at all, as opposed to a failed bind or connect.
bool IsCreateError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
           err == EAFNOSUPPORT || err == EPROTONOSUPPORT;
}

__attribute__((format(printf, 3, 4))) void ReportFormatted(const SenderShared& shared, bool fatal,
                                                           const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ReportWorkerError(shared, text, fatal);
}

}  // namespace

class CSenderThread {
  public:
    explicit CSenderThread(SenderShared& shared)
        : m_s(shared),
          m_job(shared.job),
          m_io(shared.dataIo ? *shared.dataIo : m_socketIo),
          m_stillWanted([this] { return StillWanted(); }) {}
    bool OpenDataSocket();
    SenderWake Step();
    void ReleaseLock();

  private:
    // How a cycle, or a step of it, ended. Go: the step is done, go on. Idle: back to the
    // wait at the top, where evStartPass tells whether another cycle follows.
    enum class Cycle { Go, Idle, Stopped, PassDone, Quit, Fatal };
    // Where the sender stands between two wake-ups: waiting for a pass; taking the rest of a
    // pause a stop cut short; waiting for the receiver's TCP port; streaming; resting after a
    // stop.
    enum class Phase { Idle, Pausing, TcpPort, Streaming, Resting };
    // Where a stream waits: for the receiver's overdue reports, for the pause after a message,
    // for room under the inflight cap.
    enum class Wait { None, Reports, Pace, Room };

    // What a cycle was prepared with while the lock was free; the chunk loop goes ahead only
    // if the job still matches it.
    struct Plan {
        uint32_t nSession = 0;
        int nTransport = TRANSPORT_UDP;
        std::string strHost;
        uint16_t nPort = 0;
        sockaddr_in addr{};  // of strHost and nPort, made once a cycle
    };

    // What a cycle streams with, read from the job under the lock.
    struct Settings {
        int nPacketSize = 0;
        int nChunkMax = 0;
        int nRateMode = RATE_AUTO;
        int nFastChunk = 0;  // fast lane in RATE_AUTO: the chunk bytes its rate counts per message
        bool bFast = false;
        kv::Offsets offsets = kv::Offsets::Bits32;
        size_t nHeadSize = kv::DATA_HEAD_SIZE;
        std::shared_ptr<SealedLink> sealed;
    };

    SenderWake At(uint64_t atUs, kv::CEvent* event = nullptr) const { return {atUs, event, {}}; }
    SenderWake Exit(int code);
    // The cycle's steps, each Go to go on to the next.
    Cycle Prepare();
    Cycle Pause(std::optional<SenderWake>& wake);
    Cycle WaitForTcpPort(std::optional<SenderWake>& wake);
    Cycle Connect();
    Cycle StartStream();
    Cycle Stream(std::optional<SenderWake>& wake);
    // A cycle's end: what its result means for the thread, and the phase it goes to.
    std::optional<SenderWake> EndCycle(Cycle c);
    Settings ReadSettings() const;
    void StartChunks();
    // One chunk into the batch, flushed when its batch is full or its grain ends.
    Cycle NextChunk();
    Cycle EndChunks();
    bool TakeChunk(int maxLen, uint64_t& start, int32_t& length);
    void TakeRepairs();
    bool NothingLeft() const {
        return !m_s.bRepairsQueued && m_repairs.IsEmpty() && m_job.pRanges->IsEmpty();
    }
    void ReturnRepairs();
    Cycle Flush();
    enum class Sent { Yes, Failed, Dropped };
    // Sends the first count messages of the buffer; sentCount tells how many went whole (or, in
    // the fast lane, went or count as lost).
    Sent SendMessages(size_t count, size_t& sentCount);
    // The first count messages of the buffer, each in its record; the records, of one length.
    const uint8_t* SealMessages(size_t count);
    bool StillWanted() const { return !m_job.bStop && !m_s.evQuit.IsSet(); }
    bool ReadChunk(uint64_t start, char* data, int32_t length);
    // unsent: chunk bytes in the buffer, not yet counted as sent.
    bool OverInflightCap(uint64_t unsent = 0) const;
    bool ReportsOverdue() const { return m_s.usClock() > m_job.nReportsDueUs; }
    // Under the lock: whether the job still belongs to the plan. A cleared job also ends the
    // pass. evStartPass is reset while the lock is held, and the main thread sets the job up
    // under the lock before any MSG_PASS_START can come, so no pass start is swallowed.
    Cycle Recheck();
    void CloseTcp();

    SenderShared& m_s;
    SendJob& m_job;
    kv::SocketIo m_socketIo;
    kv::DatagramIo& m_io;
    kv::Fd m_udp;
    kv::Fd m_tcp;
    kv::CPacer m_pacer;
    Phase m_phase = Phase::Idle;
    Plan m_plan;
    Settings m_set;
    // Held while a stream runs, from one step to the next.
    std::unique_lock<std::mutex> m_lock{m_s.mtxJob, std::defer_lock};
    bool m_bRelock = false;  // let go between two steps of a stream
    // The end of a slice of waiting that a step began: for the receiver's TCP port, of a cut
    // pause, of the rest after a stop; 0 while none runs.
    uint64_t m_nSliceEndUs = 0;
    // When the pause after the last message ends. A stop cuts a pause short, so that the main
    // thread gets the lock at once; the rest of it is still taken before the next message.
    uint64_t m_nPauseEndUs = 0;
    // The stream's wait, and what the chunk just batched left it to wait for.
    Wait m_wait = Wait::None;
    bool m_bPause = false;   // a pause follows the chunk
    bool m_bCapped = false;  // the chunk filled the inflight cap
    // Waiting for room: the delivered count last seen, and when it last moved.
    uint64_t m_nRoomDelivered = 0;
    uint64_t m_nRoomProgressUs = 0;
    const std::function<bool()> m_stillWanted;
    // The fast lane numbers its datagrams from 0 in each session, across passes.
    uint32_t m_nNumberedSession = 0;
    uint32_t m_nDatagramNo = 0;
    CRangeList m_repairs;  // taken from the queue, streamed before the rest of the list
    kv::SendFailureRun m_sendFailures;
    // The chunks of the messages in the buffer, not yet sent.
    struct Batched {
        uint64_t nStart;
        int32_t nLength;
    };
    std::array<Batched, MAX_BATCH> m_batch{};
    size_t m_nBatched = 0;
    size_t m_nSlots = 0;           // how many messages a batch holds in this stream
    uint64_t m_nBatchedBytes = 0;  // their chunk bytes
    uint64_t m_nReleaseUs = 0;     // when the first of them was due
    std::vector<uint8_t> m_buf = std::vector<uint8_t>(BATCH_BYTES);
    std::vector<uint8_t> m_sealed =
        std::vector<uint8_t>(m_buf.size() + MAX_BATCH * kv::seal::RECORD_OVERHEAD);
    CSealPool m_sealPool{SealWorkers()};
    // Where the file stands after the last read of this cycle; a chunk that starts there needs no
    // seek, which would throw away what the stream has buffered. Unknown at the start of a cycle:
    // the file may have changed while the lock was free.
    int64_t m_nReadAt = -1;
};

bool CSenderThread::OpenDataSocket() {
    m_udp = kv::OpenUdp(0);
    if (!m_udp.IsOpen()) {
        const bool create = IsCreateError(errno);
        ReportWorkerError(
            m_s, create ? "Could not create data socket!" : "Could not bind data socket!", true);
        return false;
    }
    const int port = kv::LocalPort(m_udp.Get());
    if (port < 0) {
        ReportWorkerError(m_s, "Could not getsockname on data socket!", true);
        return false;
    }
    m_socketIo.Use(m_udp.Get());
    m_job.nLocalDataPort = port;
    m_s.evWorkerReady.Set();
    return true;
}

SenderWake CSenderThread::Exit(int code) {
    CloseTcp();
    if (m_lock.owns_lock()) m_lock.unlock();
    m_bRelock = false;
    return {UINT64_MAX, nullptr, code};
}

void CSenderThread::ReleaseLock() {
    if (!m_lock.owns_lock()) return;
    m_lock.unlock();
    m_bRelock = true;
}

SenderWake CSenderThread::Step() {
    if (m_s.evQuit.IsSet()) return Exit(0);
    if (std::exchange(m_bRelock, false)) {
        m_lock.lock();
        // The job went or changed while the lock was free: what the batch and the repairs held
        // belongs to it no more.
        if (Cycle c = Recheck(); c != Cycle::Go) {
            m_nBatched = 0;
            m_repairs.RemoveAll();
            m_lock.unlock();
            if (auto wake = EndCycle(c)) return *wake;
        }
    }
    for (;;) {
        std::optional<SenderWake> wake;
        Cycle c = Cycle::Go;
        switch (m_phase) {
            case Phase::Idle:
                if (!m_s.evStartPass.IsSet()) return At(UINT64_MAX, &m_s.evStartPass);
                c = Prepare();
                m_phase = Phase::Pausing;
                break;
            case Phase::Pausing:
                c = Pause(wake);
                if (c == Cycle::Go && !wake) {
                    if (m_plan.nTransport == TRANSPORT_TCP) {
                        m_phase = Phase::TcpPort;
                    } else {
                        c = Connect();
                    }
                }
                break;
            case Phase::TcpPort:
                c = WaitForTcpPort(wake);
                if (c == Cycle::Go && !wake) c = Connect();
                break;
            case Phase::Streaming:
                c = Stream(wake);
                break;
            case Phase::Resting:
                if (m_nSliceEndUs == 0) {
                    if (!m_s.evResume.IsSet()) return At(UINT64_MAX, &m_s.evResume);
                    // A stop means the main thread wants the lock, and the mutex is not fair:
                    // give it time to take the lock before the next cycle does. A chunk request
                    // leaves bStop set, so cycles of one message (or of none, once the list is
                    // empty) go on until the pass start; this also keeps those from spinning.
                    m_nSliceEndUs = m_s.usClock() + uint64_t{STOPPED_SLICE_MS} * 1000;
                }
                if (m_s.usClock() < m_nSliceEndUs) return At(m_nSliceEndUs);
                m_nSliceEndUs = 0;
                m_phase = Phase::Idle;
                break;
        }
        if (wake) return *wake;
        if (c != Cycle::Go) {
            if (auto end = EndCycle(c)) return *end;
        }
    }
}

std::optional<SenderWake> CSenderThread::EndCycle(Cycle c) {
    CloseTcp();
    m_nSliceEndUs = 0;
    m_wait = Wait::None;
    m_phase = Phase::Idle;
    // Only the cycle after a stop owes the rest of a pause.
    if (c != Cycle::Stopped) m_nPauseEndUs = 0;
    switch (c) {
        case Cycle::Quit:
            return Exit(0);
        case Cycle::Fatal:
            return Exit(1);
        case Cycle::PassDone:
            m_s.link.Post(NOTIFY_PASS_DONE, "");
            break;
        case Cycle::Stopped:
            m_phase = Phase::Resting;
            break;
        case Cycle::Go:
        case Cycle::Idle:
            break;
    }
    return std::nullopt;
}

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
            return Cycle::Go;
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
    // The fast lane's auto rate keeps datagrams from being lost; over TCP, which loses none and
    // paces itself, auto is as fast as the connection takes.
    if (set.bFast && set.nRateMode == RATE_AUTO) {
        if (m_job.nTransport == TRANSPORT_TCP)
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
    StartChunks();
    m_phase = Phase::Streaming;
    return Cycle::Go;
}

CSenderThread::Cycle CSenderThread::Stream(std::optional<SenderWake>& wake) {
    const uint64_t sliceUs = uint64_t{INFLIGHT_SLICE_MS} * 1000;
    // Over UDP in the fast lane no data goes while the receiver's reports are overdue.
    const bool reportsGate = m_set.bFast && m_plan.nTransport == TRANSPORT_UDP;
    Cycle c = Cycle::Go;
    for (;;) {
        switch (m_wait) {
            case Wait::None:
                if (reportsGate && ReportsOverdue()) {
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
                m_wait = Wait::None;
                if (m_job.bStop) c = EndChunks();
                if (c != Cycle::Go) break;
                continue;
        }
        if (c == Cycle::Go) continue;
        // A stream's end: repairs not streamed belong to the list again, which the main thread
        // owns.
        m_wait = Wait::None;
        ReturnRepairs();
        m_lock.unlock();
        return c;
    }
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
    m_batch[m_nBatched++] = {start, length};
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

// Sends the messages in the buffer and counts those that went whole. The rest of a batch given
// up half-way for a stop goes out again in a later cycle.
CSenderThread::Cycle CSenderThread::Flush() {
    if (m_nBatched == 0) return Cycle::Go;
    const size_t batched = std::exchange(m_nBatched, 0);
    m_nBatchedBytes = 0;
    size_t whole = 0;
    const Sent sent = SendMessages(batched, whole);
    if (whole > 0) {
        const uint64_t now = m_s.usClock();
        if (m_job.nFirstSentUs == 0) m_job.nFirstSentUs = now;
        m_job.nLastSentUs = now;
    }
    for (size_t i = 0; i < whole; ++i) {
        const auto bytes = m_batch[i].nLength;
        m_job.nBytesSent += bytes;
        ++m_job.nDatagrams;
        if (m_set.bFast) m_job.nWireBytesSent += static_cast<uint64_t>(bytes);
    }
    if (sent == Sent::Yes) return Cycle::Go;
    for (size_t i = whole; i < batched; ++i) {
        const Batched& b = m_batch[i];
        m_job.pRanges->AddRange(b.nStart, b.nStart + static_cast<uint64_t>(b.nLength));
    }
    if (sent == Sent::Failed) {
        m_s.evStartPass.Reset();
        m_job.bStop = true;
        return Cycle::Stopped;
    }
    return m_s.evQuit.IsSet() ? Cycle::Quit : Cycle::Stopped;
}

// A TCP send waits for a receiver that is slow to read for as long as the connection lives.
CSenderThread::Sent CSenderThread::SendMessages(size_t count, size_t& sentCount) {
    const auto packetSize = static_cast<size_t>(m_set.nPacketSize);
    const size_t wireSize = m_set.sealed ? packetSize + kv::seal::RECORD_OVERHEAD : packetSize;
    const uint8_t* const wire = m_set.sealed ? SealMessages(count) : m_buf.data();
    if (m_plan.nTransport == TRANSPORT_TCP) {
        size_t sentBytes = 0;
        const bool all = kv::SendAll(m_tcp.Get(), wire, count * wireSize, m_stillWanted,
                                     STOP_LOOK_MS, &sentBytes);
        // A record sent whole is its message sent.
        sentCount = all ? count : sentBytes / wireSize;
        if (all) return Sent::Yes;
        if (errno == ECANCELED) return Sent::Dropped;
        ReportFormatted(m_s, false, "Send failed: %d", errno);
        return Sent::Failed;
    }
    const long sent =
        m_io.SendBatch(m_plan.addr, {{wire, count * wireSize}, wireSize, m_nReleaseUs});
    const int err = errno;
    sentCount = static_cast<size_t>(std::max(0L, sent));
    if (sentCount == count) {
        m_sendFailures.Sent();
        return Sent::Yes;
    }
    // In the fast lane a datagram refused for a moment is lost like one dropped on the way, and
    // the receiver asks for it again; its number is spent, so the receiver sees the gap.
    if (m_set.bFast && m_sendFailures.Lost(err, m_s.usClock(), kv::fastlane::SILENCE_LIMIT_US)) {
        sentCount = count;
        return Sent::Yes;
    }
    ReportFormatted(m_s, false, "SendTo failed: %d", err);
    return Sent::Failed;
}

const uint8_t* CSenderThread::SealMessages(size_t count) {
    const auto packetSize = static_cast<size_t>(m_set.nPacketSize);
    m_set.sealed->SealBatch(m_sealed, {m_buf.data(), count * packetSize}, packetSize,
                            m_plan.nSession, m_plan.nTransport == TRANSPORT_TCP, m_sealPool);
    return m_sealed.data();
}

bool CSenderThread::OverInflightCap(uint64_t unsent) const {
    const uint64_t cap = m_job.nInflightCap;
    // Only a receiver that has reported what it took can make room again; before its first such
    // report the pace alone bounds what is in flight.
    return cap > 0 && m_job.nDeliveredBytes > 0 && m_job.InflightBytes(unsent) > cap;
}

void CSenderThread::CloseTcp() {
    // Unpublished before it is closed, so that shutdown does not aim at a closed descriptor.
    m_s.nTcpFd = -1;
    m_tcp.Close();
}

namespace {

// The wait between two steps on the real clock. A long one is cut into slices of STOP_LOOK_MS,
// after each of which the next step looks at bStop again; the last of a time is slept finer than
// the event's whole milliseconds.
void Await(SenderShared& s, const SenderWake& wake) {
    if (wake.nAtUs == UINT64_MAX) {
        kv::WaitAny({&s.evQuit, wake.pEvent});
        return;
    }
    const uint64_t now = s.usClock();
    if (now >= wake.nAtUs) return;
    const uint64_t left = wake.nAtUs - now;
    if (left >= 2000) {
        const auto ms = static_cast<int>(std::min<uint64_t>(left / 1000 - 1, STOP_LOOK_MS));
        if (wake.pEvent) {
            kv::WaitAny({&s.evQuit, wake.pEvent}, ms);
        } else {
            s.evQuit.Wait(ms);
        }
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(left));
    }
}

}  // namespace

SenderSteps::SenderSteps(SenderShared& shared) : m_impl(std::make_unique<CSenderThread>(shared)) {}
SenderSteps::~SenderSteps() = default;
bool SenderSteps::Open() {
    return m_impl->OpenDataSocket();
}
SenderWake SenderSteps::Step() {
    return m_impl->Step();
}
void SenderSteps::ReleaseLock() {
    m_impl->ReleaseLock();
}

int SenderThreadProc(std::shared_ptr<SenderShared> shared) {
    int code = 1;
    {
        SenderSteps steps(*shared);
        if (steps.Open()) {
            for (;;) {
                const SenderWake wake = steps.Step();
                if (wake.nExit) {
                    code = *wake.nExit;
                    break;
                }
                Await(*shared, wake);
            }
        }
    }
    shared->evEnded.Set();
    return code;
}

void ReportWorkerError(const SenderShared& shared, const char* text, bool fatal) {
    char szWorkerError[256];
    std::snprintf(szWorkerError, sizeof szWorkerError, "Error in worker: %s", text);
    shared.link.Post(fatal ? NOTIFY_FATAL : NOTIFY_ERROR, szWorkerError);
}

}  // namespace kv
