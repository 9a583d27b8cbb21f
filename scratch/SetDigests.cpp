/*
 * Holds the digests of a set's files as a growing prefix behind one mutex: Add extends it and
 * wakes the waiters, and Wait sleeps until its file falls inside it.
 */
#include "scratch/SetDigests.h"

namespace kv {

size_t CSetDigests::Known() const {
    std::lock_guard lock(m_mtx);
    return m_nKnown;
}

bool CSetDigests::Add(std::span<const uint8_t> packed) {
    const size_t count = packed.size() / DIGEST_SIZE;
    {
        std::lock_guard lock(m_mtx);
        // m_nKnown never passes the size, so this cannot wrap: with 10 files and 8 known, three
        // more are refused.
        if (count > m_digests.size() - m_nKnown) return false;
        for (size_t i = 0; i < count; ++i)
            m_digests[m_nKnown + i] = ReadDigest(std::span<const uint8_t, DIGEST_SIZE>(
                packed.data() + i * DIGEST_SIZE, DIGEST_SIZE));
        m_nKnown += count;
    }
    m_cv.notify_all();
    return true;
}

std::optional<Digest> CSetDigests::Wait(size_t file, const std::atomic<bool>& stop) const {
    std::unique_lock lock(m_mtx);
    m_cv.wait(lock, [&] { return stop || file < m_nKnown; });
    // Only a stop gets here without the digest; one already known is returned even then.
    if (file >= m_nKnown) return std::nullopt;
    return m_digests[file];
}

void CSetDigests::Wake() const {
    // Taken so that a waiter between its test of stop and its sleep does not miss this.
    { std::lock_guard lock(m_mtx); }
    m_cv.notify_all();
}

}  // namespace kv
