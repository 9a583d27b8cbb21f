#include "transfer/SenderThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <utility>

namespace kv {

namespace {

// The least time between a stopped cycle and the next.
constexpr int STOPPED_SLICE_MS = 20;

}  // namespace

bool IsCreateError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
           err == EAFNOSUPPORT || err == EPROTONOSUPPORT;
}

void ReportFormatted(const SenderShared& shared, bool fatal, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ReportWorkerError(shared, text, fatal);
}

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

std::optional<SenderWake> CSenderThread::Relock() {
    m_lock.lock();
    // The job went or changed while the lock was free: what the batch and the repairs held
    // belongs to it no more.
    if (Cycle c = Recheck(); c != Cycle::Go) {
        m_nBatched = 0;
        m_repairs.RemoveAll();
        m_lock.unlock();
        return EndCycle(c);
    }
    if (m_job.nStopsAsked == m_nStopsSeen) return std::nullopt;
    // A stop was asked and taken back while the lock was free: the stream ends as that stop
    // would have ended it, so that the next one starts with what was changed.
    const Cycle c = Flush();
    return EndCycle(EndStream(c == Cycle::Go ? Cycle::Stopped : c));
}

SenderWake CSenderThread::Step() {
    if (m_s.evQuit.IsSet()) return Exit(0);
    if (std::exchange(m_bRelock, false)) {
        if (auto wake = Relock()) return *wake;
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

void CSenderThread::CloseTcp() {
    // A batch still on the writer's thread belongs to a job gone: it is only let finish.
    if (m_writer.Busy()) {
        m_writer.Wait();
        m_nSending = 0;
    }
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
