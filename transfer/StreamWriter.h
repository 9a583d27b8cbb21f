#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kv {

// Sends the batches of a TCP stream on a thread of its own, one at a time, so that the sender
// thread reads and seals the next batch while the last one goes: on loopback the send costs as
// much as the rest together. The thread starts with the first batch and ends with the writer.
class CStreamWriter {
  public:
    // A send the receiver does not read looks at stillWanted every sliceMs.
    CStreamWriter(const std::function<bool()>& stillWanted, int sliceMs)
        : m_stillWanted(stillWanted), m_nSliceMs(sliceMs) {}
    ~CStreamWriter();
    CStreamWriter(const CStreamWriter&) = delete;
    CStreamWriter& operator=(const CStreamWriter&) = delete;

    // Starts sending size bytes at data on fd, which must all live until Wait returns; the send
    // before must have been waited for.
    void Send(int fd, const uint8_t* data, size_t size);
    // A send started and not yet waited for.
    bool Busy() const { return m_bBusy; }
    struct Result {
        bool all = true;
        size_t sent = 0;  // bytes that went
        int err = 0;      // errno of a send that did not go whole: ECANCELED once not wanted
    };
    // Waits for the send started last; what it did. A writer not busy did nothing.
    Result Wait();

  private:
    void Run();

    const std::function<bool()>& m_stillWanted;
    const int m_nSliceMs;
    bool m_bBusy = false;  // the caller's own view
    std::mutex m_mutex;
    std::condition_variable m_cvSend;
    std::condition_variable m_cvDone;
    // The send handed over, under the lock.
    int m_fd = -1;
    const uint8_t* m_pData = nullptr;
    size_t m_nSize = 0;
    bool m_bPending = false;  // handed over, not yet done
    bool m_bQuit = false;
    Result m_result;
    std::thread m_thread;
};

}  // namespace kv
