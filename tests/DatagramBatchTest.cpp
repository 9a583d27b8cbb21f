// Sending and taking runs of datagrams in one call, and the receive buffer a socket gets.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/DatagramSender.h"
#include "platform/Net.h"

namespace {

TEST(DatagramBatch, TakesEveryWaitingDatagramWithItsSourceAndLength) {
    kv::Fd receiver = kv::OpenUdpOn("127.0.0.1", 0);
    kv::Fd sender = kv::OpenUdpOn("127.0.0.1", 0);
    const auto to = static_cast<uint16_t>(kv::LocalPort(receiver.Get()));
    kv::DatagramBatch batch(4, 100);
    EXPECT_EQ(batch.Receive(receiver.Get()), 0) << "none waiting";

    const std::vector<size_t> sizes = {1, 100, 101, 3000, 7, 50};
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> d(sizes[i], static_cast<uint8_t>(i));
        ASSERT_EQ(kv::SendTo(sender.Get(), d.data(), d.size(), "127.0.0.1", to),
                  static_cast<long>(d.size()));
    }
    ASSERT_EQ(batch.Receive(receiver.Get()), 4) << "at most the batch's count at once";
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch.SentLength(i), sizes[i]);
        EXPECT_EQ(batch.Bytes(i).size(), std::min<size_t>(sizes[i], 100));
        EXPECT_EQ(batch.Bytes(i).back(), i);
        std::string host;
        uint16_t port = 0;
        batch.Source(i, host, port);
        EXPECT_EQ(host, "127.0.0.1");
        EXPECT_EQ(port, kv::LocalPort(sender.Get()));
    }
    ASSERT_EQ(batch.Receive(receiver.Get()), 2) << "the rest";
    EXPECT_EQ(batch.SentLength(0), 7u);
    EXPECT_EQ(batch.Bytes(1).size(), 50u);
    EXPECT_EQ(batch.Receive(receiver.Get()), 0);
}

// A batch's bytes stay as they are while the next batch is taken, so that they may still be
// written meanwhile; the one after that takes their place. A call that finds nothing keeps the
// turn, and a batch filled by hand takes turns alike.
TEST(DatagramBatch, ABatchStaysWhileTheNextIsTaken) {
    kv::Fd receiver = kv::OpenUdpOn("127.0.0.1", 0);
    kv::Fd sender = kv::OpenUdpOn("127.0.0.1", 0);
    const auto to = static_cast<uint16_t>(kv::LocalPort(receiver.Get()));
    kv::DatagramBatch batch(2, 100);
    const sockaddr_in from = kv::SocketAddress("127.0.0.1", 9);
    for (bool byHand : {false, true}) {
        SCOPED_TRACE(byHand);
        // Takes a batch of one datagram of n bytes of value v; nothing for v == 0.
        const auto take = [&](uint8_t v, size_t n) {
            const std::vector<uint8_t> d(n, v);
            if (byHand) {
                batch.Clear();
                return v == 0 || batch.Add(d, from) ? (v == 0 ? 0 : 1) : -1;
            }
            if (v != 0 && kv::SendTo(sender.Get(), d.data(), n, "127.0.0.1", to) != long(n))
                return -1;
            return batch.Receive(receiver.Get());
        };
        ASSERT_EQ(take('a', 30), 1);
        const std::span<const uint8_t> a = batch.Bytes(0);
        const size_t atA = batch.Position(0);
        ASSERT_EQ(take('b', 40), 1);
        const std::span<const uint8_t> b = batch.Bytes(0);
        EXPECT_TRUE(std::ranges::all_of(a, [](uint8_t x) { return x == 'a'; }));
        EXPECT_TRUE(batch.Holds(a.data()) && batch.Holds(b.data()));
        EXPECT_EQ(take(0, 0), 0);
        ASSERT_EQ(take('c', 50), 1);
        EXPECT_EQ(batch.Bytes(0).data(), a.data()) << "the turn of the batch before the last";
        EXPECT_EQ(batch.Position(0), atA);
        EXPECT_TRUE(std::ranges::all_of(b, [](uint8_t x) { return x == 'b'; }));
    }
}

