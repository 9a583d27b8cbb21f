#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "platform/Clock.h"
#include "platform/DatagramIo.h"
#include "platform/Event.h"
#include "transfer/RangeList.h"
#include "transfer/SendJob.h"
#include "transfer/WorkerLink.h"

namespace kv {

// Everything the sender thread may touch. Both the dialog and the thread hold it, so a thread
// that outlives the bounded wait at shutdown can never reach freed memory.
struct SenderShared {
    SendJob job;
    CRangeList ranges;  // the dialog's m_ranges: missing ranges, or ranges to stream
    std::unique_ptr<std::istream>
        orphanFile;  // the file to send, kept here if the thread outlives shutdown

    kv::CEvent evStartPass;
    kv::CEvent evQuit;
    kv::CEvent evResume{true};
    kv::CEvent evTcpPort;
    kv::CEvent evWorkerReady;
    kv::CEvent evEnded;  // set by the thread as its very last step
    std::mutex mtxJob;

    kv::WorkerLink link;
    // The thread's TCP data connection while one is open, so that shutdown can break a send
    // or connect that would otherwise block for a long time.
    std::atomic<int> nTcpFd{-1};

    // Ranges that chunk requests in the fast lane add to the pass being streamed. The thread
    // takes them between two chunks and streams them before the rest of its list, so the pass
    // goes on; the lock is held only to move ranges in or out.
    std::mutex mtxRepairs;
    CRangeList repairs;
    std::atomic<bool> bRepairsQueued{false};  // set after adding, under mtxRepairs

    // The microsecond clock of the pacing and of nReportsDueUs, the dialog's own; set before the
    // thread starts.
    kv::UsClockFn usClock = kv::UsClock;
    // Where the data datagrams go, set before the thread starts; empty: the thread's data
    // socket. Tests record the batches here, or carry them over a simulated path.
    std::shared_ptr<kv::DatagramIo> dataIo;
};

// The thread procedure: binds its data socket, stores nLocalDataPort, sets evWorkerReady and
// streams passes until evQuit. Returns 0 after evQuit, 1 after a fatal error.
int SenderThreadProc(std::shared_ptr<SenderShared> shared);

// Formats "Error in worker: %s" and posts it with NOTIFY_FATAL or NOTIFY_ERROR; never waits.
void ReportWorkerError(const SenderShared& shared, const char* text, bool fatal);

}  // namespace kv
