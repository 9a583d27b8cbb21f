// The rate the sender thread reaches over loopback: at full speed (UDP and TCP), and against a
// fixed limit, where the schedule, not the socket, should set the pace. "achieved" is the wire
// rate of whole messages over the limit asked for.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Net.h"
#include "protocol/Messages.h"
#include "transfer/SenderShared.h"

namespace {

// Runs the real sender thread against local sockets that a second thread drains. The constructor
// fills the job before either thread starts; after that each RunPass queues a range and blocks
// until the sender reports the pass done.
class Loopback {
  public:
    Loopback(int transport, int rateMode, float limitKps, int packetSize, uint32_t fileSize)
        : m_file(std::string(fileSize, 'k')) {
        m_rx = kv::OpenUdp(0);
        kv::SetReceiveBuffer(m_rx.Get(), 16 << 20);
        m_listen = kv::OpenTcpListenSocket();
        kv::Listen(m_listen.Get(), 4);
        // Every notification wakes the waiter, but only a finished pass moves the count. The count
        // changes under m_mutex, which RunPass holds while it picks its target.
        m_s->link.Connect([this](int code, const std::string&) {
            {
                std::lock_guard lock(m_mutex);
                if (code == NOTIFY_PASS_DONE) ++m_nPasses;
            }
            m_changed.notify_all();
        });
        kv::SendJob& job = m_s->job;
        job.pRanges = &m_s->ranges;
        job.pFile = &m_file;
        job.strPeerHost = "127.0.0.1";
        job.nPeerPort = kv::LocalPort(m_rx.Get());
        job.nPeerTcpPort = kv::LocalPort(m_listen.Get());
        job.nTransport = transport;
        job.nSessionId = 1;
        job.nPacketSize = packetSize;
        job.nRateMode = rateMode;
        job.fLimitKps = limitKps;
        // Above the configurable sizes: the fast lane's big datagrams.
        if (packetSize > static_cast<int>(kv::MAX_MESSAGE)) {
            job.bFastLane = true;
            job.nPathPacketSize = packetSize;
        }
        // The TCP port is already in the job, so the event is set before the sender starts.
        m_s->evTcpPort.Set();
        m_receiver = std::thread([this] { Drain(); });
        // The thread holds its own shared_ptr, so the shared state lives at least as long as the
        // sender runs.
        m_sender = std::thread([s = m_s] { kv::SenderThreadProc(s); });
        // Returning only once the worker is ready keeps thread start-up out of the timed passes.
        m_s->evWorkerReady.Wait();
    }

    ~Loopback() {
        // The stop flag goes up before the events, so a sender woken by one of them finds it set.
        // The receiver is stopped only after the sender has been joined: a TCP send blocked on a
        // full buffer still gets drained.
        m_s->job.bStop = true;
        m_s->evQuit.Set();
        m_s->evResume.Set();
        m_s->evTcpPort.Set();
        m_sender.join();
        m_bDone = true;
        m_receiver.join();
    }

    void RunPass(uint32_t bytes) {
        {
            std::lock_guard lock(m_s->mtxJob);
            m_s->ranges.AddRange(0, bytes);
        }
        std::unique_lock lock(m_mutex);
        // Target and start event are both handled under m_mutex, so even a pass that ends at once
        // cannot be counted before the target is taken. With 2 passes done the target is 3, and
        // the wait releases the lock for the callback.
        const int target = m_nPasses + 1;
        m_s->job.bStop = false;
        m_s->evStartPass.Set();
        m_changed.wait(lock, [&] { return m_nPasses >= target; });
    }

    int Sent() const {
        std::lock_guard lock(m_s->mtxJob);
        return m_s->job.nDatagrams;
    }
    int64_t Received() const { return m_nReceived; }

