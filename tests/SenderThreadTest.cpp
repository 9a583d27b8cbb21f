#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Net.h"
#include "tests/TestKeys.h"
#include "transfer/Pacing.h"
#include "transfer/SealedLink.h"
#include "transfer/SenderShared.h"
#include "transfer/SenderSteps.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t SESSION = 0x5EC0DE01;
constexpr int SAFETY_MS = 10000;  // only ever reached when the thread is broken

// Far longer than any test runs: a pause that is not cut short by a stop would hang the test.
constexpr float CRAWL_KPS = 0.001f;

uint32_t Le(const std::vector<uint8_t>& m, size_t off, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(m[off + i]) << (8 * i);
    return v;
}

struct Chunk {
    uint32_t nOffset;
    uint32_t nLength;
    bool operator==(const Chunk&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Chunk& c) {
    return os << "(" << c.nOffset << ", " << c.nLength << ")";
}

struct Note {
    int nCode;
    std::string strText;
};

// Waits for a byte source to become readable; false after SAFETY_MS.
bool Readable(int fd, int timeoutMs = SAFETY_MS) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

// The data socket's seam, handing each batch to a test.
class BatchTap final : public kv::DatagramIo {
  public:
    using Sink = std::function<long(const kv::OutgoingBatch&)>;
    explicit BatchTap(Sink sink) : m_sink(std::move(sink)) {}
    long SendBatch(const sockaddr_in&, const kv::OutgoingBatch& batch) override {
        return m_sink(batch);
    }
    long SendTo(std::span<const uint8_t>, const std::string&, uint16_t) override { return -1; }
    int Receive(kv::DatagramBatch&) override { return -1; }
    long ReceiveOne(std::span<uint8_t>, std::string&, uint16_t&) override { return -1; }
    bool Waiting() override { return false; }
    int PathDatagramSize(const std::string&, uint16_t) override { return 0; }

