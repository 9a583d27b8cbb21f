/*
 * Wraps IPv4 sockets and interface lookups, with hosts passed as dotted text that SocketAddress
 * and Dotted convert to and from the binary form. For the outward address, the default route is
 * read from /proc/net/route, marked on the interface list and then used to choose. DatagramBatch
 * takes bursts: Receive fills one room of buffers with a single call, Cut splits coalesced buffers
 * into datagrams, and the accessors look these up by index until the next Receive or Clear.
 * TakeNetError finds ICMP errors only after EnableNetErrors on the same socket. On the TCP side,
 * ConnectTcp returns a blocking socket and AcceptConnection a non-blocking one; SendAll works on
 * both.
 */
#include "platform/Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kv {

sockaddr_in SocketAddress(const std::string& dottedHost, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // A host that is not dotted text is not reported here; it becomes the all-ones address, so
    // callers resolve names first.
    if (inet_pton(AF_INET, dottedHost.c_str(), &sa.sin_addr) != 1) sa.sin_addr.s_addr = INADDR_NONE;
    return sa;
}

namespace {

std::string Dotted(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::optional<unsigned long> Unsigned(const std::string& text, int base) {
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an old value would look like an
    // error.
    errno = 0;
    unsigned long n = std::strtoul(text.c_str(), &end, base);
    // Empty text has to be refused by itself, since strtoul would give 0 for it with nothing left
    // over.
    if (text.empty() || *end != '\0' || errno != 0) return std::nullopt;
    return n;
}

}  // namespace

bool IsDottedIpv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::optional<std::string> ResolveIpv4(const std::string& host, std::string* why) {
    if (IsDottedIpv4(host)) return host;
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    // An empty host is answered as an unknown name without asking the resolver.
    const int err = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (err != 0 || !list) {
        // For EAI_SYSTEM the real reason is in errno; the other codes have their own texts. An
        // empty result without an error is told as an unknown name.
        if (why)
            *why = err == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(err ? err : EAI_NONAME);
        return std::nullopt;
    }
    std::string text = Dotted(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr);
    freeaddrinfo(list);
    return text;
}

std::optional<std::string> ChooseOutwardAddress(const std::vector<InterfaceAddress>& list) {
    auto first = [&list](auto&& fits) -> std::optional<std::string> {
        for (const InterfaceAddress& a : list)
            if (a.bUp && fits(a)) return a.strAddress;
        return std::nullopt;
    };
    // Each pass is wider than the one before, and list order decides within a pass. With lo, eth0
    // and wlan0 all up and the default route on wlan0, the first pass gives wlan0; without a
    // default route the second gives eth0.
    if (auto a = first([](auto& i) { return !i.bLoopback && i.bDefaultRoute; })) return a;
    if (auto a = first([](auto& i) { return !i.bLoopback; })) return a;
    return first([](auto&) { return true; });
}

std::optional<std::string> DefaultRouteInterface(const std::string& routeTable) {
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line);  // the column titles
    std::optional<std::string> best;
    unsigned long bestMetric = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCnt, use, metric, mask;
        // The first eight columns are enough; a line with fewer is skipped and the rest of a
        // longer one is ignored.
        if (!(fields >> name >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask))
            continue;
        // The table gives addresses, flags and masks in hexadecimal but the metric in decimal.
        auto dest = Unsigned(destination, 16), bits = Unsigned(flags, 16),
             cost = Unsigned(metric, 10), netmask = Unsigned(mask, 16);
        if (!dest || !bits || !cost || !netmask) continue;
        // A default route has both destination and mask zero. One that is down or rejects its
        // traffic leads nowhere and does not count.
        if (*dest != 0 || *netmask != 0 || !(*bits & RTF_UP) || (*bits & RTF_REJECT)) continue;
        // With equal metrics the earlier line stays: of 600, 100 and 100 the second is taken.
        if (!best || *cost < bestMetric) {
            best = name;
            bestMetric = *cost;
        }
    }
    return best;
}

