#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "platform/Net.h"
#include "protocol/Messages.h"
#include "transfer/Pacing.h"
#include "transfer/SenderShared.h"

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

using Clock = std::chrono::steady_clock;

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
    };

    bool OpenDataSocket();
    Cycle RunCycle();
    Cycle Prepare(Plan& plan);
    Cycle WaitForTcpPort(const Plan& plan);
    Cycle Connect(const Plan& plan);
    Cycle Stream(const Plan& plan);
    enum class Sent { Yes, Failed, Dropped };
    Sent SendMessage(const Plan& plan, int packetSize);
    bool StillWanted() const { return !m_job.bStop && !m_s.evQuit.IsSet(); }
    // The options dialog keeps the size in range; this only guards the buffer.
    int PacketSize() const {
        return std::clamp(m_job.nPacketSize.load(), kv::MIN_PACKET_SIZE,
                          static_cast<int>(kv::MAX_MESSAGE));
    }
    bool Pause(uint32_t ms);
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
    Clock::time_point m_tPauseEnd;
    const std::function<bool()> m_stillWanted;
    uint8_t m_abBuf[kv::MAX_MESSAGE];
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
        if (cycle != Cycle::Stopped) m_tPauseEnd = {};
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

CSenderThread::Cycle CSenderThread::Stream(const Plan& plan) {
    std::lock_guard lock(m_s.mtxJob);
    if (Cycle c = Recheck(plan); c != Cycle::Go) return c;
    const int packetSize = PacketSize();
    kv::WriteDataHeader(m_abBuf, static_cast<uint16_t>(packetSize), m_job.nSessionId);
    m_pacer.Start(m_job.nRateMode, m_job.fLimitKps, packetSize, m_s.clock());

    char* const data = reinterpret_cast<char*>(m_abBuf + kv::DATA_HEAD_SIZE);
    uint32_t start = 0;
    int32_t length = 0;
    while (m_job.pRanges->TakeChunk(packetSize - static_cast<int>(kv::DATA_HEAD_SIZE), start,
                                    length)) {
        kv::WriteDataChunk(m_abBuf, start, static_cast<uint16_t>(length));
        errno = 0;
        if (!m_job.pFile->seekg(start) || !m_job.pFile->read(data, length)) {
            ReportFormatted(m_s, false, "sendfile read failure: %d (off: %d, size: %d)!", errno,
                            static_cast<int>(start), length);
            m_s.evStartPass.Reset();
            m_job.bStop = true;
            break;
        }
        const Sent sent = SendMessage(plan, packetSize);
        if (sent == Sent::Dropped) {
            // Given up half-way for a stop: the chunk goes out again in a later cycle.
            m_job.pRanges->AddRange(start, start + static_cast<uint32_t>(length));
            return m_s.evQuit.IsSet() ? Cycle::Quit : Cycle::Stopped;
        }
        if (sent == Sent::Failed) {
            m_s.evStartPass.Reset();
            m_job.bStop = true;
            break;
        }
        m_job.nBytesSent += length;
        ++m_job.nDatagrams;
        if (!Pause(m_pacer.NextDelayMs(m_job.fPeerRateKps, m_s.clock()))) return Cycle::Quit;
        if (m_job.bStop) break;
    }
    if (m_job.bStop) return Cycle::Stopped;
    m_s.evStartPass.Reset();
    return Cycle::PassDone;
}

// A TCP send waits for a receiver that is slow to read for as long as the connection lives.
CSenderThread::Sent CSenderThread::SendMessage(const Plan& plan, int packetSize) {
    if (plan.nTransport == TRANSPORT_TCP) {
        if (kv::SendAll(m_tcp.Get(), m_abBuf, static_cast<size_t>(packetSize), m_stillWanted,
                        STOP_LOOK_MS)) {
            return Sent::Yes;
        }
        if (errno == ECANCELED) return Sent::Dropped;
        ReportFormatted(m_s, false, "Send failed: %d", errno);
        return Sent::Failed;
    }
    const long sent =
        kv::SendTo(m_udp.Get(), m_abBuf, static_cast<size_t>(packetSize), plan.strHost, plan.nPort);
    if (sent == packetSize) return Sent::Yes;
    ReportFormatted(m_s, false, "SendTo failed: %d", errno);
    return Sent::Failed;
}

// Returns false when the thread must end.
bool CSenderThread::Pause(uint32_t ms) {
    using namespace std::chrono;
    m_tPauseEnd = Clock::now() + milliseconds(ms);
    while (!m_job.bStop) {
        const auto left = ceil<milliseconds>(m_tPauseEnd - Clock::now()).count();
        if (left <= 0) break;
        if (m_s.evQuit.Wait(static_cast<int>(std::min<long long>(left, STOP_LOOK_MS)))) {
            return false;
        }
    }
    return true;
}

// Takes the rest of a pause that a stop cut short, with the lock free. Only new pacing settings
// or a cleared or changed job let the next message go sooner.
CSenderThread::Cycle CSenderThread::FinishPause(const Plan& plan) {
    using namespace std::chrono;
    for (;;) {
        const auto left = ceil<milliseconds>(m_tPauseEnd - Clock::now()).count();
        if (left <= 0) return Cycle::Go;
        if (m_s.evQuit.Wait(static_cast<int>(std::min<long long>(left, STOP_LOOK_MS)))) {
            return Cycle::Quit;
        }
        // An options change under way decides whether the pause still holds.
        if (kv::WaitAny({&m_s.evQuit, &m_s.evResume}) == 0) return Cycle::Quit;
        std::lock_guard lock(m_s.mtxJob);
        Cycle c = Recheck(plan);
        if (c == Cycle::Go &&
            m_pacer.SameSettings(m_job.nRateMode, m_job.fLimitKps, PacketSize())) {
            continue;
        }
        m_tPauseEnd = {};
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