  private:
    Sink m_sink;
};

class SenderThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_rx = kv::OpenUdp(0);
        ASSERT_TRUE(m_rx.IsOpen());
        m_s->link.Connect([this](int code, const std::string& text) {
            {
                std::lock_guard lock(m_notesMutex);
                m_notes.push_back({code, text});
            }
            m_notesChanged.notify_all();
        });
        for (int i = 0; i < 5000; ++i) m_strFile.push_back(static_cast<char>(i * 7 + i / 256));
        m_file.str(m_strFile.substr(0, 2500));
        kv::SendJob& job = m_s->job;
        job.pRanges = &m_s->ranges;
        job.pFile = &m_file;
        job.strPeerHost = "127.0.0.1";
        job.nPeerPort = kv::LocalPort(m_rx.Get());
        job.nSessionId = SESSION;
        job.nPacketSize = 1024;
        job.nRateMode = RATE_FULL;
    }

    void TearDown() override {
        if (m_thread.joinable()) Shutdown();
    }

    void StartThread() {
        m_thread = std::thread([s = m_s, this] { m_nExitCode = kv::SenderThreadProc(s); });
        ASSERT_TRUE(m_s->evWorkerReady.Wait(SAFETY_MS));
    }

    // What the dialog does when it leaves: wake every wait, then wait for the end.
    void Shutdown() {
        m_s->job.bStop = true;
        m_s->evQuit.Set();
        m_s->evResume.Set();
        m_s->evTcpPort.Set();
        m_s->evEnded.Wait();
        m_thread.join();
    }

    // MSG_PASS_START on the sending side.
    void StartPass() {
        m_s->job.bStop = false;
        m_s->evStartPass.Set();
    }

    // A pass of [0, 2500) at a crawl, so that it is still running once its first message is out.
    void StartCrawlingPass() {
        m_s->job.nRateMode = RATE_LIMIT;
        m_s->job.fLimitKps = CRAWL_KPS;
        m_s->ranges.AddRange(0, 2500);
        StartThread();
        StartPass();
    }

    // The main thread's way into the job while a pass may run.
    template <class F>
    void WithJob(F change) {
        m_s->job.AskStop();
        std::lock_guard lock(m_s->mtxJob);
        change(m_s->job);
    }

    std::vector<uint8_t> ReceiveDatagram() {
        std::vector<uint8_t> buf(8192);
        if (!Readable(m_rx.Get())) return {};
        long n = ::recv(m_rx.Get(), buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    bool DatagramWaiting() { return Readable(m_rx.Get(), 0); }

    // Runs the steps for us microseconds of virtual time on nowUs, letting the lock go between
    // two of them, as the simulation does.
    static void RunSteps(kv::SenderSteps& steps, uint64_t& nowUs, uint64_t us) {
        const uint64_t end = nowUs + us;
        for (int i = 0; i < 1'000'000; ++i) {
            const kv::SenderWake wake = steps.Step();
            steps.ReleaseLock();
            if (wake.nExit) break;
            if (wake.pEvent && wake.pEvent->IsSet()) continue;
            if (wake.nAtUs > end) break;
            nowUs = std::max(nowUs, wake.nAtUs);
        }
        nowUs = end;
    }

    // Checks one MSG_DATA against the file and returns its chunk.
    Chunk CheckMessage(const std::vector<uint8_t>& m, size_t packetSize) {
        EXPECT_EQ(m.size(), packetSize);
        if (m.size() != packetSize || packetSize < 17) return {};
        EXPECT_EQ(m[0], 29);
        EXPECT_EQ(Le(m, 1, 2), packetSize);
        EXPECT_EQ(Le(m, 3, 4), 0xFFFFFFFFu);
        EXPECT_EQ(Le(m, 7, 4), SESSION);
        Chunk c{Le(m, 11, 4), Le(m, 15, 2)};
        EXPECT_LE(c.nLength, packetSize - 17);
        if (c.nLength <= packetSize - 17 && c.nOffset + c.nLength <= m_strFile.size()) {
            EXPECT_EQ(0, std::memcmp(m.data() + 17, m_strFile.data() + c.nOffset, c.nLength))
                << "data of " << c;
        }
        return c;
    }

    Note WaitNote(size_t index) {
        std::unique_lock lock(m_notesMutex);
        bool arrived = m_notesChanged.wait_for(lock, std::chrono::milliseconds(SAFETY_MS),
                                               [&] { return m_notes.size() > index; });
        EXPECT_TRUE(arrived) << "no notification " << index;
        return arrived ? m_notes[index] : Note{-1, ""};
    }

    size_t NoteCount() {
        std::lock_guard lock(m_notesMutex);
        return m_notes.size();
    }

    // Waits until the thread has given up a set evStartPass.
    bool StartPassReset() {
        for (int i = 0; i < SAFETY_MS && m_s->evStartPass.IsSet(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        return !m_s->evStartPass.IsSet();
    }

    std::shared_ptr<kv::SenderShared> m_s = std::make_shared<kv::SenderShared>();
    std::string m_strFile;
    std::istringstream m_file;
    kv::Fd m_rx;
    std::thread m_thread;
    std::atomic<int> m_nExitCode{-1};
    std::mutex m_notesMutex;
    std::condition_variable m_notesChanged;
    std::vector<Note> m_notes;
};

struct PassCase {
    const char* szName;
    int nPacketSize;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::vector<Chunk> chunks;
};

class PassTable : public SenderThreadTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassTable, StreamsEveryChunkAsAFullPacketThenEndsThePass) {
    const PassCase& c = GetParam();
    m_s->job.nPacketSize = c.nPacketSize;
    for (auto [a, b] : c.ranges) m_s->ranges.AddRange(a, b);
    StartThread();
    StartPass();

    std::vector<Chunk> got;
    uint32_t bytes = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        got.push_back(CheckMessage(ReceiveDatagram(), c.nPacketSize));
        bytes += got.back().nLength;
    }
    EXPECT_EQ(got, c.chunks);
    Note done = WaitNote(0);
    EXPECT_EQ(done.nCode, NOTIFY_PASS_DONE);
    EXPECT_EQ(done.strText, "");
    EXPECT_FALSE(m_s->evStartPass.IsSet());
    EXPECT_FALSE(DatagramWaiting());
    std::lock_guard lock(m_s->mtxJob);
    EXPECT_TRUE(m_s->ranges.IsEmpty());
    EXPECT_EQ(m_s->job.nBytesSent, static_cast<int32_t>(bytes));
    EXPECT_EQ(m_s->job.nDatagrams, static_cast<int>(c.chunks.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Passes, PassTable,
    ::testing::Values(
        PassCase{"WholeFile", 1024, {{0, 2500}}, {{0, 1007}, {1007, 1007}, {2014, 486}}},
        PassCase{"SeveralRanges",
                 256,
                 {{100, 339}, {2499, 2500}, {0, 240}},
                 {{100, 239}, {2499, 1}, {0, 239}, {239, 1}}},
        PassCase{"LargestPacket", 4096, {{0, 2500}}, {{0, 2500}}},
        PassCase{"EmptyList", 1024, {}, {}}),
    [](const auto& info) { return info.param.szName; });

// The digest of what was sent follows the file's bytes only as far as the pass read them in file
// order from the first byte; a chunk out of that order leaves it where it stands.
struct DigestCase {
    const char* szName;
    int nPacketSize;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    size_t nHashed;
};

class DigestTable : public SenderThreadTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestTable, HashesTheChunksReadInFileOrder) {
    const DigestCase& c = GetParam();
    m_s->job.nPacketSize = c.nPacketSize;
    m_s->job.pDigest = std::make_unique<kv::CDigestStream>();
    for (auto [a, b] : c.ranges) m_s->ranges.AddRange(a, b);
    StartThread();
    StartPass();
    ASSERT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);

    kv::CDigestStream expected;
    expected.Update({reinterpret_cast<const uint8_t*>(m_strFile.data()), c.nHashed});
    std::lock_guard lock(m_s->mtxJob);
    EXPECT_EQ(m_s->job.pDigest->Bytes(), c.nHashed);
    EXPECT_EQ(m_s->job.pDigest->Value(), expected.Value());
}

INSTANTIATE_TEST_SUITE_P(Digests, DigestTable,
                         ::testing::Values(DigestCase{"WholeFile", 1024, {{0, 2500}}, 2500},
                                           DigestCase{"FromLaterOn", 1024, {{100, 2500}}, 0},
                                           DigestCase{"InOrderOnlyFromTheStart",
                                                      256,
                                                      {{100, 339}, {2499, 2500}, {0, 240}},
                                                      240}),
                         [](const auto& info) { return info.param.szName; });

// What the thread hands its send seam: every chunk once and in order, in batches of the
// datagrams due within one grain of the pacing. At full speed a batch is as long as it may be;
// under a limit no batch is released before the rate allows, nor handed over before its release.
struct BatchCase {
    const char* szName;
    int nRateMode;
    float fLimitKps;
    size_t nLargestMin;
    size_t nLargestMax;
};

class BatchTable : public SenderThreadTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchTable, BatchesCarryEveryChunkOnceAtTheirPace) {
    const BatchCase& c = GetParam();
    constexpr uint32_t count = 200;
    constexpr uint32_t chunk = 1024 - 17;
    m_strFile.clear();
    for (uint32_t i = 0; i < count * chunk; ++i) m_strFile.push_back(static_cast<char>(i * 13));
    m_file.str(m_strFile);
    m_s->job.nRateMode = c.nRateMode;
    m_s->job.fLimitKps = c.fLimitKps;
    m_s->ranges.AddRange(0, count * chunk);
    struct Seen {
        uint64_t nReleaseUs;
        uint64_t nHandedUs;
        std::vector<Chunk> chunks;
    };
    std::mutex seenMutex;
    std::vector<Seen> seen;
    m_s->dataIo = std::make_shared<BatchTap>([&](const kv::OutgoingBatch& batch) {
        Seen s{batch.nReleaseUs, kv::UsClock(), {}};
        const size_t n = batch.bytes.size() / batch.nSize;
        for (size_t i = 0; i < n; ++i) {
            const auto datagram = batch.bytes.subspan(i * batch.nSize, batch.nSize);
            s.chunks.push_back(CheckMessage({datagram.begin(), datagram.end()}, batch.nSize));
        }
        std::lock_guard lock(seenMutex);
        seen.push_back(std::move(s));
        return static_cast<long>(n);
    });
    StartThread();
    StartPass();
    ASSERT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);

    std::lock_guard lock(seenMutex);
    ASSERT_FALSE(seen.empty());
    const double intervalUs =
        c.nRateMode == RATE_LIMIT ? kv::LimitIntervalUs(c.fLimitKps, 1024) : 0;
    size_t largest = 0;
    uint32_t next = 0;  // the index of the next chunk
    for (const Seen& s : seen) {
        largest = std::max(largest, s.chunks.size());
        EXPECT_GE(static_cast<double>(s.nReleaseUs - seen[0].nReleaseUs) + 1, next * intervalUs)
            << "batch from chunk " << next << " released ahead of the rate";
        EXPECT_GE(s.nHandedUs + kv::CPacer::SLEEP_GRANULARITY_US, s.nReleaseUs);
        for (const Chunk& got : s.chunks) EXPECT_EQ(got, (Chunk{next++ * chunk, chunk}));
    }
    EXPECT_EQ(next, count);
    EXPECT_GE(largest, c.nLargestMin);
    EXPECT_LE(largest, c.nLargestMax);
    EXPECT_EQ(m_s->job.nBytesSent, static_cast<int64_t>(count * chunk));
    EXPECT_EQ(m_s->job.nDatagrams, static_cast<int>(count));
    EXPECT_FALSE(DatagramWaiting()) << "nothing went past the seam";
}