// However the kernel packs a run (several GSO messages per call, more datagrams than one call
// takes, a size too big for GSO), each datagram arrives alone, whole and in order.
TEST(DatagramSender, EveryDatagramOfARunArrivesAloneAndInOrder) {
    struct Case {
        size_t size;
        size_t count;
    };
    for (Case c : {Case{1024, 150}, Case{1000, 64 * 64 + 3}, Case{40000, 5}, Case{65507, 2}}) {
        SCOPED_TRACE(c.size);
        kv::Fd receiver = kv::OpenUdpOn("127.0.0.1", 0);
        ASSERT_GT(kv::SetReceiveBuffer(receiver.Get(), 16 * 1024 * 1024), 0);
        kv::Fd sender = kv::OpenUdpOn("127.0.0.1", 0);
        const sockaddr_in to =
            kv::SocketAddress("127.0.0.1", static_cast<uint16_t>(kv::LocalPort(receiver.Get())));
        std::vector<uint8_t> run(c.size * c.count);
        for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i / c.size + i);
        kv::DatagramSender out;
        ASSERT_EQ(out.Send(sender.Get(), to, run.data(), c.size, c.count),
                  static_cast<long>(c.count));
        kv::DatagramBatch batch(64, 65536);
        size_t got = 0;
        for (int n; (n = batch.Receive(receiver.Get())) > 0;) {
            for (size_t i = 0; i < static_cast<size_t>(n); ++i, ++got) {
                ASSERT_LT(got, c.count);
                ASSERT_EQ(batch.SentLength(i), c.size);
                ASSERT_TRUE(std::equal(batch.Bytes(i).begin(), batch.Bytes(i).end(),
                                       run.begin() + static_cast<std::ptrdiff_t>(got * c.size)))
                    << "datagram " << got;
            }
        }
        EXPECT_EQ(got, c.count);
    }
    kv::DatagramSender out;
    uint8_t byte = 0;
    EXPECT_EQ(out.Send(-1, kv::SocketAddress("127.0.0.1", 9), &byte, 1, 1), -1);
}

// One send of a GSO run with a short last datagram: on loopback the kernel hands the whole run
// to a coalescing socket in one buffer, which the batch cuts back into the datagrams sent.
long SendRun(int fd, uint16_t port, const std::vector<uint8_t>& run, uint16_t segment) {
    sockaddr_in to = kv::SocketAddress("127.0.0.1", port);
    iovec iov{const_cast<uint8_t*>(run.data()), run.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof segment)] = {};
    msghdr m{.msg_name = &to,
             .msg_namelen = sizeof to,
             .msg_iov = &iov,
             .msg_iovlen = 1,
             .msg_control = control,
             .msg_controllen = sizeof control,
             .msg_flags = 0};
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return ::sendmsg(fd, &m, 0);
}

