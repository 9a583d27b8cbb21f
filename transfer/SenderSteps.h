#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Event.h"

namespace kv {

struct SenderShared;
class CSenderThread;

// When the sender's next step is due: at nAtUs on the job's microsecond clock, or as soon as
// pEvent is set, whichever comes first; at once when evQuit is set. nExit, once the sender is
// done: 0 after evQuit, 1 after a fatal error (already reported).
struct SenderWake {
    uint64_t nAtUs = UINT64_MAX;
    CEvent* pEvent = nullptr;
    std::optional<int> nExit;
};

// The sender's work, one wake-up at a time: its thread runs the steps back to back with the
// waits between, and a simulation in virtual time runs them on its own schedule.
class SenderSteps {
  public:
    explicit SenderSteps(SenderShared& shared);
    ~SenderSteps();
    SenderSteps(const SenderSteps&) = delete;
    SenderSteps& operator=(const SenderSteps&) = delete;

    // Binds the data socket, stores nLocalDataPort and sets evWorkerReady; false after a fatal
    // error, reported.
    bool Open();
    // Does what is due now and tells when to wake next.
    SenderWake Step();
    // A stream holds the job lock from one step to the next, as the thread does while it
    // streams. A driver that runs the main thread's work between steps, on the same thread, lets
    // it go here; the next step takes it again and first looks whether the job still holds and
    // whether a stop was asked meanwhile (SendJob::AskStop), even one cleared again since.
    void ReleaseLock();

  private:
    std::unique_ptr<CSenderThread> m_impl;
};

}  // namespace kv
