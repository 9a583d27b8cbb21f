/*
 * Keeps a running digest in step with writes that may arrive out of order. Around each write the
 * caller runs Take first, then Written on success or Failed on error; the stream's byte count is
 * the position all three compare against. Once the stream has been handed out, these calls do
 * nothing.
 */
#include "scratch/InOrderDigest.h"

#include <algorithm>

#include "platform/Files.h"

namespace kv {

namespace {
constexpr size_t READ_BACK_BYTES = 256 * 1024;
}  // namespace

CInOrderDigest::CInOrderDigest() : m_block(READ_BACK_BYTES) {
    // Remember never grows the list past this, so its inserts do not reallocate.
    m_ahead.reserve(MAX_AHEAD);
}

void CInOrderDigest::Take(std::span<const iovec> pieces, uint64_t start) {
    if (!m_stream) return;
    uint64_t at = start;
    for (const iovec& piece : pieces) {
        if (at < m_stream->Bytes()) {
            m_stream->Reset();
            Forget();
        }
        if (at == m_stream->Bytes())
            m_stream->Update({static_cast<const uint8_t*>(piece.iov_base), piece.iov_len});
        at += piece.iov_len;
    }
}

void CInOrderDigest::Written(int fd, uint64_t start, uint64_t end) {
    if (!m_stream) return;
    // Take has already moved the digest over a run that continued it, so a start still ahead means
    // a hole lies before it.
    if (start > m_stream->Bytes()) return Remember(start, end);
    while (!m_ahead.empty() && m_ahead.front().first <= m_stream->Bytes()) {
        const uint64_t to = m_ahead.front().second;
        m_ahead.erase(m_ahead.begin());
        // Only the part not yet digested is read: at 100, a run [80, 300) gives 100 to 300, and a
        // run ending by 100 is just dropped.
        while (m_stream->Bytes() < to) {
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(m_block.size(), to - m_stream->Bytes()));
            const long got = ReadAt(fd, m_block.data(), want, m_stream->Bytes());
            // Unread, the rest is left to the check.
            if (got <= 0) return Forget();
            m_stream->Update(std::span(m_block).first(static_cast<size_t>(got)));
        }
    }
}

void CInOrderDigest::Failed(uint64_t start) {
    // Take ran before the write, so a digest past start includes bytes that may not have landed.
    if (m_stream && m_stream->Bytes() > start) {
        m_stream->Reset();
        Forget();
    }
}

void CInOrderDigest::Forget() {
    m_ahead.clear();
}

// Kept in order and joined with its neighbours; when full, the furthest run goes first, as the
// digest reaches it last.
void CInOrderDigest::Remember(uint64_t start, uint64_t end) {
    // Finds the first run ending at or after start, so touching runs join too: [200, 300) added
    // between [100, 200) and [300, 400) leaves [100, 400).
    auto it = std::lower_bound(m_ahead.begin(), m_ahead.end(), start,
                               [](const auto& run, uint64_t at) { return run.second < at; });
    if (it != m_ahead.end() && it->first <= end) {
        it->first = std::min(it->first, start);
        it->second = std::max(it->second, end);
        // It may now reach the runs after it.
        auto next = it + 1;
        while (next != m_ahead.end() && next->first <= it->second) {
            it->second = std::max(it->second, next->second);
            ++next;
        }
        m_ahead.erase(it + 1, next);
        return;
    }
    if (m_ahead.size() == MAX_AHEAD) {
        if (it == m_ahead.end()) return;
        m_ahead.pop_back();
    }
    m_ahead.insert(it, {start, end});
}

}  // namespace kv
