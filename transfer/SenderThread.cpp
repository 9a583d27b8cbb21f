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

#include "platform/DatagramSender.h"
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

class CSenderThread {
  public:
    explicit CSenderThread(SenderShared& shared)
        : m_s(shared), m_job(shared.job), m_stillWanted([this] { return StillWanted(); }) {}
    int Run();

  private:
    // How a cycle, or a step of it, ended. Go: the step is done, go on. Idle: back to the
    // wait at the top, where evStartPass tells whether another cycle follows.
    enum class Cycle { Go, Idle, Stopped, PassDone, Quit, Fatal };

    // What a cycle was prepared with while the lock was free; the chunk loop goes ahead only
    // if the job still matches it.
    struct Plan {
        uint32_t nSession = 0;
        int nTransport = TRANSPORT_UDP;
        std::string strHost;
        uint16_t nPort = 0;
        sockaddr_in addr{};  // of strHost and nPort, made once a cycle
    };

    bool OpenDataSocket();
    Cycle RunCycle();
    Cycle Prepare(Plan& plan);
    Cycle WaitForTcpPort(const Plan& plan);
    Cycle Connect(const Plan& plan);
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
    Settings ReadSettings() const;
    Cycle Stream(const Plan& plan);
    Cycle StreamChunks(const Plan& plan, const Settings& set);
    bool TakeChunk(int maxLen, uint64_t& start, int32_t& length);
    void TakeRepairs();
    bool NothingLeft() const {
        return !m_s.bRepairsQueued && m_repairs.IsEmpty() && m_job.pRanges->IsEmpty();
    }
    void ReturnRepairs();
    Cycle Flush(const Plan& plan, const Settings& set);
    enum class Sent { Yes, Failed, Dropped };
    // Sends the first count messages of the buffer; sentCount tells how many went whole (or, in
    // the fast lane, went or count as lost).
    Sent SendMessages(const Plan& plan, const Settings& set, size_t count, size_t& sentCount);
    // The first count messages of the buffer, each in its record; the records, of one length.
    const uint8_t* SealMessages(const Plan& plan, const Settings& set, size_t count);
    bool StillWanted() const { return !m_job.bStop && !m_s.evQuit.IsSet(); }
    bool ReadChunk(uint64_t start, char* data, int32_t length);
    // unsent: chunk bytes in the buffer, not yet counted as sent.
    bool OverInflightCap(uint64_t unsent = 0) const;
    bool WaitForInflightRoom();
    bool ReportsOverdue() const { return m_s.usClock() > m_job.nReportsDueUs; }
    bool WaitForReports();
    bool SleepUntil(uint64_t untilUs, bool stopCuts);
    Cycle FinishPause(const Plan& plan);
    // Under the lock: whether the job still belongs to the plan. A cleared job also ends the
    // pass. evStartPass is reset while the lock is held, and the main thread sets the job up
    // under the lock before any MSG_PASS_START can come, so no pass start is swallowed.
    Cycle Recheck(const Plan& plan);
    void CloseTcp();

    SenderShared& m_s;
    SendJob& m_job;
    kv::Fd m_udp;
    kv::Fd m_tcp;
    kv::CPacer m_pacer;
    // When the pause after the last message ends. A stop cuts a pause short, so that the main
    // thread gets the lock at once; the rest of it is still taken before the next message.
    uint64_t m_nPauseEndUs = 0;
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
    uint64_t m_nBatchedBytes = 0;  // their chunk bytes
    uint64_t m_nReleaseUs = 0;     // when the first of them was due
    std::vector<uint8_t> m_buf = std::vector<uint8_t>(BATCH_BYTES);
    std::vector<uint8_t> m_sealed =
        std::vector<uint8_t>(m_buf.size() + MAX_BATCH * kv::seal::RECORD_OVERHEAD);
    kv::DatagramSender m_sender;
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
    m_job.nLocalDataPort = port;
    m_s.evWorkerReady.Set();
    return true;
}

int CSenderThread::Run() {
    if (!OpenDataSocket()) return 1;
    for (;;) {
        if (kv::WaitAny({&m_s.evQuit, &m_s.evStartPass}) != 1) return 0;
        const Cycle cycle = RunCycle();
        CloseTcp();
        // Only the cycle after a stop owes the rest of a pause.
        if (cycle != Cycle::Stopped) m_nPauseEndUs = 0;
        switch (cycle) {
            case Cycle::Quit:
                return 0;
            case Cycle::Fatal:
                return 1;
            case Cycle::PassDone:
                m_s.link.Post(NOTIFY_PASS_DONE, "");
                break;
            case Cycle::Stopped:
                kv::WaitAny({&m_s.evQuit, &m_s.evResume});
                // A stop means the main thread wants the lock, and the mutex is not fair:
                // give it time to take the lock before the next cycle does. A chunk request
                // leaves bStop set, so cycles of one message (or of none, once the list is
                // empty) go on until the pass start; this also keeps those from spinning.
                m_s.evQuit.Wait(STOPPED_SLICE_MS);
                break;
            case Cycle::Go:
            case Cycle::Idle:
                break;
        }
    }
}

