/*
 * Passes each datagram call on to the socket functions, the batch or m_sender, using the
 * descriptor that Use must set first.
 */
#include "platform/DatagramIo.h"

#include <poll.h>

#include "platform/Net.h"

namespace kv {

long SocketIo::SendTo(std::span<const uint8_t> msg, const std::string& dottedHost, uint16_t port) {
    const long sent = kv::SendTo(m_fd, msg.data(), msg.size(), dottedHost, port);
    if (sent >= 0) return sent;
    return kv::SendTo(m_fd, msg.data(), msg.size(), dottedHost, port);
}

long SocketIo::SendBatch(const sockaddr_in& to, const OutgoingBatch& batch) {
    // The count is a whole division, so nSize must not be 0 and a trailing partial datagram would
    // not be counted.
    return m_sender.Send(m_fd, to, batch.bytes.data(), batch.nSize,
                         batch.bytes.size() / batch.nSize);
}

int SocketIo::Receive(DatagramBatch& batch) {
    return batch.Receive(m_fd);
}

long SocketIo::ReceiveOne(std::span<uint8_t> buf, std::string& fromHost, uint16_t& fromPort) {
    return RecvFrom(m_fd, buf.data(), buf.size(), fromHost, fromPort);
}

bool SocketIo::Waiting() {
    pollfd p{m_fd, POLLIN, 0};
    // poll can also return above 0 for an error alone, so the POLLIN bit is tested too.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

int SocketIo::PathDatagramSize(const std::string& dottedHost, uint16_t port) {
    return kv::PathDatagramSize(dottedHost, port);
}

}  // namespace kv
