/*
 * Bounds-checked access to integers, floats and byte runs at offsets the caller names. The
 * writer's numeric fields go through Put and the reader's through Get, and FitsIn decides on both
 * sides whether a field lies inside. Neither class keeps a position, so fields can be handled in
 * any order. Both hold only a span, so the buffer must outlive them.
 */
#pragma once
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

// Little-endian fields at byte offsets of a buffer, written and read byte by byte so that no
// layout or alignment of the host is involved.
namespace kv {

// Subtracts instead of adding, so a huge off or n cannot wrap round and pass. With size 8 and off
// 6, n may be at most 2.
constexpr bool FitsIn(size_t size, size_t off, size_t n) {
    return off <= size && n <= size - off;
}

class WireWriter {
  public:
    explicit WireWriter(std::span<uint8_t> buf) : m_buf(buf) {}

    void U8(size_t off, uint8_t v) { Put(off, v, 1); }
    void U16(size_t off, uint16_t v) { Put(off, v, 2); }
    void U32(size_t off, uint32_t v) { Put(off, v, 4); }
    void F32(size_t off, float v) { Put(off, std::bit_cast<uint32_t>(v), 4); }
    void U64(size_t off, uint64_t v) {
        Put(off, static_cast<uint32_t>(v), 4);
        Put(off + 4, static_cast<uint32_t>(v >> 32), 4);
    }
    void Bytes(size_t off, std::span<const uint8_t> bytes) {
        // An empty span may carry a null pointer, which must not reach memcpy.
        if (!Check(off, bytes.size()) || bytes.empty()) return;
        std::memcpy(m_buf.data() + off, bytes.data(), bytes.size());
    }
    void Fill(size_t off, size_t n, uint8_t v) {
        if (!Check(off, n) || n == 0) return;
        std::memset(m_buf.data() + off, v, n);
    }

  private:
    // A field outside the buffer is a bug of the caller; it is never written.
    bool Check(size_t off, size_t n) const {
        // Debug builds stop here; with NDEBUG the write is silently dropped.
        assert(FitsIn(m_buf.size(), off, n));
        return FitsIn(m_buf.size(), off, n);
    }
    void Put(size_t off, uint32_t v, size_t n) {
        if (!Check(off, n)) return;
        // Lowest byte first: 0x1234 with n = 2 is stored as 0x34, 0x12.
        for (size_t i = 0; i < n; ++i) m_buf[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }

    std::span<uint8_t> m_buf;
};

// Every read outside the buffer gives nullopt (or an empty span), whatever the offset.
class WireReader {
  public:
    explicit WireReader(std::span<const uint8_t> buf) : m_buf(buf) {}

    size_t Size() const { return m_buf.size(); }
    std::optional<uint8_t> U8(size_t off) const {
        auto v = Get(off, 1);
        return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
    }
    std::optional<uint16_t> U16(size_t off) const {
        auto v = Get(off, 2);
        return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
    }
    std::optional<uint32_t> U32(size_t off) const { return Get(off, 4); }
    std::optional<float> F32(size_t off) const {
        auto v = Get(off, 4);
        return v ? std::optional<float>(std::bit_cast<float>(*v)) : std::nullopt;
    }
    std::optional<uint64_t> U64(size_t off) const {
        auto low = Get(off, 4);
        // All eight bytes are checked before off + 4 is formed, so that sum cannot wrap.
        auto high = FitsIn(m_buf.size(), off, 8) ? Get(off + 4, 4) : std::nullopt;
        if (!low || !high) return std::nullopt;
        return uint64_t{*low} | uint64_t{*high} << 32;
    }
    std::span<const uint8_t> Bytes(size_t off, size_t n) const {
        // An empty result also comes from n == 0, so callers that must tell the two apart compare
        // sizes.
        if (!FitsIn(m_buf.size(), off, n)) return {};
        return m_buf.subspan(off, n);
    }

  private:
    std::optional<uint32_t> Get(size_t off, size_t n) const {
        if (!FitsIn(m_buf.size(), off, n)) return std::nullopt;
        uint32_t v = 0;
        // Widened before the shift, as a byte promoted to int could overflow when moved up by 24.
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(m_buf[off + i]) << (8 * i);
        return v;
    }

    std::span<const uint8_t> m_buf;
};

}  // namespace kv