CSenderThread::Cycle CSenderThread::RunCycle() {
    Plan plan;
    Cycle c = Prepare(plan);
    if (c != Cycle::Go) return c;
    if ((c = FinishPause(plan)) != Cycle::Go) return c;
    if (plan.nTransport == TRANSPORT_TCP) {
        if ((c = WaitForTcpPort(plan)) != Cycle::Go) return c;
    }
    plan.strHost = kv::ResolveIpv4(plan.strHost).value_or(BROADCAST_HOST);
    plan.addr = kv::SocketAddress(plan.strHost, plan.nPort);
    if (plan.nTransport == TRANSPORT_TCP) {
        if ((c = Connect(plan)) != Cycle::Go) return c;
    }
    return Stream(plan);
}

CSenderThread::Cycle CSenderThread::Prepare(Plan& plan) {
    std::lock_guard lock(m_s.mtxJob);
    if (!m_job.pRanges || !m_job.pFile) {
        m_s.evStartPass.Reset();
        return Cycle::Idle;
    }
    plan.nSession = m_job.nSessionId;
    plan.nTransport = m_job.nTransport;
    plan.strHost = m_job.strPeerHost;
    plan.nPort = static_cast<uint16_t>(m_job.nPeerPort);
    return Cycle::Go;
}

CSenderThread::Cycle CSenderThread::Recheck(const Plan& plan) {
    if (!m_job.pRanges || !m_job.pFile) {
        m_s.evStartPass.Reset();
        return Cycle::Idle;
    }
    if (m_job.nSessionId != plan.nSession) return Cycle::Idle;
    if (m_job.nTransport != plan.nTransport) return Cycle::Idle;
    return Cycle::Go;
}

CSenderThread::Cycle CSenderThread::WaitForTcpPort(const Plan& plan) {
    for (;;) {
        const int woken = kv::WaitAny({&m_s.evQuit, &m_s.evTcpPort}, TCP_PORT_SLICE_MS);
        if (woken == 0) return Cycle::Quit;
        if (woken == 1) return Cycle::Go;
        std::lock_guard lock(m_s.mtxJob);
        if (Cycle c = Recheck(plan); c != Cycle::Go) return c;
    }
}

