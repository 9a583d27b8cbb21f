/*
 * Two gatherings take turns: Add fills one while Loop writes the other, and Hand swaps them once
 * the thread is idle. Since Write empties what it wrote, the caller swaps onto an empty gathering.
 * The first errno is kept for good, so Hand, WriteNow and Settle fail from then on.
 */
#include "scratch/RunWriter.h"

#include <cerrno>

namespace kv {

CRunWriter::CRunWriter(size_t maxPieces, size_t runPieces, uint64_t runBytes, WriteRun write)
    : m_nRunPieces(runPieces),
      m_nRunBytes(runBytes),
      m_write(std::move(write)),
      m_thread([this] { Loop(); }) {
    // The thread is already running here, but it touches no gathering until Hand sets m_bWriting.
    for (Gathering& g : m_gathering) {
        g.pieces.reserve(maxPieces);
        g.runs.reserve(maxPieces);
    }
}

CRunWriter::~CRunWriter() {
    {
        std::lock_guard lock(m_mtx);
        m_bStop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

bool CRunWriter::Add(uint64_t offset, std::span<const uint8_t> data) {
    Gathering& g = m_gathering[m_nFilling];
    if (g.pieces.size() == g.pieces.capacity()) return false;
    // Only read through it: the writer writes from the pieces.
    const iovec piece{const_cast<uint8_t*>(data.data()), data.size()};
    if (!g.runs.empty()) {
        Run& run = g.runs.back();
        // Only the last run can grow, which keeps its pieces side by side in the list. With
        // 1000-byte chunks at 0, 1000 and 3000, the first two share a run and the third starts one
        // with nFirst 2.
        if (run.nStart + run.nBytes == offset && run.nCount < m_nRunPieces &&
            run.nBytes + data.size() <= m_nRunBytes) {
            g.pieces.push_back(piece);
            ++run.nCount;
            run.nBytes += data.size();
            return true;
        }
    }
    g.runs.push_back({offset, g.pieces.size(), 1, data.size()});
    g.pieces.push_back(piece);
    return true;
}

bool CRunWriter::Hand() {
    std::unique_lock lock(m_mtx);
    m_cv.wait(lock, [this] { return !m_bWriting; });
    if (m_nErrno) return Failure();
    if (Empty()) return true;
    // Swapped under the lock, as Loop finds its gathering from m_nFilling.
    m_nFilling ^= 1;
    m_bWriting = true;
    lock.unlock();
    m_cv.notify_all();
    return true;
}

bool CRunWriter::WriteNow() {
    std::unique_lock lock(m_mtx);
    m_cv.wait(lock, [this] { return !m_bWriting; });
    if (m_nErrno) return Failure();
    // The thread is idle until the next Hand, which only this caller makes.
    lock.unlock();
    const int err = Write(m_gathering[m_nFilling]);
    lock.lock();
    if (err) m_nErrno = err;
    return m_nErrno ? Failure() : true;
}

bool CRunWriter::Settle() {
    std::unique_lock lock(m_mtx);
    m_cv.wait(lock, [this] { return !m_bWriting; });
    return m_nErrno ? Failure() : true;
}

bool CRunWriter::Failure() {
    // What was gathered after the failure is never written.
    m_gathering[m_nFilling].pieces.clear();
    m_gathering[m_nFilling].runs.clear();
    errno = m_nErrno;
    return false;
}

int CRunWriter::Write(Gathering& g) {
    int err = 0;
    for (const Run& run : g.runs) {
        // Cleared so that a stale errno is not reported; EIO stands in when the callback sets
        // none, as 0 would mean success.
        errno = 0;
        if (!m_write(std::span(g.pieces).subspan(run.nFirst, run.nCount), run.nStart)) {
            err = errno ? errno : EIO;
            break;
        }
    }
    g.pieces.clear();
    g.runs.clear();
    return err;
}

void CRunWriter::Loop() {
    std::unique_lock lock(m_mtx);
    for (;;) {
        m_cv.wait(lock, [this] { return m_bWriting || m_bStop; });
        // A gathering handed on before the stop is still written first.
        if (!m_bWriting) return;
        Gathering& g = m_gathering[m_nFilling ^ 1];
        lock.unlock();
        const int err = Write(g);
        lock.lock();
        if (err) m_nErrno = err;
        m_bWriting = false;
        m_cv.notify_all();
    }
}

}  // namespace kv
