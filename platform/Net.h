#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Fd.h"

namespace kv {

// IPv4 addressing -------------------------------------------------------------------------

// True when text is a dotted IPv4 address (four decimal parts).
bool IsDottedIpv4(const std::string& text);
// The dotted form of the host's first IPv4 address; a dotted address is returned unchanged.
// why, if given, gets the resolver's reason when there is none.
std::optional<std::string> ResolveIpv4(const std::string& host, std::string* why = nullptr);

// One IPv4 address of a network interface.
struct InterfaceAddress {
    std::string strName;
    std::string strAddress;  // dotted
    bool bUp = false;
    bool bLoopback = false;
    bool bDefaultRoute = false;  // the interface carries the default route
};
// The address to tell a peer: the first of an interface that carries the default route, else
// the first other non-loopback one, else a loopback one; only interfaces that are up count.
std::optional<std::string> ChooseOutwardAddress(const std::vector<InterfaceAddress>& list);
// The interface of the default route with the lowest metric, from the text of /proc/net/route.
std::optional<std::string> DefaultRouteInterface(const std::string& routeTable);
// The host's IPv4 interface addresses in the system's order, the default route marked.
std::vector<InterfaceAddress> ReadInterfaceAddresses();
// The host's outward IPv4 address as dotted text, or "unknown ip".
std::string GetLocalIpText();

// UDP -------------------------------------------------------------------------------------

// A UDP socket bound to every local address on port (0: a free port); closed Fd on failure.
Fd OpenUdp(uint16_t port);
// The same, bound to one local dotted address.
Fd OpenUdpOn(const std::string& dottedHost, uint16_t port);
// The local port a socket is bound to, or -1.
int LocalPort(int fd);
// The socket address of a dotted IPv4 host (INADDR_NONE for anything else) and port.
sockaddr_in SocketAddress(const std::string& dottedHost, uint16_t port);
// Sends one datagram; returns the byte count sent or -1 (errno set).
long SendTo(int fd, const void* data, size_t len, const std::string& dottedHost, uint16_t port);
// A run of datagrams the local stack refused for a moment: a firewall's drop (EPERM), a full
// queue (ENOBUFS, EAGAIN), an error an earlier datagram brought back (ECONNREFUSED). Such a
// datagram is as lost as one dropped on the path; only a run that goes on for longer than a
// limit is a failure of the sending itself.
class SendFailureRun {
  public:
    void Sent() { m_bFailing = false; }
    // After a failed send with errno err: whether it counts as a lost datagram, as it does for
    // limitUs of a run of such failures (never with 0).
    bool Lost(int err, uint64_t nowUs, uint64_t limitUs);

  private:
    bool m_bFailing = false;
    uint64_t m_nSinceUs = 0;
};
// Receives one datagram without blocking; returns its length, 0 when none is waiting (or an
// empty datagram), -1 on failure. The source is written as dotted text and port.
long RecvFrom(int fd, void* buf, size_t cap, std::string& fromHost, uint16_t& fromPort);
// Asks the kernel to queue the ICMP errors that come back for the socket's datagrams, to be read
// with TakeNetError. While one is queued the socket polls readable, and the next receive or send
// fails once with its errno: a caller tries that call again. False when it cannot be asked.
bool EnableNetErrors(int fd);
// An ICMP error for a datagram this socket sent.
struct NetError {
    std::string strHost;  // where the datagram went, dotted
    uint16_t nPort = 0;
    uint8_t nType = 0;  // ICMP type and code
    uint8_t nCode = 0;
};
// The next queued error, without blocking; nothing when none is queued. Entries that are not
// ICMP errors are skipped.
std::optional<NetError> TakeNetError(int fd);
// Asks for a receive buffer of bytes, past the system's limit where the process may
// (SO_RCVBUFFORCE), else up to it; the size the socket then has (Linux counts its own overhead
// in and doubles the figure), or -1 when the buffer could not be set at all.
int SetReceiveBuffer(int fd, int bytes);

// Buffers for taking up to `count` waiting datagrams with one call, allocated once, so that a
// burst costs one wake-up and no allocation per datagram. On a socket with CoalesceReceives a
// buffer may hold a run of equal datagrams; each of them is a datagram of the batch as well.
// Batches take turns between two rooms, so that a batch's bytes stay as they are while the
// next one is taken: what the last batch held may still be written meanwhile.
class DatagramBatch {
  public:
    DatagramBatch(size_t count, size_t capacity);
    // Takes what is waiting, without blocking: how many datagrams, 0 when none, -1 on failure
    // (errno set). The batch before the last one that held any is overwritten.
    int Receive(int fd);
    // A batch filled by hand, as a simulated path delivers: Clear, then one Add per datagram,
    // each in a buffer of its own; false once every buffer is taken. Clear starts a batch as
    // Receive does.
    void Clear();
    bool Add(std::span<const uint8_t> bytes, const sockaddr_in& from);
    // Datagram i of the last batch: its bytes (at most capacity) and the length it was sent
    // with, which is larger when it was cut short.
    std::span<const uint8_t> Bytes(size_t i) const;
    size_t SentLength(size_t i) const { return m_datagrams[i].nSent; }
    // Where datagram i's bytes start in the batch's buffers (both rooms), taken as one, for a
    // buffer of the caller's laid out alike; and whether bytes lie in them.
    size_t Position(size_t i) const;
    size_t Room() const { return m_nBytes; }
    bool Holds(const uint8_t* p) const;
    // Its source, written into the caller's strings as dotted text and port.
    void Source(size_t i, std::string& host, uint16_t& port) const;
    // How many datagrams the socket has dropped for want of room, as the last batch told
    // (a wrapping count; 0 until a socket with WatchDrops has dropped any).
    uint32_t Drops() const { return m_nDrops; }
    // Makes the socket tell the batches its drop count.
    static bool WatchDrops(int fd);
    // Lets the kernel hand over a run of equal datagrams of one source in one buffer (UDP GRO),
    // so that a fast sender costs a fraction of the calls; false where the kernel cannot.
    static bool CoalesceReceives(int fd);
    // The most datagrams the kernel puts in one buffer; what lies past them is dropped.
    static constexpr size_t MAX_SEGMENTS = 128;