CSenderThread::Cycle CSenderThread::Connect(const Plan& plan) {
    const auto port = static_cast<uint16_t>(m_job.nPeerTcpPort.load());
    m_tcp = kv::ConnectTcp(plan.strHost, port, CONNECT_TIMEOUT_MS);
    const int err = errno;
    if (m_tcp.IsOpen()) {
        m_s.nTcpFd = m_tcp.Get();
        return Cycle::Go;
    }
    if (IsCreateError(err)) {
        ReportWorkerError(m_s, "Could not create tcp data socket!", true);
        return Cycle::Fatal;
    }
    if (m_s.evQuit.IsSet()) return Cycle::Quit;
    std::lock_guard lock(m_s.mtxJob);
    // A job cleared or changed while connecting makes the failure moot.
    if (Cycle c = Recheck(plan); c != Cycle::Go) return c;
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

CSenderThread::Cycle CSenderThread::Stream(const Plan& plan) {
    std::lock_guard lock(m_s.mtxJob);
    if (Cycle c = Recheck(plan); c != Cycle::Go) return c;
    const Cycle c = StreamChunks(plan, ReadSettings());
    ReturnRepairs();
    return c;
}

CSenderThread::Cycle CSenderThread::StreamChunks(const Plan& plan, const Settings& set) {
    const auto packetSize = static_cast<size_t>(set.nPacketSize);
    const size_t slots = std::min(plan.nTransport == TRANSPORT_TCP ? MAX_BATCH : MAX_UDP_BATCH,
                                  BATCH_BYTES / packetSize);
    for (size_t i = 0; i < slots; ++i) {
        const std::span<uint8_t> slot{m_buf.data() + i * packetSize, packetSize};
        kv::WriteDataHeader(slot, set.offsets, static_cast<uint16_t>(packetSize), m_job.nSessionId);
    }
    if (m_job.nSessionId != m_nNumberedSession) {
        m_nNumberedSession = m_job.nSessionId;
        m_nDatagramNo = 0;
    }
    m_pacer.Start(set.nRateMode, m_job.fLimitKps, set.nPacketSize, set.nFastChunk, m_s.usClock());
    m_nBatched = 0;
    m_nBatchedBytes = 0;
    m_nReadAt = -1;

    // Over UDP in the fast lane no data goes while the receiver's reports are overdue.
    const bool reportsGate = set.bFast && plan.nTransport == TRANSPORT_UDP;
    uint64_t start = 0;
    int32_t length = 0;
    for (;;) {
        if (reportsGate && ReportsOverdue()) {
            if (!WaitForReports()) return Cycle::Quit;
            if (m_job.bStop) break;
        }
        if (!TakeChunk(set.nChunkMax, start, length)) break;
        if (m_nBatched == 0) m_nReleaseUs = static_cast<uint64_t>(m_pacer.NextDueUs());
        const std::span<uint8_t> msg{m_buf.data() + m_nBatched * packetSize, packetSize};
        kv::WriteDataChunk(msg, set.offsets, start, static_cast<uint16_t>(length));
        errno = 0;
        char* const data = reinterpret_cast<char*>(msg.data() + set.nHeadSize);
        if (!ReadChunk(start, data, length)) {
            const int err = errno;
            // What was read before the failure goes out as it would have without a batch.
            if (Cycle c = Flush(plan, set); c != Cycle::Go) return c;
            ReportFormatted(m_s, false, "sendfile read failure: %d (off: %d, size: %d)!", err,
                            static_cast<int>(start), length);
            m_s.evStartPass.Reset();
            m_job.bStop = true;
            return Cycle::Stopped;
        }
        if (set.bFast) {
            kv::WriteDataTrailer(msg, {m_nDatagramNo++, static_cast<uint32_t>(m_s.usClock())});
        }
        m_batch[m_nBatched++] = {start, length};
        m_nBatchedBytes += static_cast<uint64_t>(length);

        const uint64_t now = m_s.usClock();
        m_pacer.Sent(m_job.fPacingRateBps, now);
        const uint64_t pause = m_pacer.PauseUs(now);
        m_nPauseEndUs = now + pause;
        const bool capped = set.nFastChunk > 0 && OverInflightCap(m_nBatchedBytes);
        const bool grainEnds =
            m_pacer.NextDueUs() > static_cast<double>(m_nReleaseUs + BATCH_GRAIN_US);
        if (m_nBatched == slots || grainEnds || capped || m_job.bStop) {
            if (Cycle c = Flush(plan, set); c != Cycle::Go) return c;
        }
        // Within the grain the next message joins the batch; a sent batch waits for its due. In
        // the fast lane the end of a pass does not wait for a message that will not come.
        const bool lastOfPass = set.bFast && NothingLeft();
        if (m_nBatched == 0 && pause > 0 && !lastOfPass && !SleepUntil(m_nPauseEndUs, true))
            return Cycle::Quit;
        if (capped && !WaitForInflightRoom()) return Cycle::Quit;
        if (m_job.bStop) break;
    }
    if (Cycle c = Flush(plan, set); c != Cycle::Go) return c;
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
CSenderThread::Cycle CSenderThread::Flush(const Plan& plan, const Settings& set) {
    if (m_nBatched == 0) return Cycle::Go;
    const size_t batched = std::exchange(m_nBatched, 0);
    m_nBatchedBytes = 0;
    size_t whole = 0;
    const Sent sent = SendMessages(plan, set, batched, whole);
    if (whole > 0) {
        const uint64_t now = m_s.usClock();
        if (m_job.nFirstSentUs == 0) m_job.nFirstSentUs = now;
        m_job.nLastSentUs = now;
    }
    for (size_t i = 0; i < whole; ++i) {
        const auto bytes = m_batch[i].nLength;
        m_job.nBytesSent += bytes;
        ++m_job.nDatagrams;
        if (set.bFast) m_job.nWireBytesSent += static_cast<uint64_t>(bytes);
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
CSenderThread::Sent CSenderThread::SendMessages(const Plan& plan, const Settings& set, size_t count,
                                                size_t& sentCount) {
    const auto packetSize = static_cast<size_t>(set.nPacketSize);
    const size_t wireSize = set.sealed ? packetSize + kv::seal::RECORD_OVERHEAD : packetSize;
    const uint8_t* const wire = set.sealed ? SealMessages(plan, set, count) : m_buf.data();
    if (plan.nTransport == TRANSPORT_TCP) {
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
    const OutgoingBatch batch{{wire, count * wireSize}, wireSize, m_nReleaseUs};
    const long sent = m_s.sendBatch ? m_s.sendBatch(batch)
                                    : m_sender.Send(m_udp.Get(), plan.addr, wire, wireSize, count);
    const int err = errno;
    sentCount = static_cast<size_t>(std::max(0L, sent));
    if (sentCount == count) {
        m_sendFailures.Sent();
        return Sent::Yes;
    }
    // In the fast lane a datagram refused for a moment is lost like one dropped on the way, and
    // the receiver asks for it again; its number is spent, so the receiver sees the gap.
    if (set.bFast && m_sendFailures.Lost(err, m_s.usClock(), kv::fastlane::SILENCE_LIMIT_US)) {
        sentCount = count;
        return Sent::Yes;
    }
    ReportFormatted(m_s, false, "SendTo failed: %d", err);
    return Sent::Failed;
}

const uint8_t* CSenderThread::SealMessages(const Plan& plan, const Settings& set, size_t count) {
    const auto packetSize = static_cast<size_t>(set.nPacketSize);
    set.sealed->SealBatch(m_sealed, {m_buf.data(), count * packetSize}, packetSize, plan.nSession,
                          plan.nTransport == TRANSPORT_TCP, m_sealPool);
    return m_sealed.data();
}

bool CSenderThread::OverInflightCap(uint64_t unsent) const {
    const uint64_t cap = m_job.nInflightCap;
    // Only a receiver that has reported what it took can make room again; before its first such
    // report the pace alone bounds what is in flight.
    return cap > 0 && m_job.nDeliveredBytes > 0 && m_job.InflightBytes(unsent) > cap;
}

// Returns false when the thread must end.
bool CSenderThread::WaitForInflightRoom() {
    uint64_t delivered = m_job.nDeliveredBytes;
    uint64_t progressUs = m_s.usClock();
    while (OverInflightCap() && !m_job.bStop) {
        if (m_s.evQuit.Wait(INFLIGHT_SLICE_MS)) return false;
        const uint64_t now = m_s.usClock();
        if (const uint64_t d = m_job.nDeliveredBytes; d != delivered) {
            delivered = d;
            progressUs = now;
        } else if (now - progressUs >= PROBE_AFTER_US) {
            break;
        }
    }
    return true;
}

// Returns false when the thread must end.
bool CSenderThread::WaitForReports() {
    while (ReportsOverdue() && !m_job.bStop) {
        if (m_s.evQuit.Wait(INFLIGHT_SLICE_MS)) return false;
    }
    return true;
}

// Sleeps until untilUs on the microsecond clock, looking at the quit event (and where asked at
// bStop) at least every STOP_LOOK_MS. Returns false when the thread must end.
bool CSenderThread::SleepUntil(uint64_t untilUs, bool stopCuts) {
    for (;;) {
        if (stopCuts && m_job.bStop) return true;
        const uint64_t now = m_s.usClock();
        if (now >= untilUs) return true;
        const uint64_t left = untilUs - now;
        // The event waits in whole milliseconds; the last of the time is slept finer.
        if (left >= 2000) {
            const auto ms = std::min<uint64_t>(left / 1000 - 1, STOP_LOOK_MS);
            if (m_s.evQuit.Wait(static_cast<int>(ms))) return false;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(left));
            if (m_s.evQuit.IsSet()) return false;
        }
    }
}

// Takes the rest of a pause that a stop cut short, with the lock free. Only new pacing settings
// or a cleared or changed job let the next message go sooner.
CSenderThread::Cycle CSenderThread::FinishPause(const Plan& plan) {
    for (;;) {
        const uint64_t now = m_s.usClock();
        if (m_nPauseEndUs <= now) return Cycle::Go;
        const uint64_t slice = uint64_t{STOP_LOOK_MS} * 1000;
        if (!SleepUntil(std::min(m_nPauseEndUs, now + slice), false)) return Cycle::Quit;
        // An options change under way decides whether the pause still holds.
        if (kv::WaitAny({&m_s.evQuit, &m_s.evResume}) == 0) return Cycle::Quit;
        std::lock_guard lock(m_s.mtxJob);
        Cycle c = Recheck(plan);
        const Settings set = ReadSettings();
        if (c == Cycle::Go &&
            m_pacer.SameSettings(set.nRateMode, m_job.fLimitKps, set.nPacketSize, set.nFastChunk)) {
            continue;
        }
        m_nPauseEndUs = 0;
        return c;
    }
}

void CSenderThread::CloseTcp() {
    // Unpublished before it is closed, so that shutdown does not aim at a closed descriptor.
    m_s.nTcpFd = -1;
    m_tcp.Close();
}

}  // namespace

int SenderThreadProc(std::shared_ptr<SenderShared> shared) {
    int code = 0;
    {
        CSenderThread thread(*shared);
        code = thread.Run();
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