  private:
    void Drain() {
        std::vector<char> buf(65536);
        kv::Fd conn;
        while (!m_bDone) {
            pollfd p[3] = {
                {m_rx.Get(), POLLIN, 0}, {m_listen.Get(), POLLIN, 0}, {conn.Get(), POLLIN, 0}};
            // The third entry counts only while a connection is open. The 50 ms timeout bounds how
            // long a set m_bDone can go unnoticed.
            if (::poll(p, conn.IsOpen() ? 3 : 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                // One recv takes one datagram, so this counts datagrams, not bytes; what arrives
                // over TCP is discarded uncounted.
                if (::recv(m_rx.Get(), buf.data(), buf.size(), 0) > 0) m_nReceived += 1;
            }
            if (p[1].revents & POLLIN) conn = kv::AcceptConnection(m_listen.Get());
            if (conn.IsOpen() && (p[2].revents & (POLLIN | POLLHUP))) {
                const long n = ::recv(conn.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
                // Zero means the peer closed its end. Left open, the socket would keep poll
                // returning at once.
                if (n == 0) conn.Close();
            }
        }
    }

    std::shared_ptr<kv::SenderShared> m_s = std::make_shared<kv::SenderShared>();
    std::istringstream m_file;
    kv::Fd m_rx;
    kv::Fd m_listen;
    std::thread m_receiver;
    std::thread m_sender;
    std::atomic<bool> m_bDone{false};
    std::atomic<int64_t> m_nReceived{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_nPasses = 0;
};

void BM_Full(benchmark::State& state, int transport, int packetSize, uint32_t bytes) {
    // Built outside the timed loop, so all iterations share one sender and one file in memory.
    Loopback loop(transport, RATE_FULL, 0.0f, packetSize, bytes);
    for (auto _ : state) loop.RunPass(bytes);
    const double mib =
        static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1048576;
    state.counters["MiB/s"] = benchmark::Counter(mib, benchmark::Counter::kIsRate);
    if (transport == TRANSPORT_UDP) {
        // Datagrams still waiting in the socket buffer are not yet counted as received; with none
        // sent the ratio is 0.
        state.counters["delivered"] =
            loop.Sent() ? static_cast<double>(loop.Received()) / loop.Sent() : 0;
    }
}

// A pass of about `seconds` at the limit; the achieved rate counts whole messages.
void BM_Limit(benchmark::State& state, float limitKps, int packetSize, double seconds) {
    // File bytes carried by one message: the packet size less the data header.
    const auto chunk = static_cast<uint32_t>(packetSize - static_cast<int>(kv::DATA_HEAD_SIZE));
    // At 8 K/s, 1024-byte packets and 2 seconds this gives 8 * 1024 * 2 / 1024 = 16 messages. The
    // floor of two keeps an interval between messages for the limit to act on.
    const auto messages =
        static_cast<uint32_t>(std::max(2.0, std::round(limitKps * 1024.0 * seconds / packetSize)));
    Loopback loop(TRANSPORT_UDP, RATE_LIMIT, limitKps, packetSize, messages * chunk);
    for (auto _ : state) loop.RunPass(messages * chunk);
    // Headers count towards the rate, since the full packet size is used. Those 16 messages make
    // 16 KiB; divided by the limit of 8 that is 2, and over 2 elapsed seconds "achieved" comes to
    // 1.0.
    const double wireKib =
        static_cast<double>(messages) * packetSize * static_cast<double>(state.iterations()) / 1024;
    state.counters["K/s"] = benchmark::Counter(wireKib, benchmark::Counter::kIsRate);
    state.counters["limit_K/s"] = limitKps;
    state.counters["achieved"] =
        benchmark::Counter(wireKib / limitKps, benchmark::Counter::kIsRate);
}

// One iteration is enough, as a pass already lasts about the seconds asked for. Real time matters:
// the benchmark thread sleeps through the pass, so its CPU time would inflate the rates.
#define KV_LIMIT(name, kps, packet, seconds)                \
    BENCHMARK_CAPTURE(BM_Limit, name, kps, packet, seconds) \
        ->UseRealTime()                                     \
        ->Unit(benchmark::kMillisecond)                     \
        ->Iterations(1)

BENCHMARK_CAPTURE(BM_Full, udp_1024, TRANSPORT_UDP, 1024, 32u << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Full, udp_4096, TRANSPORT_UDP, 4096, 64u << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Full, udp_65507_fast_lane, TRANSPORT_UDP, 65507, 256u << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Full, tcp_1024, TRANSPORT_TCP, 1024, 256u << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Full, tcp_4096, TRANSPORT_TCP, 4096, 256u << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
KV_LIMIT(limit_0_1_at_256, 0.1f, 256, 5.0);
KV_LIMIT(limit_8_at_1024, 8.0f, 1024, 2.0);
KV_LIMIT(limit_100_at_1024, 100.0f, 1024, 2.0);
KV_LIMIT(limit_1000_at_256, 1000.0f, 256, 2.0);
KV_LIMIT(limit_1000_at_4096, 1000.0f, 4096, 2.0);
KV_LIMIT(limit_5000_at_1024, 5000.0f, 1024, 2.0);
KV_LIMIT(limit_20000_at_1024, 20000.0f, 1024, 2.0);
KV_LIMIT(limit_20000_at_4096, 20000.0f, 4096, 2.0);
KV_LIMIT(limit_100000_at_1024, 100000.0f, 1024, 2.0);
KV_LIMIT(limit_100000_at_4096, 100000.0f, 4096, 2.0);
// The largest limited pass: 400000 * 1024 * 2 / 4096 = 200000 messages, under 819200000 file
// bytes, which fits uint32_t but is held in memory as a whole.
KV_LIMIT(limit_400000_at_4096, 400000.0f, 4096, 2.0);

}  // namespace