std::vector<InterfaceAddress> ReadInterfaceAddresses() {
    // If the file cannot be opened, the table is empty and no interface gets marked; the addresses
    // are still listed.
    std::ifstream routeFile("/proc/net/route");
    std::ostringstream routeTable;
    routeTable << routeFile.rdbuf();
    std::optional<std::string> defaultRoute = DefaultRouteInterface(routeTable.str());

    std::vector<InterfaceAddress> list;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return list;
    for (ifaddrs* i = all; i; i = i->ifa_next) {
        // ifa_addr may be null for an interface without an address. One with several IPv4
        // addresses gives an entry for each.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress a;
        a.strName = i->ifa_name;
        a.strAddress = Dotted(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
        a.bUp = (i->ifa_flags & IFF_UP) != 0;
        a.bLoopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        // With no default route the optional is empty and equals no name, so the mark stays false.
        a.bDefaultRoute = defaultRoute == a.strName;
        list.push_back(std::move(a));
    }
    ::freeifaddrs(all);
    return list;
}

std::string GetLocalIpText() {
    return ChooseOutwardAddress(ReadInterfaceAddresses()).value_or("unknown ip");
}

Fd OpenUdp(uint16_t port) {
    return OpenUdpOn("0.0.0.0", port);
}

Fd OpenUdpOn(const std::string& dottedHost, uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) return fd;
    sockaddr_in sa = SocketAddress(dottedHost, port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.Close();
    return fd;
}

int LocalPort(int fd) {
    // After a bind to port 0 this is how the port picked by the kernel is learned.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

long SendTo(int fd, const void* data, size_t len, const std::string& dottedHost, uint16_t port) {
    sockaddr_in sa = SocketAddress(dottedHost, port);
    return ::sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

bool SendFailureRun::Lost(int err, uint64_t nowUs, uint64_t limitUs) {
    if (limitUs == 0) return false;
    // Any other error is a failure at once; it neither starts nor ends a run.
    if (err != EPERM && err != ENOBUFS && err != EAGAIN && err != EWOULDBLOCK &&
        err != ECONNREFUSED)
        return false;
    if (!m_bFailing) {
        m_bFailing = true;
        m_nSinceUs = nowUs;
    }
    // The time runs from the first failure, not the latest. With a limit of 2000 and a first
    // failure at 5000, one at 6999 still counts as lost and one at 7000 does not. nowUs must not
    // go backwards, as the unsigned difference would wrap to a huge value.
    return nowUs - m_nSinceUs < limitUs;
}

long RecvFrom(int fd, void* buf, size_t cap, std::string& fromHost, uint16_t& fromPort) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // MSG_TRUNC makes the kernel return the length as sent, which may exceed cap; a caller must
    // compare the two before using the bytes.
    long n =
        ::recvfrom(fd, buf, cap, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    // fromHost and fromPort keep their old values when nothing is received.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    fromHost = Dotted(sa.sin_addr);
    fromPort = ntohs(sa.sin_port);
    return n;
}

bool EnableNetErrors(int fd) {
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
}

std::optional<NetError> TakeNetError(int fd) {
    // The datagram that failed comes back too; only its address is of interest.
    uint8_t payload[64];
    // Holds the error record and the address that follows it, aligned because the kernel's headers
    // are read in place.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))];
    for (;;) {
        sockaddr_in to{};
        iovec iov{payload, sizeof payload};
        msghdr msg{};
        // On the error queue the name is where the failed datagram was going, not the host that
        // sent the ICMP message.
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Each pass takes one entry off the queue, so skipping entries ends at the latest when the
        // queue is empty.
        if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR ||
                c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
                continue;
            sock_extended_err e{};
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            if (e.ee_origin != SO_EE_ORIGIN_ICMP || msg.msg_namelen < sizeof to ||
                to.sin_family != AF_INET)
                continue;
            return NetError{Dotted(to.sin_addr), ntohs(to.sin_port), e.ee_type, e.ee_code};
        }
    }
}

int SetReceiveBuffer(int fd, int bytes) {
    // SO_RCVBUFFORCE needs a privilege; without it SO_RCVBUF is tried, which the kernel silently
    // cuts to its limit. Hence the size is read back below.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        return -1;
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return -1;
    return got;
}

// The buffers of both rooms lie in one block. With count 4 and capacity 1500 there are 8 buffers
// in 12000 bytes, 0 to 3 for one room and 4 to 7 for the other. Headers and control space exist
// once per buffer of a single room, since only one room is received into at a time. m_nBytes must
// stay declared before m_buffer, whose size is taken from it.
DatagramBatch::DatagramBatch(size_t count, size_t capacity)
    : m_nCount(count),
      m_nCapacity(capacity),
      m_nBytes(ROOMS * count * capacity),
      m_buffer(std::make_unique_for_overwrite<uint8_t[]>(m_nBytes)),
      m_sources(ROOMS * count),
      m_iov(ROOMS * count),
      m_headers(count),
      m_control(count * CONTROL_BYTES),
      m_datagrams(count * MAX_SEGMENTS) {
    for (size_t b = 0; b < ROOMS * count; ++b) m_iov[b] = {m_buffer.get() + b * capacity, capacity};
    for (mmsghdr& h : m_headers) {
        h = {};
        h.msg_hdr.msg_iovlen = 1;
    }
}

void DatagramBatch::NextRoom() {
    // An empty batch does not change rooms, so a receive that finds nothing cannot use up the room
    // with the last batch's bytes in it.
    if (m_nDatagrams > 0) m_nRoom = (m_nRoom + 1) % ROOMS;
    m_nDatagrams = 0;
}

void DatagramBatch::Clear() {
    NextRoom();
}

int DatagramBatch::Receive(int fd) {
    NextRoom();
    const size_t first = m_nRoom * m_nCount;
    // The kernel overwrites the lengths and flags in each header, so they are set afresh before
    // every call; a stale control length could leave no room for the next messages. The pointers
    // follow the current room.
    for (size_t i = 0; i < m_headers.size(); ++i) {
        msghdr& h = m_headers[i].msg_hdr;
        h.msg_iov = &m_iov[first + i];
        h.msg_name = &m_sources[first + i];
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_flags = 0;
        h.msg_control = m_control.data() + i * CONTROL_BYTES;
        h.msg_controllen = CONTROL_BYTES;
        m_headers[i].msg_len = 0;
    }
    int n = ::recvmmsg(fd, m_headers.data(), static_cast<unsigned>(m_headers.size()),
                       MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        msghdr& h = m_headers[i].msg_hdr;
        // Stays 0 when the kernel sends no segment size, which means that the buffer holds one
        // datagram.
        int segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                std::memcpy(&m_nDrops, CMSG_DATA(c), sizeof m_nDrops);
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
                c->cmsg_len >= CMSG_LEN(sizeof segment))
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        }
        // Counts across both rooms, so a datagram's record finds its bytes and source without
        // knowing the room.
        const auto b = static_cast<uint32_t>(first + i);
        // With MSG_TRUNC the kernel gives the length as sent; the flag marks a cut one either
        // way. A cut buffer is one datagram too long to take, whatever it held.
        if ((h.msg_flags & MSG_TRUNC) != 0) {
            // The length is raised to at least capacity + 1, so that SentLength exceeds the
            // capacity for every cut datagram. With capacity 1500 and a reported length of 1500 it
            // becomes 1501.
            m_datagrams[m_nDatagrams++] = {b, 0,
                                           std::max<size_t>(m_headers[i].msg_len, m_nCapacity + 1)};
            continue;
        }
        // Without a segment size the capacity serves as one; the length is no greater here, so a
        // single datagram results.
        Cut(b, m_headers[i].msg_len, segment > 0 ? static_cast<size_t>(segment) : m_nCapacity);
    }
    return static_cast<int>(m_nDatagrams);
}