// 2000 K/s is a 1024-byte message every 0.5 ms: a grain of 1 ms holds two or three.
INSTANTIATE_TEST_SUITE_P(Rates, BatchTable,
                         ::testing::Values(BatchCase{"Full", RATE_FULL, 0.0f, 64, 64},
                                           BatchCase{"Limit", RATE_LIMIT, 2000.0f, 2, 3}),
                         [](const auto& info) { return info.param.szName; });

TEST_F(SenderThreadTest, DatagramsComeFromTheAnnouncedDataPort) {
    m_s->ranges.AddRange(0, 10);
    StartThread();
    StartPass();
    ASSERT_TRUE(Readable(m_rx.Get()));
    sockaddr_in from{};
    socklen_t len = sizeof from;
    uint8_t buf[4096];
    ASSERT_EQ(::recvfrom(m_rx.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len),
              1024);
    EXPECT_EQ(ntohs(from.sin_port), m_s->job.nLocalDataPort.load());
}

TEST_F(SenderThreadTest, RangeBeyondTheFileEndsThePassWithAReadFailure) {
    m_s->ranges.AddRange(0, 10);
    m_s->ranges.AddRange(3000, 3100);
    m_s->ranges.AddRange(10, 20);
    StartThread();
    StartPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 10}));
    Note n = WaitNote(0);
    EXPECT_EQ(n.nCode, NOTIFY_ERROR);
    EXPECT_EQ(n.strText.rfind("Error in worker: sendfile read failure: ", 0), 0u) << n.strText;
    EXPECT_NE(n.strText.find(" (off: 3000, size: 100)!"), std::string::npos) << n.strText;
    EXPECT_TRUE(StartPassReset());
    std::lock_guard lock(m_s->mtxJob);
    EXPECT_TRUE(m_s->job.bStop);
    // The failed chunk has been taken; what follows it is left.
    ASSERT_NE(m_s->ranges.GetHead(), nullptr);
    EXPECT_EQ(m_s->ranges.GetHead()->nStart, 10u);
    EXPECT_EQ(m_s->job.nDatagrams, 1);
    EXPECT_FALSE(DatagramWaiting());
    EXPECT_EQ(NoteCount(), 1u);
}

TEST_F(SenderThreadTest, QuitWinsOverASetStartPass) {
    m_s->ranges.AddRange(0, 2500);
    m_s->evStartPass.Set();
    m_s->evQuit.Set();
    StartThread();
    m_s->evEnded.Wait();
    m_thread.join();
    EXPECT_EQ(m_nExitCode, 0);
    EXPECT_FALSE(DatagramWaiting());
    EXPECT_EQ(m_s->ranges.GetHead()->nStart, 0u);
    EXPECT_EQ(NoteCount(), 0u);
}

// A stop reaches a thread in a pause far longer than the test: the lock comes free after the
// message in flight, and the options change resumes the pass with what is left.
TEST_F(SenderThreadTest, StopDuringAPauseFreesTheLockAndResumeGoesOn) {
    StartCrawlingPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 1007}));

    m_s->evResume.Reset();
    WithJob([&](kv::SendJob& job) {
        EXPECT_EQ(job.nDatagrams, 1);
        EXPECT_EQ(job.pRanges->GetHead()->nStart, 1007u);
        EXPECT_FALSE(DatagramWaiting());
        job.nRateMode = RATE_FULL;
        job.bStop = false;
    });
    m_s->evResume.Set();

    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{1007, 1007}));
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{2014, 486}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
    EXPECT_EQ(m_s->job.nBytesSent, 2500);
}

// Steps that let the lock go between them see a stop that the main thread set and cleared again
// meanwhile, as the thread that holds the lock does: the options changed mid-pass hold for what
// is left of it, the pause of the old pace included.
TEST_F(SenderThreadTest, SteppedPassSeesAStopTakenBackBetweenTwoSteps) {
    uint64_t nowUs = 1'000'000;
    m_s->usClock = [&nowUs] { return nowUs; };
    m_s->job.nRateMode = RATE_LIMIT;
    m_s->job.fLimitKps = CRAWL_KPS;
    m_s->ranges.AddRange(0, 2500);
    kv::SenderSteps steps(*m_s);
    ASSERT_TRUE(steps.Open());
    StartPass();
    RunSteps(steps, nowUs, 1000);
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 1007}));

    m_s->evResume.Reset();
    WithJob([](kv::SendJob& job) {
        job.nPacketSize = 512;
        job.nRateMode = RATE_FULL;
        job.bStop = false;
    });
    m_s->evResume.Set();
    RunSteps(steps, nowUs, 1'000'000);
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 512), (Chunk{1007, 495}));
    std::vector<Chunk> rest;
    while (DatagramWaiting()) rest.push_back(CheckMessage(ReceiveDatagram(), 512));
    EXPECT_EQ(rest, (std::vector<Chunk>{{1502, 495}, {1997, 495}, {2492, 8}}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
    EXPECT_EQ(m_s->job.nBytesSent, 2500);
    m_s->evQuit.Set();
    EXPECT_EQ(steps.Step().nExit, 0);
}

// Entering the idle state mid-pass clears the job under the lock and leaves evStartPass set.
TEST_F(SenderThreadTest, ClearedJobEndsThePassWithoutSendingOrSpinning) {
    StartCrawlingPass();
    ReceiveDatagram();
    WithJob([&](kv::SendJob& job) {
        // evResume stays set here, so the thread may have sent more before the lock came free.
        while (DatagramWaiting()) ReceiveDatagram();
        job.pRanges->RemoveAll();
        job.pRanges = nullptr;
        job.pFile = nullptr;
    });
    EXPECT_TRUE(StartPassReset());
    EXPECT_FALSE(DatagramWaiting());
    EXPECT_EQ(NoteCount(), 0u);

    // The next transfer starts normally.
    WithJob([&](kv::SendJob& job) {
        job.pRanges = &m_s->ranges;
        job.pFile = &m_file;
        job.nRateMode = RATE_FULL;
        job.pRanges->AddRange(100, 200);
    });
    StartPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{100, 100}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
}

TEST_F(SenderThreadTest, ClearedJobAtPassStartIsDropped) {
    m_s->job.pRanges = nullptr;
    m_s->job.pFile = nullptr;
    StartThread();
    StartPass();
    EXPECT_TRUE(StartPassReset());
    EXPECT_FALSE(DatagramWaiting());
    EXPECT_EQ(NoteCount(), 0u);
}

// A chunk request during a pass leaves bStop set: one message per cycle, then an empty list
// waits for the pass start instead of ending the pass.
TEST_F(SenderThreadTest, ChunkRequestDuringAPassWaitsForThePassStart) {
    m_s->job.nRateMode = RATE_LIMIT;
    m_s->job.fLimitKps = CRAWL_KPS;
    m_s->ranges.AddRange(0, 10);
    m_s->ranges.AddRange(20, 30);
    StartThread();
    StartPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 10}));
    WithJob([&](kv::SendJob& job) {
        job.pRanges->AddRange(40, 50);
        job.nRateMode = RATE_FULL;
    });
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{20, 10}));
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{40, 10}));
    EXPECT_EQ(NoteCount(), 0u);
    EXPECT_TRUE(m_s->evStartPass.IsSet());
    StartPass();
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
    EXPECT_FALSE(DatagramWaiting());
}

