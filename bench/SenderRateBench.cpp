// The rate the sender thread reaches over loopback: at full speed, and against a fixed limit
// (where the pause per message, not the socket, should set the pace).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Net.h"
#include "transfer/SenderShared.h"

namespace {

class Loopback {
  public:
    Loopback(int rateMode, float limitKps, int packetSize, uint32_t fileSize)
        : m_file(std::string(fileSize, 'k')) {
        m_rx = kv::OpenUdp(0);
        kv::SetReceiveBuffer(m_rx.Get(), 16 << 20);
        m_s->link.Connect([this](int code, const std::string&) {
            {
                std::lock_guard lock(m_mutex);
                if (code == NOTIFY_PASS_DONE) ++m_nPasses;
            }
            m_changed.notify_all();
        });
        SendJob& job = m_s->job;
        job.pRanges = &m_s->ranges;
        job.pFile = &m_file;
        job.strPeerHost = "127.0.0.1";
        job.nPeerPort = kv::LocalPort(m_rx.Get());
        job.nSessionId = 1;
        job.nPacketSize = packetSize;
        job.nRateMode = rateMode;
        job.fLimitKps = limitKps;
        m_receiver = std::thread([this] { Drain(); });
        m_sender = std::thread([s = m_s] { SenderThreadProc(s); });
        m_s->evWorkerReady.Wait();
    }

    ~Loopback() {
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
        const int target = m_nPasses + 1;
        m_s->job.bStop = false;
        m_s->evStartPass.Set();
        m_changed.wait(lock, [&] { return m_nPasses >= target; });
    }

    int Sent() const {
        std::lock_guard lock(m_s->mtxJob);
        return m_s->job.nDatagrams;
    }
    int Received() const { return m_nReceived; }

  private:
    void Drain() {
        char buf[4096];
        while (!m_bDone) {
            pollfd p{m_rx.Get(), POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && ::recv(m_rx.Get(), buf, sizeof buf, 0) > 0) ++m_nReceived;
        }
    }

    std::shared_ptr<SenderShared> m_s = std::make_shared<SenderShared>();
    std::istringstream m_file;
    kv::Fd m_rx;
    std::thread m_receiver;
    std::thread m_sender;
    std::atomic<bool> m_bDone{false};
    std::atomic<int> m_nReceived{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_nPasses = 0;
};

void BM_SenderPass(benchmark::State& state, int rateMode, float limitKps, int packetSize,
                   uint32_t bytes) {
    Loopback loop(rateMode, limitKps, packetSize, bytes);
    for (auto _ : state) loop.RunPass(bytes);
    const double kib = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1024;
    state.counters["KiB/s"] = benchmark::Counter(kib, benchmark::Counter::kIsRate);
    if (rateMode == RATE_LIMIT) state.counters["limit_KiB/s"] = limitKps;
    state.counters["delivered"] =
        loop.Sent() ? static_cast<double>(loop.Received()) / loop.Sent() : 0;
}

BENCHMARK_CAPTURE(BM_SenderPass, full_1024, RATE_FULL, 0.0f, 1024, 8u << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SenderPass, full_4096, RATE_FULL, 0.0f, 4096, 32u << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SenderPass, limit_100_at_1024, RATE_LIMIT, 100.0f, 1024, 50u << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_SenderPass, limit_1000_at_4096, RATE_LIMIT, 1000.0f, 4096, 1u << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