bool DatagramBatch::Add(std::span<const uint8_t> bytes, const sockaddr_in& from) {
    // Each added datagram takes a whole buffer, so the datagram count is also the number of
    // buffers used. That holds only after Clear, as a received buffer may stand for many
    // datagrams.
    if (m_nDatagrams >= m_nCount) return false;
    const size_t b = m_nRoom * m_nCount + m_nDatagrams;
    std::memcpy(m_buffer.get() + b * m_nCapacity, bytes.data(),
                std::min(bytes.size(), m_nCapacity));
    m_sources[b] = from;
    // The full size is recorded even when only capacity bytes were copied, so a long datagram
    // looks cut, as it does after Receive.
    m_datagrams[m_nDatagrams++] = {static_cast<uint32_t>(b), 0, bytes.size()};
    return true;
}

void DatagramBatch::Cut(uint32_t b, size_t length, size_t segment) {
    // An empty datagram is a datagram too.
    if (length == 0) {
        m_datagrams[m_nDatagrams++] = {b, 0, 0};
        return;
    }
    // The last piece may be shorter: length 3200 with segment 1400 gives offsets 0, 1400 and 2800
    // with sizes 1400, 1400 and 400. The bound on pieces keeps the records within m_datagrams,
    // which has MAX_SEGMENTS places per buffer.
    for (size_t at = 0, pieces = 0; at < length && pieces < MAX_SEGMENTS; at += segment, ++pieces)
        m_datagrams[m_nDatagrams++] = {b, static_cast<uint32_t>(at),
                                       std::min(segment, length - at)};
}

