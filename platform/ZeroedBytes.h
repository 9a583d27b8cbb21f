#pragma once
// A large byte buffer of a fixed size that starts zeroed at the cost of the pages it uses:
// calloc takes fresh pages from the system, zero already, where a vector would write every
// byte at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace kv {

class ZeroedBytes {
  public:
    explicit ZeroedBytes(size_t size)
        : m_size(size), m_bytes(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1))) {
        if (!m_bytes) throw std::bad_alloc();
    }

    uint8_t* data() { return m_bytes.get(); }
    const uint8_t* data() const { return m_bytes.get(); }
    size_t size() const { return m_size; }
    uint8_t* begin() { return data(); }
    uint8_t* end() { return data() + m_size; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + m_size; }

  private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    size_t m_size;
    std::unique_ptr<uint8_t[], Free> m_bytes;
};

}  // namespace kv
