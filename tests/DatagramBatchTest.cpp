// Taking waiting datagrams in one call, and the receive buffer a socket gets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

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