bool DatagramBatch::WatchDrops(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

bool DatagramBatch::CoalesceReceives(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::span<const uint8_t> DatagramBatch::Bytes(size_t i) const {
    const Datagram& d = m_datagrams[i];
    // nSent may exceed what was stored, so the span ends with the buffer at the latest.
    return {m_buffer.get() + Position(i), std::min<size_t>(d.nSent, m_nCapacity - d.nOffset)};
}

size_t DatagramBatch::Position(size_t i) const {
    // With capacity 1500, buffer 5 and offset 200 give 7700.
    return m_datagrams[i].nBuffer * m_nCapacity + m_datagrams[i].nOffset;
}

bool DatagramBatch::Holds(const uint8_t* p) const {
    // The function objects order any two pointers, while a plain < between pointers into different
    // arrays has no specified result.
    return std::less_equal<>()(m_buffer.get(), p) && std::less<>()(p, m_buffer.get() + m_nBytes);
}

void DatagramBatch::Source(size_t i, std::string& host, uint16_t& port) const {
    // Datagrams cut from one buffer share its source. The cached text is changed although the
    // method is const, so two threads must not call it on one batch at the same time.
    const sockaddr_in& from = m_sources[m_datagrams[i].nBuffer];
    // A burst comes from one source: its text is made once.
    if (m_lastText.empty() || from.sin_addr.s_addr != m_nLastAddr) {
        m_nLastAddr = from.sin_addr.s_addr;
        m_lastText = Dotted(from.sin_addr);
    }
    host = m_lastText;
    port = ntohs(from.sin_port);
}

int PathDatagramSize(const std::string& dottedHost, uint16_t port) {
    constexpr int IP_UDP_HEADERS = 28;
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) return 0;
    sockaddr_in sa = SocketAddress(dottedHost, port);
    // Connecting a UDP socket sends nothing; it fixes the route, without which IP_MTU cannot be
    // read.
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
    int mtu = 0;
    socklen_t len = sizeof mtu;
    if (::getsockopt(fd.Get(), IPPROTO_IP, IP_MTU, &mtu, &len) != 0) return 0;
    // An MTU of 1500 gives 1472. The upper bound matters on loopback, where 65536 would give
    // 65508, one more than UDP can carry.
    return std::clamp(mtu - IP_UDP_HEADERS, 0, MAX_UDP_PAYLOAD);
}

Fd OpenTcpListenSocket() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.IsOpen()) return fd;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // sin_port is still 0, which lets the kernel choose the port; LocalPort tells which one it
    // was.
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.Close();
    return fd;
}

bool Listen(int fd, int backlog) {
    return ::listen(fd, backlog) == 0;
}

Fd AcceptConnection(int listenFd) {
    // Linux does not pass the listening socket's flags on to the accepted one, so both are asked
    // for here. On failure, or when no one is waiting, the Fd is not open and errno tells why.
    return Fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

std::optional<std::string> PeerAddress(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
    return Dotted(sa.sin_addr);
}

Fd ConnectTcp(const std::string& dottedHost, uint16_t port, int timeoutMs) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.IsOpen()) return fd;
    sockaddr_in sa = SocketAddress(dottedHost, port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // EINPROGRESS is the usual answer of a non-blocking connect; the wait for the outcome is
        // then the poll, which is what makes timeoutMs possible.
        if (errno != EINPROGRESS) return Fd();
        pollfd p{fd.Get(), POLLOUT, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r <= 0) {
            // poll returning 0 is no error and sets no errno, so the time-out is given one.
            if (r == 0) errno = ETIMEDOUT;
            return Fd();
        }
        // Being writable only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            errno = err;
            return Fd();
        }
    }
    // Handed over as a plain blocking socket, as it was made.
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool SendAll(int fd, const void* data, size_t len, const std::function<bool()>& stillWanted,
             int sliceMs, size_t* sent) {
    auto* p = static_cast<const char*>(data);
    size_t done = 0;
    // Every way out passes through here, so sent is right after a failure too and tells how far
    // the data got.
    auto finish = [&](bool ok) {
        if (sent) *sent = done;
        return ok;
    };
    while (done < len) {
        // MSG_DONTWAIT keeps a blocking socket from waiting inside send, where stillWanted could
        // not be asked. MSG_NOSIGNAL turns a closed connection into EPIPE instead of a signal that
        // would end the process.
        long n = ::send(fd, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return finish(false);
        // Asked only when the socket takes nothing more, before each wait; data that flows freely
        // is never interrupted.
        if (stillWanted && !stillWanted()) {
            errno = ECANCELED;
            return finish(false);
        }
        // A failed connection reports itself to the next send.
        pollfd w{fd, POLLOUT, 0};
        // Without a callback there is nothing to wake up for, so the wait has no time limit. A
        // time-out or EINTR just leads to another send.
        if (::poll(&w, 1, stillWanted ? sliceMs : -1) < 0 && errno != EINTR) return finish(false);
    }
    return finish(true);
}

}  // namespace kv