// After a chunk request during a pass bStop stays set until the pass start, and the thread goes
// on in cycles of one message. Each of those messages still gets its pause; only an options
// change cuts the pause short.
TEST_F(SenderThreadTest, CyclesAfterAChunkRequestStillPauseAfterEachMessage) {
    StartCrawlingPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 1007}));
    WithJob([](kv::SendJob& job) { job.pRanges->AddRange(100, 200); });
    EXPECT_FALSE(Readable(m_rx.Get(), 500)) << "a message went out without its pause";
    StartPass();
    EXPECT_FALSE(Readable(m_rx.Get(), 200)) << "the pass start cut the pause short";

    m_s->evResume.Reset();
    WithJob([](kv::SendJob& job) {
        job.nRateMode = RATE_FULL;
        job.bStop = false;
    });
    m_s->evResume.Set();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{1007, 1007}));
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{2014, 486}));
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{100, 100}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
    EXPECT_EQ(NoteCount(), 1u);
}

TEST_F(SenderThreadTest, ShutdownEndsAThreadInALongPause) {
    StartCrawlingPass();
    ReceiveDatagram();
    Shutdown();
    EXPECT_EQ(m_nExitCode, 0);
    EXPECT_EQ(m_s->nTcpFd, -1);
}

TEST_F(SenderThreadTest, ShutdownEndsAThreadPausedAfterAStop) {
    m_s->ranges.AddRange(0, 2500);
    m_s->evResume.Reset();
    m_s->job.bStop = true;
    m_s->evStartPass.Set();
    StartThread();
    Shutdown();
    EXPECT_EQ(m_nExitCode, 0);
}

// The fast lane --------------------------------------------------------------------------

struct Trailer {
    uint32_t nNo;
    uint32_t nStampUs;
};

Trailer TrailerOf(const std::vector<uint8_t>& m) {
    if (m.size() < 25) return {};
    return {Le(m, m.size() - 8, 4), Le(m, m.size() - 4, 4)};
}

// A list's ranges as chunks (start, length), in list order.
std::vector<Chunk> RangesOfList(const kv::CRangeList& list) {
    std::vector<Chunk> chunks;
    for (const kv::RangeNode* n = list.GetHead(); n; n = n->pNext)
        chunks.push_back(
            {static_cast<uint32_t>(n->nStart), static_cast<uint32_t>(n->nEnd - n->nStart)});
    return chunks;
}

class FastLaneThreadTest : public SenderThreadTest {
  protected:
    void SetUp() override {
        SenderThreadTest::SetUp();
        m_s->job.bFastLane = true;
        m_s->job.nReportsDueUs = UINT64_MAX;  // a receiver whose reports keep coming
    }

    // A pass in RATE_AUTO that stops after its first message until the test makes room: the
    // receiver has reported one byte, and the cap is below one chunk.
    void StartCappedPass() {
        m_s->job.nRateMode = RATE_AUTO;
        m_s->job.fPacingRateBps = 1e9;
        m_s->job.nInflightCap = 1;
        m_s->job.nDeliveredBytes = 1;
        m_s->ranges.AddRange(0, 2500);
        StartThread();
        StartPass();
    }
};

// Every message carries its number, counting from 0 across the passes of a session, and the
// low bits of the microsecond clock; the chunk leaves the trailer room; every chunk byte counts
// as sent on the wire.
TEST_F(FastLaneThreadTest, EveryMessageCarriesTheNumberedStampedTrailer) {
    m_s->ranges.AddRange(0, 2500);
    StartThread();
    const auto before = static_cast<uint32_t>(kv::UsClock());
    StartPass();
    std::vector<Chunk> chunks;
    for (uint32_t no = 0; no < 3; ++no) {
        const std::vector<uint8_t> m = ReceiveDatagram();
        chunks.push_back(CheckMessage(m, 1024));
        const Trailer t = TrailerOf(m);
        EXPECT_EQ(t.nNo, no);
        EXPECT_LE(t.nStampUs - before, static_cast<uint32_t>(SAFETY_MS) * 1000);
    }
    EXPECT_EQ(chunks, (std::vector<Chunk>{{0, 999}, {999, 999}, {1998, 502}}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
    EXPECT_EQ(m_s->job.nWireBytesSent, 2500u);

    WithJob([](kv::SendJob& job) { job.pRanges->AddRange(7, 9); });
    StartPass();
    const std::vector<uint8_t> next = ReceiveDatagram();
    EXPECT_EQ(CheckMessage(next, 1024), (Chunk{7, 2}));
    EXPECT_EQ(TrailerOf(next).nNo, 3u);
    EXPECT_EQ(WaitNote(1).nCode, NOTIFY_PASS_DONE);

    // A new session counts from 0 again.
    WithJob([](kv::SendJob& job) {
        job.nSessionId = SESSION + 1;
        job.pRanges->AddRange(7, 9);
    });
    StartPass();
    const std::vector<uint8_t> first = ReceiveDatagram();
    EXPECT_EQ(Le(first, 7, 4), SESSION + 1);
    EXPECT_EQ(TrailerOf(first).nNo, 0u);
    EXPECT_EQ(WaitNote(2).nCode, NOTIFY_PASS_DONE);
    EXPECT_EQ(m_s->job.nWireBytesSent, 2504u);
}

// The pause after a message is there to space it from the next: in the fast lane the last
// message of a pass is followed at once by the pass's end, however slow the pace.
TEST_F(FastLaneThreadTest, APassEndsWithoutThePauseAfterItsLastMessage) {
    m_s->job.nRateMode = RATE_LIMIT;
    m_s->job.fLimitKps = CRAWL_KPS;
    m_s->ranges.AddRange(0, 500);
    StartThread();
    StartPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 500}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
}

// The thread reads the time only from the clock it is given, the dialog's: its stamps, and the
// reports' due time the dialog sets on the same clock.
TEST_F(FastLaneThreadTest, StampsAndTheReportsDueTimeAreOnTheGivenClock) {
    constexpr uint64_t NOW_US = 0x1234'5678'9ABCull;
    m_s->usClock = [] { return NOW_US; };
    m_s->job.nReportsDueUs = NOW_US + 1;
    m_s->ranges.AddRange(0, 10);
    StartThread();
    StartPass();
    EXPECT_EQ(TrailerOf(ReceiveDatagram()).nStampUs, static_cast<uint32_t>(NOW_US));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);

    WithJob([](kv::SendJob& job) {
        job.nReportsDueUs = NOW_US - 1;
        job.pRanges->AddRange(0, 10);
    });
    StartPass();
    EXPECT_FALSE(Readable(m_rx.Get(), 200)) << "sent with the reports overdue on the given clock";
}