TEST(DatagramBatch, CutsACoalescedRunBackIntoItsDatagrams) {
    struct Case {
        uint16_t segment;
        size_t length;
    };
    // A short last one, equal ones, one alone, the most a run can hold.
    for (Case c :
         {Case{1000, 5300}, Case{1472, 1472 * 40}, Case{9000, 9000}, Case{500, 500 * 128}}) {
        SCOPED_TRACE(c.length);
        kv::Fd receiver = kv::OpenUdpOn("127.0.0.1", 0);
        if (!kv::DatagramBatch::CoalesceReceives(receiver.Get()))
            GTEST_SKIP() << "no UDP GRO in this kernel";
        kv::Fd sender = kv::OpenUdpOn("127.0.0.1", 0);
        std::vector<uint8_t> run(c.length);
        for (size_t i = 0; i < run.size(); ++i)
            run[i] = static_cast<uint8_t>(i / c.segment * 7 + i);
        ASSERT_EQ(SendRun(sender.Get(), static_cast<uint16_t>(kv::LocalPort(receiver.Get())), run,
                          c.segment),
                  static_cast<long>(run.size()));
        const kv::Fd unrelated = kv::OpenUdpOn("127.0.0.1", 0);
        ASSERT_EQ(kv::SendTo(unrelated.Get(), "x", 1, "127.0.0.1",
                             static_cast<uint16_t>(kv::LocalPort(receiver.Get()))),
                  1);
        kv::DatagramBatch batch(2, kv::MAX_UDP_PAYLOAD);
        const size_t count = (c.length + c.segment - 1) / c.segment;
        ASSERT_EQ(batch.Receive(receiver.Get()), static_cast<int>(count + 1))
            << "the run in one buffer, the stranger's datagram in the next";
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const size_t at = i * c.segment;
            const size_t size = std::min<size_t>(c.segment, c.length - at);
            ASSERT_EQ(batch.SentLength(i), size);
            ASSERT_TRUE(std::equal(batch.Bytes(i).begin(), batch.Bytes(i).end(),
                                   run.begin() + static_cast<std::ptrdiff_t>(at)));
            std::string host;
            uint16_t port = 0;
            batch.Source(i, host, port);
            EXPECT_EQ(port, kv::LocalPort(sender.Get()));
        }
        std::string host;
        uint16_t port = 0;
        batch.Source(count, host, port);
        EXPECT_EQ(port, kv::LocalPort(unrelated.Get()));
        EXPECT_EQ(batch.SentLength(count), 1u);
    }
}

// A socket that overflowed tells its batches how many it dropped, once asked to, with the
// first datagram queued after the drops.
TEST(DatagramBatch, TellsTheDropsOfASocketThatOverflowed) {
    for (bool watched : {false, true}) {
        SCOPED_TRACE(watched);
        kv::Fd receiver = kv::OpenUdpOn("127.0.0.1", 0);
        const int small = 4096;
        ASSERT_EQ(::setsockopt(receiver.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        if (watched) {
            ASSERT_TRUE(kv::DatagramBatch::WatchDrops(receiver.Get()));
        }
        kv::Fd sender = kv::OpenUdpOn("127.0.0.1", 0);
        const auto to = static_cast<uint16_t>(kv::LocalPort(receiver.Get()));
        const std::vector<uint8_t> d(1000, 7);
        constexpr int sent = 100;
        for (int i = 0; i < sent; ++i)
            ASSERT_EQ(kv::SendTo(sender.Get(), d.data(), d.size(), "127.0.0.1", to), 1000);
        kv::DatagramBatch batch(sent, 1000);
        const int got = batch.Receive(receiver.Get());
        ASSERT_GT(got, 0);
        ASSERT_LT(got, sent) << "the buffer holds fewer than were sent";
        ASSERT_EQ(kv::SendTo(sender.Get(), d.data(), d.size(), "127.0.0.1", to), 1000);
        ASSERT_EQ(batch.Receive(receiver.Get()), 1);
        EXPECT_EQ(batch.Drops(), watched ? static_cast<uint32_t>(sent - got) : 0u);
    }
}

TEST(DatagramBatch, FailureOnABadDescriptorIsReported) {
    kv::DatagramBatch batch(2, 16);
    EXPECT_EQ(batch.Receive(-1), -1);
}

// Asking for several MiB never leaves less than a fresh socket has (32768 did: it shrinks the
// usual default on Linux), and the figure given is the one the socket reports.
TEST(ReceiveBuffer, ALargeOneIsNeverBelowTheDefault) {
    kv::Fd fresh = kv::OpenUdp(0);
    int standard = 0;
    socklen_t len = sizeof standard;
    ASSERT_EQ(::getsockopt(fresh.Get(), SOL_SOCKET, SO_RCVBUF, &standard, &len), 0);
    const int got = kv::SetReceiveBuffer(fresh.Get(), 8 * 1024 * 1024);
    EXPECT_GE(got, standard);
    int now = 0;
    ASSERT_EQ(::getsockopt(fresh.Get(), SOL_SOCKET, SO_RCVBUF, &now, &len), 0);
    EXPECT_EQ(got, now);
    EXPECT_EQ(kv::SetReceiveBuffer(-1, 1024), -1);
}

}  // namespace
