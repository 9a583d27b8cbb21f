#include "transfer/SealPool.h"

#include <algorithm>

namespace kv {

size_t SealPoolWorkers() {
    constexpr unsigned MAX_WORKERS = 3;
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return std::min(MAX_WORKERS, cores - 1);
}

CSealPool::~CSealPool() {
    // A batch still open ends empty, so that no worker waits for pieces that never come.
    m_nCount.store(0, std::memory_order_relaxed);
    m_nReady.store(ALL, std::memory_order_release);
    m_nReady.notify_all();
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_cvWork.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void CSealPool::BeginTasks(Task task, void* context, size_t helpers) {
    if (m_nWorkers == 0) {
        m_task = task;
        m_context = context;
        return;
    }
    {
        std::unique_lock lock(m_mutex);
        while (m_threads.size() < m_nWorkers) m_threads.emplace_back([this] { Work(); });
        // A worker that woke only after the last batch was done is still looking at it: its
        // count must not meet the next batch's numbering.
        m_cvDone.wait(lock, [this] { return m_nBusy == 0; });
        ++m_nBatch;
        m_task = task;
        m_context = context;
        m_nNext = 0;
        m_nReady = 0;
        m_nCount = ALL;
    }
    if (helpers >= m_nWorkers) {
        m_cvWork.notify_all();
    } else {
        for (size_t i = 0; i < helpers; ++i) m_cvWork.notify_one();
    }
}

void CSealPool::Ready(size_t count) {
    if (m_nWorkers == 0) return;
    m_nReady.store(count, std::memory_order_release);
    m_nReady.notify_all();
}

void CSealPool::Finish(size_t count) {
    if (m_nWorkers == 0) {
        for (size_t i = 0; i < count; ++i) m_task(m_context, i);
        return;
    }
    // The count is seen by every worker that sees ALL.
    m_nCount.store(count, std::memory_order_relaxed);
    m_nReady.store(ALL, std::memory_order_release);
    m_nReady.notify_all();
    Drain(m_task, m_context);
    // Every piece is taken once Drain returns; those still running belong to busy workers.
    std::unique_lock lock(m_mutex);
    m_cvDone.wait(lock, [this] { return m_nBusy == 0; });
}

void CSealPool::Work() {
    uint64_t seen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cvWork.wait(lock, [&] { return m_bQuit || m_nBatch != seen; });
        if (m_bQuit) return;
        seen = m_nBatch;
        const Task task = m_task;
        void* const context = m_context;
        ++m_nBusy;
        lock.unlock();
        Drain(task, context);
        lock.lock();
        if (--m_nBusy == 0) m_cvDone.notify_one();
    }
}

void CSealPool::Drain(Task task, void* context) {
    for (;;) {
        const size_t i = m_nNext++;
        size_t ready = m_nReady.load(std::memory_order_acquire);
        while (i >= ready) {
            m_nReady.wait(ready, std::memory_order_acquire);
            ready = m_nReady.load(std::memory_order_acquire);
        }
        // Below a count still open, a piece made ready is a piece of the batch.
        if (i >= m_nCount.load(std::memory_order_relaxed)) return;
        task(context, i);
    }
}

}  // namespace kv