TEST_F(FastLaneThreadTest, BaseMessagesCarryNoTrailer) {
    m_s->job.bFastLane = false;
    m_s->ranges.AddRange(0, 2500);
    StartThread();
    StartPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 1007}));
    EXPECT_EQ(m_s->job.nWireBytesSent, 0u);
}

// Beyond the inflight cap the thread waits for the receiver's reports, and a report that makes
// room lets the pass go on.
TEST_F(FastLaneThreadTest, InflightCapHoldsThePassUntilReportsMakeRoom) {
    StartCappedPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 999}));
    EXPECT_FALSE(Readable(m_rx.Get(), 100)) << "sent beyond the inflight cap";
    m_s->job.nInflightCap = 1000;
    m_s->job.nDeliveredBytes = 999;
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{999, 999}));
    m_s->job.nDeliveredBytes = 1998;
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{1998, 502}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
}

// Before the receiver has reported anything taken, only the pace bounds what is in flight: a
// peer whose reports carry nothing yet must not stall the pass.
TEST_F(FastLaneThreadTest, NoCapBeforeTheFirstDeliveryReport) {
    m_s->job.nDeliveredBytes = 0;
    m_s->job.nRateMode = RATE_AUTO;
    m_s->job.fPacingRateBps = 1e9;
    m_s->job.nInflightCap = 1;
    m_s->ranges.AddRange(0, 2500);
    StartThread();
    StartPass();
    for (int i = 0; i < 3; ++i) CheckMessage(ReceiveDatagram(), 1024);
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
}

// With no report for a long while (the last datagrams in flight were all lost, and nothing
// later tells the receiver so), one message goes anyway instead of the pass stalling for ever.
TEST_F(FastLaneThreadTest, SilenceBeyondTheCapLetsAProbeOut) {
    StartCappedPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 999}));
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{999, 999}));
    EXPECT_EQ(NoteCount(), 0u);
}

// A receiver whose reports are overdue may be gone: over UDP no data leaves, not even the probe
// beyond the cap, until a report comes, and the pass then goes on where it stood; a stop still
// gets the job at once, with nothing lost. The steps run here, in virtual time.
TEST_F(FastLaneThreadTest, NoDataLeavesWhileTheReceiversReportsAreOverdue) {
    uint64_t nowUs = 1'000'000;
    m_s->usClock = [&nowUs] { return nowUs; };
    m_s->job.nRateMode = RATE_AUTO;
    m_s->job.fPacingRateBps = 1e9;
    m_s->job.nInflightCap = 1;
    m_s->job.nDeliveredBytes = 1;
    m_s->ranges.AddRange(0, 2500);
    kv::SenderSteps steps(*m_s);
    ASSERT_TRUE(steps.Open());
    const auto runFor = [&](uint64_t us) { RunSteps(steps, nowUs, us); };
    StartPass();
    runFor(1000);
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 999}));
    m_s->job.nReportsDueUs = 0;
    runFor(10'000'000);
    EXPECT_FALSE(DatagramWaiting()) << "sent with the reports overdue";
    m_s->job.nReportsDueUs = UINT64_MAX;
    runFor(1000);
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{999, 999}));

    m_s->job.nReportsDueUs = 0;
    runFor(1000);
    m_s->evResume.Reset();
    WithJob([&](kv::SendJob& job) {
        EXPECT_EQ(RangesOfList(*job.pRanges), (std::vector<Chunk>{{1998, 502}}));
        job.nReportsDueUs = UINT64_MAX;
        job.nInflightCap = 0;
        job.bStop = false;
    });
    m_s->evResume.Set();
    runFor(1'000'000);
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{1998, 502}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
    m_s->evQuit.Set();
    EXPECT_EQ(steps.Step().nExit, 0);
}

// A chunk request in the fast lane joins the pass being streamed: the thread keeps the job's
// lock, nothing stops, and the requested ranges go before the rest of the list.
TEST_F(FastLaneThreadTest, RepairsJoinThePassBeingStreamed) {
    StartCappedPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 999}));
    {
        std::lock_guard lock(m_s->mtxRepairs);
        m_s->repairs.AddRange(100, 200);
        m_s->repairs.AddRange(2400, 2450);
        m_s->bRepairsQueued = true;
    }
    EXPECT_FALSE(m_s->mtxJob.try_lock()) << "the pass should still hold the job";
    m_s->job.nInflightCap = 0;  // no cap from here on
    std::vector<Chunk> rest;
    for (int i = 0; i < 4; ++i) rest.push_back(CheckMessage(ReceiveDatagram(), 1024));
    EXPECT_EQ(rest, (std::vector<Chunk>{{100, 100}, {2400, 50}, {999, 999}, {1998, 502}}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
    EXPECT_FALSE(m_s->job.bStop);
    EXPECT_EQ(NoteCount(), 1u);
    EXPECT_FALSE(m_s->bRepairsQueued);
}

// Repairs taken but not yet streamed when a stop ends the cycle go back to the list, so none is
// lost.
TEST_F(FastLaneThreadTest, RepairsLeftAtAStopReturnToTheList) {
    {
        std::lock_guard lock(m_s->mtxRepairs);
        m_s->repairs.AddRange(0, 2000);
        m_s->bRepairsQueued = true;
    }
    StartCappedPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 999}));
    m_s->evResume.Reset();
    WithJob([&](kv::SendJob& job) {
        EXPECT_EQ(RangesOfList(*job.pRanges), (std::vector<Chunk>{{0, 2500}, {999, 1001}}));
        EXPECT_EQ(job.nBytesSent, 999);
        job.nInflightCap = 0;
        job.bStop = false;
    });
    m_s->evResume.Set();
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
    EXPECT_EQ(m_s->job.nBytesSent, 4500);
}

