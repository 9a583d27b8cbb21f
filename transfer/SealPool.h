#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kv {

// A few threads that take part of a batch of independent pieces of work from the thread that
// hands it over, so that sealing a batch of records is not held to one core. The workers start
// with the first batch they are given and end with the pool; nothing is allocated per batch.
class CSealPool {
  public:
    explicit CSealPool(size_t workers) : m_nWorkers(workers) {}
    ~CSealPool();
    CSealPool(const CSealPool&) = delete;
    CSealPool& operator=(const CSealPool&) = delete;

    // Calls work(i) once for every i below count, on the calling thread and the workers, and
    // returns when every call has returned.
    template <class F>
    void Run(size_t count, F& work) {
        RunTasks(
            count, [](void* f, size_t i) { (*static_cast<F*>(f))(i); }, &work);
    }

  private:
    using Task = void (*)(void*, size_t);
    void RunTasks(size_t count, Task task, void* context);
    void Work();
    void Drain(Task task, void* context, size_t count);

    const size_t m_nWorkers;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvDone;
    // The batch, published under the lock; a worker that wakes late finds its pieces all taken.
    uint64_t m_nBatch = 0;
    Task m_task = nullptr;
    void* m_context = nullptr;
    size_t m_nCount = 0;
    size_t m_nBusy = 0;  // workers inside the batch
    bool m_bQuit = false;
    std::atomic<size_t> m_nNext{0};  // the next piece to take
};

}  // namespace kv
