#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/DatagramSender.h"

namespace kv {

class DatagramBatch;

// Datagrams of one size, laid end to end, and when the pacing lets them go.
struct OutgoingBatch {
    std::span<const uint8_t> bytes;
    size_t nSize;
    uint64_t nReleaseUs;  // on the microsecond clock
};

// Where a copy's datagrams leave and arrive: its UDP sockets in a real run, a simulated path in
// tests. Each call fails as the socket call it stands for does, errno set.
class DatagramIo {
  public:
    virtual ~DatagramIo() = default;
    // One datagram: the bytes sent, or -1.
    virtual long SendTo(std::span<const uint8_t> msg, const std::string& dottedHost,
                        uint16_t port) = 0;
    // A batch to one address: how many of its datagrams went, or -1 when none did.
    virtual long SendBatch(const sockaddr_in& to, const OutgoingBatch& batch) = 0;
    // What waits, without blocking: how many datagrams the batch holds now, 0 when none, -1.
    virtual int Receive(DatagramBatch& batch) = 0;
    // One waiting datagram, as RecvFrom takes it.
    virtual long ReceiveOne(std::span<uint8_t> buf, std::string& fromHost, uint16_t& fromPort) = 0;
    // Whether anything waits to be taken now.
    virtual bool Waiting() = 0;
    // The largest datagram that reaches host:port unfragmented; 0 when unknown.
    virtual int PathDatagramSize(const std::string& dottedHost, uint16_t port) = 0;
};

// The real thing: one UDP socket, which its owner opens and closes.
class SocketIo final : public DatagramIo {
  public:
    void Use(int fd) { m_fd = fd; }
    // An error an earlier datagram brought back fails the next call once: a send goes again.
    long SendTo(std::span<const uint8_t> msg, const std::string& dottedHost,
                uint16_t port) override;
    long SendBatch(const sockaddr_in& to, const OutgoingBatch& batch) override;
    int Receive(DatagramBatch& batch) override;
    long ReceiveOne(std::span<uint8_t> buf, std::string& fromHost, uint16_t& fromPort) override;
    bool Waiting() override;
    int PathDatagramSize(const std::string& dottedHost, uint16_t port) override;

  private:
    int m_fd = -1;
    DatagramSender m_sender;
};

}  // namespace kv
