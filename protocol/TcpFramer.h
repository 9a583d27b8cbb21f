#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kv {

// Cuts the TCP data stream into messages by their wLength. The stream is read into Space() in
// large blocks and the messages are handed out in place, without a copy.
class TcpFramer {
  public:
    enum class Result {
        Message,    // msg holds the next whole message
        NeedMore,   // the bytes held end inside a message (or hold none)
        BadLength,  // wLength below the header's: the stream has lost its framing
        TooLong,    // wLength beyond the largest message: it can never be taken
    };

    TcpFramer(size_t capacity, size_t maxMessage);

    // Room for the next read; this ends the life of every message handed out before. A partly
    // held message moves to the front only once the room behind it is less than the largest
    // message, so that a stream of large messages is not copied twice.
    std::span<uint8_t> Space();
    void Filled(size_t count);
    // The next message; on anything but Message nothing is consumed.
    Result Next(std::span<const uint8_t>& msg);
    size_t Held() const { return m_nEnd - m_nBegin; }
    // Where a message handed out lies in the buffer, for a buffer of the caller's laid out alike.
    size_t Capacity() const { return m_buf.size(); }
    size_t Position(std::span<const uint8_t> msg) const {
        return static_cast<size_t>(msg.data() - m_buf.data());
    }
    void Clear() { m_nBegin = m_nEnd = 0; }
    // For a new stream whose peer may send messages up to maxMessage (at most the capacity).
    void SetMaxMessage(size_t maxMessage);

  private:
    // The buffer's pages are taken only as a stream fills them.
    std::unique_ptr<uint8_t[]> m_storage;
    std::span<uint8_t> m_buf;
    size_t m_nMaxMessage;
    size_t m_nBegin = 0;  // first byte not yet handed out
    size_t m_nEnd = 0;    // one past the last byte read
};

}  // namespace kv
