#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv {

// Sends runs of equal datagrams to one address in as few calls as the kernel allows: one
// sendmmsg per run, and with UDP GSO several datagrams in each of its messages, which the
// kernel cuts into the very datagrams a plain send would make. A socket whose path refuses
// GSO is sent to plainly from then on. Its buffers are made once.
class DatagramSender {
  public:
    static constexpr size_t MAX_MESSAGES = 64;  // per call
    static constexpr size_t MAX_SEGMENTS = 64;  // datagrams per GSO message, the kernel's limit

    // Sends count datagrams of size bytes each, laid end to end from data. Returns how many
    // went, or -1 when none did (errno set).
    long Send(int fd, const sockaddr_in& to, const uint8_t* data, size_t size, size_t count);

  private:
    // One call: the datagrams that went, or -1.
    long SendOnce(int fd, const sockaddr_in& to, const uint8_t* data, size_t size, size_t count,
                  bool gso);

    bool m_bGso = true;
    std::array<mmsghdr, MAX_MESSAGES> m_headers{};
    std::array<iovec, MAX_MESSAGES> m_iov{};
    std::array<std::array<char, CMSG_SPACE(sizeof(uint16_t))>, MAX_MESSAGES> m_control{};
};

}  // namespace kv