// Big datagrams: the path to the test socket is loopback, whose datagrams are as large as UDP
// allows; every message is sized to it, and only in the fast lane over UDP.
TEST_F(FastLaneThreadTest, DatagramsAreSizedToThePath) {
    const int path = kv::PathDatagramSize("127.0.0.1", static_cast<uint16_t>(m_s->job.nPeerPort));
    ASSERT_EQ(path, kv::MAX_UDP_PAYLOAD);
    m_strFile.resize(150000);
    for (size_t i = 0; i < m_strFile.size(); ++i)
        m_strFile[i] = static_cast<char>(i * 13 + i / 251);
    m_file.str(m_strFile);
    m_s->job.nPathPacketSize = path;
    m_s->ranges.AddRange(0, 150000);
    StartThread();
    StartPass();
    const size_t chunk = static_cast<size_t>(path) - 25;
    std::vector<Chunk> chunks;
    std::vector<uint8_t> buf(70000);
    for (uint32_t no = 0; no < 3; ++no) {
        ASSERT_TRUE(Readable(m_rx.Get()));
        const long n = ::recv(m_rx.Get(), buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0);
        std::vector<uint8_t> m(buf.begin(), buf.begin() + n);
        chunks.push_back(CheckMessage(m, static_cast<size_t>(path)));
        EXPECT_EQ(TrailerOf(m).nNo, no);
    }
    EXPECT_EQ(chunks,
              (std::vector<Chunk>{
                  {0, static_cast<uint32_t>(chunk)},
                  {static_cast<uint32_t>(chunk), static_cast<uint32_t>(chunk)},
                  {static_cast<uint32_t>(2 * chunk), static_cast<uint32_t>(150000 - 2 * chunk)}}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);

    // The size the path carries counts only in the fast lane.
    WithJob([](kv::SendJob& job) {
        job.bFastLane = false;
        job.pRanges->AddRange(0, 10);
    });
    StartPass();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 10}));
}

struct SocketLimitCase {
    const char* szName;
    int nTransport;
    int nFreeFds;  // descriptors the thread may still open
    const char* szText;
};

class SocketLimitTable : public ::testing::TestWithParam<SocketLimitCase> {};

