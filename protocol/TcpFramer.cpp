/*
 * Cuts a byte stream into messages inside one fixed buffer. The caller reads into Space, reports
 * the count through Filled, then calls Next until it stops returning Message; the bytes of an
 * unfinished message wait for the next read.
 */
#include "protocol/TcpFramer.h"

#include <cassert>
#include <cstring>

#include "protocol/Messages.h"

namespace kv {

TcpFramer::TcpFramer(size_t capacity, size_t maxMessage)
    : m_storage(std::make_unique_for_overwrite<uint8_t[]>(capacity)),
      m_buf(m_storage.get(), capacity),
      m_nMaxMessage(maxMessage) {}

void TcpFramer::SetMaxMessage(size_t maxMessage) {
    // A message larger than the buffer could never be held whole, and Next would ask for more
    // without end.
    assert(maxMessage <= m_buf.size());
    m_nMaxMessage = maxMessage;
}

std::span<uint8_t> TcpFramer::Space() {
    if (Held() == 0) {
        m_nBegin = m_nEnd = 0;
    } else if (m_nBegin > 0 && m_buf.size() - m_nEnd < m_nMaxMessage) {
        // The held bytes may overlap their new place, hence memmove.
        std::memmove(m_buf.data(), m_buf.data() + m_nBegin, Held());
        m_nEnd -= m_nBegin;
        m_nBegin = 0;
    }
    return m_buf.subspan(m_nEnd);
}

void TcpFramer::Filled(size_t count) {
    m_nEnd += count;
}

TcpFramer::Result TcpFramer::Next(std::span<const uint8_t>& msg) {
    const std::span<const uint8_t> held(m_buf.data() + m_nBegin, Held());
    if (held.size() < HEADER_SIZE) return Result::NeedMore;
    const size_t length = ReadHeader(held)->wLength;
    // Both bounds are checked before waiting for the body, so a length that can never be taken is
    // reported at once.
    if (length < HEADER_SIZE) return Result::BadLength;
    if (length > m_nMaxMessage) return Result::TooLong;
    if (held.size() < length) return Result::NeedMore;
    msg = held.first(length);
    m_nBegin += length;
    return Result::Message;
}

}  // namespace kv