  private:
    struct Datagram {
        uint32_t nBuffer;  // which of the buffers of both rooms
        uint32_t nOffset;  // where in it
        size_t nSent;
    };
    // Lays out buffer b's datagrams, from the length it was given and its segment size.
    void Cut(uint32_t b, size_t length, size_t segment);
    // The room the next batch goes to: the other one, once the last batch held any datagram.
    void NextRoom();

    static constexpr size_t ROOMS = 2;
    size_t m_nCount;
    size_t m_nCapacity;
    size_t m_nRoom = 1;  // the first batch goes to room 0
    size_t m_nBytes;
    // ROOMS * count buffers, left untouched until used: a session that moves little never
    // faults most of them in.
    std::unique_ptr<uint8_t[]> m_buffer;
    std::vector<sockaddr_in> m_sources;  // one per buffer
    std::vector<iovec> m_iov;            // one per buffer
    std::vector<mmsghdr> m_headers;      // count, pointed at the room of the batch
    static constexpr size_t CONTROL_BYTES = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int));
    std::vector<char> m_control;        // CONTROL_BYTES per buffer
    std::vector<Datagram> m_datagrams;  // room for MAX_SEGMENTS per buffer
    size_t m_nDatagrams = 0;
    uint32_t m_nDrops = 0;
    mutable in_addr_t m_nLastAddr = 0;  // the source last written as text, and its text
    mutable std::string m_lastText;
};

// The largest UDP payload there is.
constexpr int MAX_UDP_PAYLOAD = 65507;
// The largest datagram that reaches dottedHost:port unfragmented: the MTU of the route's
// interface less the IPv4 and UDP headers, at most MAX_UDP_PAYLOAD; 0 when the route is unknown.
int PathDatagramSize(const std::string& dottedHost, uint16_t port);

// TCP -------------------------------------------------------------------------------------

Fd OpenTcpListenSocket();  // bound to any address, a free port, not yet listening
bool Listen(int fd, int backlog);
Fd AcceptConnection(int listenFd);  // non-blocking accept
std::optional<std::string> PeerAddress(int fd);
// Connects a new TCP socket to host:port; gives up after timeoutMs. errno tells why on failure.
Fd ConnectTcp(const std::string& dottedHost, uint16_t port, int timeoutMs);
// Sends all of data, repeating short sends. While the connection takes nothing it waits as long
// as the connection lives, asking stillWanted (when given) every sliceMs whether to go on.
// False on failure (errno set), or with errno ECANCELED when stillWanted said no. sent, when
// given, tells how many bytes went.
bool SendAll(int fd, const void* data, size_t len, const std::function<bool()>& stillWanted = {},
             int sliceMs = 20, size_t* sent = nullptr);

}  // namespace kv