// Out of descriptors, in a child process so the limit stays there: the thread reports the
// fatal error and ends with code 1 without touching the job.
TEST_P(SocketLimitTable, RunningOutOfSocketsIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check memory";
#endif
    const SocketLimitCase& c = GetParam();
    auto run = [&] {
        auto s = std::make_shared<kv::SenderShared>();
        std::vector<Note> notes;
        s->link.Connect([&](int code, const std::string& text) { notes.push_back({code, text}); });
        std::istringstream file(std::string(100, 'x'));
        s->job.pRanges = &s->ranges;
        s->job.pFile = &file;
        s->job.strPeerHost = "127.0.0.1";
        s->job.nPeerPort = 9;
        s->job.nPeerTcpPort = 9;
        s->job.nTransport = c.nTransport;
        s->ranges.AddRange(0, 100);
        s->evTcpPort.Set();
        s->evStartPass.Set();
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        const rlimit limit{static_cast<rlim_t>(lowestFree + c.nFreeFds),
                           static_cast<rlim_t>(lowestFree + c.nFreeFds)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        const int code = kv::SenderThreadProc(s);
        const bool ok = code == 1 && notes.size() == 1 && notes[0].nCode == NOTIFY_FATAL &&
                        notes[0].strText == std::string("Error in worker: ") + c.szText &&
                        s->evEnded.IsSet() && s->ranges.GetHead()->nStart == 0;
        std::_Exit(ok ? 0 : 1);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketLimitTable,
                         ::testing::Values(SocketLimitCase{"Data", TRANSPORT_UDP, 0,
                                                           "Could not create data socket!"},
                                           SocketLimitCase{"Tcp", TRANSPORT_TCP, 1,
                                                           "Could not create tcp data socket!"}),
                         [](const auto& info) { return info.param.szName; });

struct ErrorCase {
    bool bFatal;
    int nCode;
};

class ReportTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReportTable, FormatsIntoTheFixedBufferAndPostsTheKind) {
    kv::SenderShared s;
    std::vector<Note> notes;
    s.link.Connect([&](int code, const std::string& text) { notes.push_back({code, text}); });
    kv::ReportWorkerError(s, "Send failed: 32", GetParam().bFatal);
    kv::ReportWorkerError(s, std::string(400, 'x').c_str(), GetParam().bFatal);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].nCode, GetParam().nCode);
    EXPECT_EQ(notes[0].strText, "Error in worker: Send failed: 32");
    EXPECT_EQ(notes[1].strText, "Error in worker: " + std::string(255 - 17, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReportTable,
                         ::testing::Values(ErrorCase{true, NOTIFY_FATAL},
                                           ErrorCase{false, NOTIFY_ERROR}));

// TCP ---------------------------------------------------------------------------------------

class SenderThreadTcpTest : public SenderThreadTest {
  protected:
    void SetUp() override {
        SenderThreadTest::SetUp();
        m_listen = kv::OpenTcpListenSocket();
        ASSERT_TRUE(m_listen.IsOpen());
        ASSERT_TRUE(kv::Listen(m_listen.Get(), 4));
        m_s->job.nTransport = TRANSPORT_TCP;
        m_s->job.nPeerTcpPort = kv::LocalPort(m_listen.Get());
    }

    kv::Fd Accept() {
        if (!Readable(m_listen.Get())) return kv::Fd();
        return kv::AcceptConnection(m_listen.Get());
    }

    // Reads the connection to its end.
    std::vector<uint8_t> ReadAll(const kv::Fd& conn) {
        std::vector<uint8_t> all;
        uint8_t buf[4096];
        while (Readable(conn.Get())) {
            long n = ::recv(conn.Get(), buf, sizeof buf, 0);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            all.insert(all.end(), buf, buf + n);
        }
        return all;
    }

    std::vector<Chunk> Split(const std::vector<uint8_t>& stream, size_t packetSize) {
        std::vector<Chunk> chunks;
        EXPECT_EQ(stream.size() % packetSize, 0u);
        for (size_t at = 0; at + packetSize <= stream.size(); at += packetSize) {
            std::vector<uint8_t> m(stream.begin() + static_cast<long>(at),
                                   stream.begin() + static_cast<long>(at + packetSize));
            chunks.push_back(CheckMessage(m, packetSize));
        }
        return chunks;
    }

    kv::Fd m_listen;
};

TEST_F(SenderThreadTcpTest, EachPassHasItsOwnConnection) {
    m_s->evTcpPort.Set();
    m_s->ranges.AddRange(0, 2500);
    StartThread();
    StartPass();
    kv::Fd first = Accept();
    ASSERT_TRUE(first.IsOpen());
    EXPECT_EQ(Split(ReadAll(first), 1024),
              (std::vector<Chunk>{{0, 1007}, {1007, 1007}, {2014, 486}}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);

    WithJob([](kv::SendJob& job) { job.pRanges->AddRange(5, 6); });
    StartPass();
    kv::Fd second = Accept();
    ASSERT_TRUE(second.IsOpen());
    EXPECT_EQ(Split(ReadAll(second), 1024), (std::vector<Chunk>{{5, 1}}));
    EXPECT_EQ(WaitNote(1).nCode, NOTIFY_PASS_DONE);
    EXPECT_FALSE(DatagramWaiting());
}

// In the fast lane over TCP auto is neither paced at the rate control's rate nor capped (here
// both would hold each message back): the connection paces itself and loses nothing. The
// messages carry the trailer all the same.
TEST_F(SenderThreadTcpTest, FastLaneAutoRunsAsFastAsTheConnectionTakes) {
    m_s->job.bFastLane = true;
    m_s->job.nRateMode = RATE_AUTO;
    m_s->job.fPacingRateBps = 1.0;
    m_s->job.nInflightCap = 1;
    m_s->job.nDeliveredBytes = 1;
    m_s->evTcpPort.Set();
    m_s->ranges.AddRange(0, 2500);
    StartThread();
    StartPass();
    kv::Fd conn = Accept();
    ASSERT_TRUE(conn.IsOpen());
    const std::vector<uint8_t> stream = ReadAll(conn);
    EXPECT_EQ(Split(stream, 1024), (std::vector<Chunk>{{0, 999}, {999, 999}, {1998, 502}}));
    for (uint32_t no = 0; no < 3 && stream.size() == 3 * 1024; ++no) {
        EXPECT_EQ(Le(stream, no * 1024 + 1016, 4), no);
    }
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
}

// Big datagrams agreed, over TCP every message is as long as wLength can say; without the
// agreement, or outside the fast lane, the configured size holds.
TEST_F(SenderThreadTcpTest, BigDatagramsMakeStreamMessagesAsLongAsTheyGo) {
    m_strFile.resize(150000);
    for (size_t i = 0; i < m_strFile.size(); ++i)
        m_strFile[i] = static_cast<char>(i * 13 + i / 251);
    m_file.str(m_strFile);
    m_s->job.bFastLane = true;
    m_s->job.bBigDatagrams = true;
    m_s->evTcpPort.Set();
    m_s->ranges.AddRange(0, 150000);
    StartThread();
    StartPass();
    kv::Fd conn = Accept();
    ASSERT_TRUE(conn.IsOpen());
    const uint32_t chunk = 65535 - 25;
    EXPECT_EQ(Split(ReadAll(conn), 65535),
              (std::vector<Chunk>{{0, chunk}, {chunk, chunk}, {2 * chunk, 150000 - 2 * chunk}}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);

    for (bool fast : {true, false}) {
        WithJob([&](kv::SendJob& job) {
            job.bFastLane = fast;
            job.bBigDatagrams = !fast;
            job.pRanges->AddRange(0, 1500);
        });
        StartPass();
        kv::Fd next = Accept();
        ASSERT_TRUE(next.IsOpen());
        const uint32_t small = fast ? 999 : 1007;
        EXPECT_EQ(Split(ReadAll(next), 1024),
                  (std::vector<Chunk>{{0, small}, {small, 1500 - small}}))
            << (fast ? "fast lane" : "base");
        EXPECT_EQ(WaitNote(fast ? 1 : 2).nCode, NOTIFY_PASS_DONE);
    }
}

TEST_F(SenderThreadTcpTest, WaitingForThePortLeavesTheLockFree) {
    m_s->ranges.AddRange(0, 100);
    StartThread();
    StartPass();
    std::this_thread::sleep_for(200ms);  // let it reach the wait; the test holds without it
    // A chunk request and the pass start, as the receiver sends them before its port.
    m_s->job.bStop = true;
    bool locked = false;
    for (int i = 0; i < SAFETY_MS && !(locked = m_s->mtxJob.try_lock()); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(locked);
    m_s->ranges.AddRange(200, 300);
    m_s->mtxJob.unlock();
    StartPass();
    EXPECT_FALSE(Readable(m_listen.Get(), 0));

    m_s->evTcpPort.Set();
    kv::Fd conn = Accept();
    ASSERT_TRUE(conn.IsOpen());
    EXPECT_EQ(Split(ReadAll(conn), 1024), (std::vector<Chunk>{{0, 100}, {200, 100}}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
}

TEST_F(SenderThreadTcpTest, JobClearedWhileWaitingForThePortEndsThePass) {
    m_s->ranges.AddRange(0, 100);
    StartThread();
    StartPass();
    WithJob([](kv::SendJob& job) {
        job.pRanges->RemoveAll();
        job.pRanges = nullptr;
        job.pFile = nullptr;
    });
    EXPECT_TRUE(StartPassReset());
    m_s->evTcpPort.Set();
    EXPECT_FALSE(Readable(m_listen.Get(), 0));
    EXPECT_EQ(NoteCount(), 0u);
}

TEST_F(SenderThreadTcpTest, SwitchToUdpWhileWaitingForThePortSendsDatagrams) {
    m_s->ranges.AddRange(0, 100);
    StartThread();
    StartPass();
    m_s->evResume.Reset();
    WithJob([](kv::SendJob& job) {
        job.nTransport = TRANSPORT_UDP;
        job.bStop = false;
    });
    m_s->evResume.Set();
    EXPECT_EQ(CheckMessage(ReceiveDatagram(), 1024), (Chunk{0, 100}));
    EXPECT_EQ(WaitNote(0).nCode, NOTIFY_PASS_DONE);
    EXPECT_FALSE(Readable(m_listen.Get(), 0));
}

TEST_F(SenderThreadTcpTest, RefusedConnectIsOneTransferErrorAndLeavesTheList) {
    // A bound socket that does not listen refuses every connection.
    kv::Fd closed = kv::OpenTcpListenSocket();
    ASSERT_TRUE(closed.IsOpen());
    m_s->job.nPeerTcpPort = kv::LocalPort(closed.Get());
    m_s->evTcpPort.Set();
    m_s->ranges.AddRange(0, 2500);
    StartThread();
    StartPass();
    Note n = WaitNote(0);
    EXPECT_EQ(n.nCode, NOTIFY_ERROR);
    EXPECT_EQ(n.strText, "Error in worker: Could not connect to remote tcp data socket: " +
                             std::to_string(ECONNREFUSED) + "!");
    EXPECT_TRUE(StartPassReset());
    {
        std::lock_guard lock(m_s->mtxJob);
        ASSERT_NE(m_s->ranges.GetHead(), nullptr);
        EXPECT_EQ(m_s->ranges.GetHead()->nStart, 0u);
        EXPECT_EQ(m_s->ranges.GetHead()->nEnd, 2500u);
        EXPECT_EQ(m_s->job.nDatagrams, 0);
        EXPECT_FALSE(m_s->job.bStop);
    }

    // The thread is idle, not retrying: the next notice is the end of the next pass.
    m_s->job.nPeerTcpPort = kv::LocalPort(m_listen.Get());
    StartPass();
    kv::Fd conn = Accept();
    ASSERT_TRUE(conn.IsOpen());
    EXPECT_EQ(Split(ReadAll(conn), 1024).size(), 3u);
    EXPECT_EQ(WaitNote(1).nCode, NOTIFY_PASS_DONE);
    EXPECT_EQ(NoteCount(), 2u);
}

// A receiver that stops reading: the thread waits with the pass, however long, and still lets a
// stop or shutdown in.
// Plain, and sealed, where the records go from a thread of their own.
class StalledTcpTest : public SenderThreadTcpTest, public ::testing::WithParamInterface<bool> {
  protected:
    static constexpr size_t kPacket = 4096;
    static constexpr size_t kFileSize = 16 << 20;  // far more than the socket buffers hold

    void SetUp() override {
        SenderThreadTcpTest::SetUp();
        if (GetParam()) m_keys = TestKeys(1);
        if (m_keys) m_s->job.pSealed = std::make_shared<kv::SealedLink>(*m_keys, true);
        // A small window, taken over by the accepted connection, that stays shut while unread.
        ASSERT_TRUE(kv::SetReceiveBuffer(m_listen.Get(), 16384));
        m_strFile.resize(kFileSize);
        for (size_t i = 0; i < kFileSize; ++i) m_strFile[i] = static_cast<char>(i * 7 + i / 4093);
        m_file.str(m_strFile);
        m_s->job.nPacketSize = kPacket;
        m_s->evTcpPort.Set();
        m_s->ranges.AddRange(0, kFileSize);
        StartThread();
        StartPass();
        m_first = Accept();
        ASSERT_TRUE(m_first.IsOpen());
        // Stalled once the count stops growing while nobody reads.
        int32_t before = -1;
        while (before != m_s->job.nBytesSent) {
            before = m_s->job.nBytesSent;
            std::this_thread::sleep_for(300ms);
        }
        ASSERT_LT(m_s->job.nBytesSent, static_cast<int32_t>(kFileSize));
    }

    // The chunks of the whole messages of a connection read to its end.
    std::vector<Chunk> WholeMessages(const kv::Fd& conn) {
        std::vector<uint8_t> stream = ReadAll(conn);
        if (m_keys) stream = Opened(stream);
        stream.resize(stream.size() - stream.size() % kPacket);
        return Split(stream, kPacket);
    }

    // The messages of a sealed stream's whole records, end to end.
    std::vector<uint8_t> Opened(const std::vector<uint8_t>& stream) const {
        const kv::SealedLink link(*m_keys, false);
        const size_t record = kPacket + kv::seal::RECORD_OVERHEAD;
        std::vector<uint8_t> plain;
        std::vector<uint8_t> out(kPacket);
        for (size_t at = 0; at + record <= stream.size(); at += record) {
            const auto opened = link.OpenAhead({stream.data() + at, record}, out, true);
            EXPECT_TRUE(opened) << "record at " << at;
            if (!opened) break;
            plain.insert(plain.end(), opened->inner.begin(), opened->inner.end());
        }
        return plain;
    }

    // Whether the chunks cover the file exactly once.
    static bool CoverTheFile(std::vector<Chunk> chunks) {
        std::sort(chunks.begin(), chunks.end(),
                  [](const Chunk& a, const Chunk& b) { return a.nOffset < b.nOffset; });
        uint32_t at = 0;
        for (const Chunk& c : chunks) {
            if (c.nOffset != at) return false;
            at += c.nLength;
        }
        return at == kFileSize;
    }

    kv::Fd m_first;
    std::optional<kv::seal::SessionKeys> m_keys;  // of a sealed stream
};

TEST_P(StalledTcpTest, SendWaitsForAReceiverThatStopsReadingForLong) {
    std::this_thread::sleep_for(6s);  // longer than any send time-out the thread might have
    EXPECT_EQ(NoteCount(), 0u);
    EXPECT_TRUE(CoverTheFile(WholeMessages(m_first)));
    Note done = WaitNote(0);
    EXPECT_EQ(done.nCode, NOTIFY_PASS_DONE) << done.strText;
    EXPECT_EQ(m_s->job.nBytesSent, static_cast<int32_t>(kFileSize));
}

// An options change while a send is stalled gets the lock; the message given up half-way goes
// out again on the next connection, so no chunk is lost.
TEST_P(StalledTcpTest, StopDuringAStalledSendFreesTheLockAndLosesNoChunk) {
    m_s->evResume.Reset();
    WithJob([](kv::SendJob& job) { job.bStop = false; });
    m_s->evResume.Set();
    std::vector<Chunk> chunks = WholeMessages(m_first);
    kv::Fd second = Accept();
    ASSERT_TRUE(second.IsOpen());
    std::vector<Chunk> rest = WholeMessages(second);
    chunks.insert(chunks.end(), rest.begin(), rest.end());
    EXPECT_TRUE(CoverTheFile(chunks));
    Note done = WaitNote(0);
    EXPECT_EQ(done.nCode, NOTIFY_PASS_DONE) << done.strText;
    EXPECT_EQ(m_s->job.nBytesSent, static_cast<int32_t>(kFileSize));
}

TEST_P(StalledTcpTest, ShutdownEndsAThreadInAStalledSend) {
    Shutdown();
    EXPECT_EQ(m_nExitCode, 0);
    EXPECT_EQ(m_s->nTcpFd, -1);
}

// A connection the receiver closed fails the send: one transfer error, and what did not go is
// asked for again.
TEST_P(StalledTcpTest, ClosedConnectionIsOneErrorAndLosesNoChunk) {
    m_first.Close();
    Note failed = WaitNote(0);
    EXPECT_EQ(failed.nCode, NOTIFY_ERROR);
    EXPECT_NE(failed.strText.find("Send failed"), std::string::npos) << failed.strText;
    EXPECT_TRUE(StartPassReset());
    WithJob([](kv::SendJob& job) {
        uint64_t left = 0;
        for (const kv::RangeNode* n = job.pRanges->GetHead(); n; n = n->pNext)
            left += n->nEnd - n->nStart;
        EXPECT_EQ(static_cast<uint64_t>(job.nBytesSent) + left, kFileSize);
    });
    Shutdown();
    EXPECT_EQ(NoteCount(), 1u);  // no pass done
}

INSTANTIATE_TEST_SUITE_P(Streams, StalledTcpTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

TEST_F(SenderThreadTcpTest, ShutdownEndsAThreadWaitingForThePort) {
    m_s->ranges.AddRange(0, 100);
    StartThread();
    StartPass();
    Shutdown();
    EXPECT_EQ(m_nExitCode, 0);
    EXPECT_FALSE(Readable(m_listen.Get(), 0));
}

}  // namespace
