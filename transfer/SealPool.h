#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kv {

// One core seals or opens about as fast as a fast path carries: a few more keep the cipher off
// the path, and leave the other cores to the rest.
size_t SealPoolWorkers();

// A few threads that take part of a batch of independent pieces of work from the thread that
// hands it over, so that sealing a batch of records is not held to one core. The workers start
// with the first batch they are given and end with the pool; nothing is allocated per batch.
class CSealPool {
  public:
    explicit CSealPool(size_t workers) : m_nWorkers(workers) {}
    ~CSealPool();
    CSealPool(const CSealPool&) = delete;
    CSealPool& operator=(const CSealPool&) = delete;

    // Calls work(i) once for every i below count, on the calling thread and at most helpers of
    // the workers, and returns when every call has returned.
    template <class F>
    void Run(size_t count, F& work, size_t helpers = SIZE_MAX) {
        // The calling thread takes a piece too: a worker woken for none would only cost a wake-up.
        helpers = std::min({helpers, m_nWorkers, count > 0 ? count - 1 : 0});
        if (helpers == 0) {
            for (size_t i = 0; i < count; ++i) work(i);
            return;
        }
        Begin(work, helpers);
        Finish(count);
    }
    // The same while the batch is still being laid out, so that the workers seal its first
    // pieces while the caller reads the next: Begin, then Ready(n) whenever the first n pieces
    // may be worked on, then Finish(count), which returns once work(i) has returned for every i
    // below count. work must live until then.
    template <class F>
    void Begin(F& work, size_t helpers = SIZE_MAX) {
        BeginTasks([](void* f, size_t i) { (*static_cast<F*>(f))(i); }, &work, helpers);
    }
    void Ready(size_t count);
    void Finish(size_t count);

  private:
    using Task = void (*)(void*, size_t);
    static constexpr size_t ALL = SIZE_MAX;
    void BeginTasks(Task task, void* context, size_t helpers);
    void Work();
    void Drain(Task task, void* context);

    const size_t m_nWorkers;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvDone;
    // The batch, published under the lock; a worker that wakes late finds its pieces all taken.
    uint64_t m_nBatch = 0;
    Task m_task = nullptr;
    void* m_context = nullptr;
    size_t m_nBusy = 0;  // workers inside the batch
    bool m_bQuit = false;
    std::atomic<size_t> m_nNext{0};  // the next piece to take
    // The pieces that may be worked on; ALL once the count is known.
    std::atomic<size_t> m_nReady{0};
    std::atomic<size_t> m_nCount{0};
};

}  // namespace kv
