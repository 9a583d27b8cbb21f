#include "transfer/SealPool.h"

namespace kv {

CSealPool::~CSealPool() {
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_cvWork.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void CSealPool::RunTasks(size_t count, Task task, void* context) {
    if (m_nWorkers == 0 || count < 2) {
        for (size_t i = 0; i < count; ++i) task(context, i);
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
        m_nCount = count;
        m_nNext = 0;
    }
    m_cvWork.notify_all();
    Drain(task, context, count);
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
        const size_t count = m_nCount;
        ++m_nBusy;
        lock.unlock();
        Drain(task, context, count);
        lock.lock();
        if (--m_nBusy == 0) m_cvDone.notify_one();
    }
}

void CSealPool::Drain(Task task, void* context, size_t count) {
    for (size_t i = m_nNext++; i < count; i = m_nNext++) task(context, i);
}

}  // namespace kv
