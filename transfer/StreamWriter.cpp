/*
 * Sends one buffer at a time on a worker thread and reports how it went. Send fills the pending
 * slot and wakes Run, which sends with the mutex released; Wait blocks until the slot is done.
 * m_bBusy has no lock, so Send, Busy and Wait belong to one thread.
 */
#include "transfer/StreamWriter.h"

#include <cerrno>

#include "platform/Net.h"

namespace kv {

CStreamWriter::~CStreamWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_bQuit = true;
    }
    m_cvSend.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void CStreamWriter::Send(int fd, const uint8_t* data, size_t size) {
    {
        std::lock_guard lock(m_mutex);
        m_fd = fd;
        m_pData = data;
        m_nSize = size;
        m_bPending = true;
        if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    }
    m_bBusy = true;
    m_cvSend.notify_one();
}

CStreamWriter::Result CStreamWriter::Wait() {
    if (!m_bBusy) return {};
    m_bBusy = false;
    std::unique_lock lock(m_mutex);
    m_cvDone.wait(lock, [this] { return !m_bPending; });
    return m_result;
}

void CStreamWriter::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // The condition also catches a batch handed over before this thread began to wait.
        m_cvSend.wait(lock, [this] { return m_bQuit || m_bPending; });
        if (m_bQuit) return;
        const int fd = m_fd;
        const uint8_t* const data = m_pData;
        const size_t size = m_nSize;
        lock.unlock();
        Result result;
        result.all = kv::SendAll(fd, data, size, m_stillWanted, m_nSliceMs, &result.sent);
        // errno is per thread, so it is read here and carried to the caller in the result.
        result.err = result.all ? 0 : errno;
        lock.lock();
        m_result = result;
        m_bPending = false;
        m_cvDone.notify_one();
    }
}

}  // namespace kv
