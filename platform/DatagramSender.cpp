/*
 * Sends a run of equal datagrams by handing the kernel batches until all are gone or a call fails.
 * Send keeps the position and the choice between GSO and plain sending; SendOnce fills the member
 * arrays for one sendmmsg call and reports how many datagrams went, so that Send can resume behind
 * them. The arrays are reused by each call, so one object must not send from two threads at once.
 */
#include "platform/DatagramSender.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv {

namespace {
constexpr size_t MAX_GSO_BYTES = 65507;  // what one UDP message can hold in all
}

long DatagramSender::Send(int fd, const sockaddr_in& to, const uint8_t* data, size_t size,
                          size_t count) {
    size_t done = 0;
    while (done < count) {
        const bool gso = m_bGso && size * 2 <= MAX_GSO_BYTES;
        long n = SendOnce(fd, to, data + done * size, size, count - done, gso);
        // A device or route without segmentation offload refuses GSO outright.
        if (n < 0 && gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
            // The failed call sent nothing, so the same datagrams are tried again plainly; the
            // flag stays false for later sends.
            m_bGso = false;
            continue;
        }
        if (n <= 0) return done > 0 ? static_cast<long>(done) : -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

long DatagramSender::SendOnce(int fd, const sockaddr_in& to, const uint8_t* data, size_t size,
                              size_t count, bool gso) {
    // For 1024-byte datagrams 65507 / 1024 gives 63, one below MAX_SEGMENTS. A size of 0 must not
    // get here.
    const size_t perMessage = gso ? std::min(MAX_SEGMENTS, MAX_GSO_BYTES / size) : 1;
    size_t messages = 0;
    size_t datagrams = 0;
    for (; messages < MAX_MESSAGES && datagrams < count; ++messages) {
        const size_t segments = std::min(perMessage, count - datagrams);
        m_iov[messages] = {const_cast<uint8_t*>(data + datagrams * size), segments * size};
        msghdr& h = m_headers[messages].msg_hdr;
        // Clears what an earlier call left, above all a control pointer that a plain message must
        // not carry.
        h = {};
        h.msg_name = const_cast<sockaddr_in*>(&to);
        h.msg_namelen = sizeof to;
        h.msg_iov = &m_iov[messages];
        h.msg_iovlen = 1;
        if (segments > 1) {
            h.msg_control = m_control[messages].data();
            h.msg_controllen = m_control[messages].size();
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto segment = static_cast<uint16_t>(size);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        datagrams += segments;
    }
    const int sent =
        ::sendmmsg(fd, m_headers.data(), static_cast<unsigned>(messages), MSG_NOSIGNAL);
    if (sent <= 0) return sent == 0 ? 0 : -1;
    // sendmmsg counts messages, not datagrams, and may stop early; each sent message's length
    // divided by size gives the datagrams it held.
    long went = 0;
    for (int i = 0; i < sent; ++i)
        went += static_cast<long>(m_iov[static_cast<size_t>(i)].iov_len / size);
    return went;
}

}  // namespace kv
