#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DatagramIo.h"
#include "platform/Net.h"
#include "platform/ZeroedBytes.h"
#include "protocol/Messages.h"
#include "protocol/Widths.h"
#include "transfer/Pacing.h"
#include "transfer/SealPool.h"
#include "transfer/SealedLink.h"
#include "transfer/SenderShared.h"
#include "transfer/SenderSteps.h"
#include "transfer/StreamWriter.h"

namespace kv {

// A pause, and a TCP send the receiver is not reading, look at bStop and the quit event this
// often, so that neither a stop nor shutdown waits for them to run out.
constexpr int STOP_LOOK_MS = 20;
// The messages due within one grain of the pacing leave together, up to a batch: over UDP in
// one sendmmsg, over TCP in one send. A batch of big messages is sealed on several cores.
constexpr size_t BATCH_BYTES = 1 << 20;
static_assert(kv::MAX_STREAM_PACKET_SIZE <= BATCH_BYTES);
constexpr size_t MAX_BATCH = 256;
constexpr size_t MAX_UDP_BATCH = kv::DatagramSender::MAX_MESSAGES;
static_assert(MAX_UDP_BATCH <= MAX_BATCH);

// errno values that mean no socket could be made at all, as opposed to a failed bind or connect.
bool IsCreateError(int err);
__attribute__((format(printf, 3, 4))) void ReportFormatted(const SenderShared& shared, bool fatal,
                                                           const char* format, ...);

// The sender thread's state: its steps and cycles (SenderThread.cpp, SenderCycle.cpp), the chunk
// stream (SenderStream.cpp) and the sending of a batch (SenderSend.cpp).
class CSenderThread {
  public:
    explicit CSenderThread(SenderShared& shared)
        : m_s(shared),
          m_job(shared.job),
          m_io(shared.dataIo ? *shared.dataIo : m_socketIo),
          m_stillWanted([this] { return StillWanted(); }) {}
    bool OpenDataSocket();
    SenderWake Step();
    void ReleaseLock();

  private:
    // How a cycle, or a step of it, ended. Go: the step is done, go on. Idle: back to the
    // wait at the top, where evStartPass tells whether another cycle follows.
    enum class Cycle { Go, Idle, Stopped, PassDone, Quit, Fatal };
    // Where the sender stands between two wake-ups: waiting for a pass; taking the rest of a
    // pause a stop cut short; waiting for the receiver's TCP port; streaming; resting after a
    // stop.
    enum class Phase { Idle, Pausing, TcpPort, Streaming, Resting };
    // Where a stream waits: for the receiver's overdue reports, for the pause after a message,
    // for room under the inflight cap.
    enum class Wait { None, Reports, Pace, Room };

    // What a cycle was prepared with while the lock was free; the chunk loop goes ahead only
    // if the job still matches it.
    struct Plan {
        uint32_t nSession = 0;
        int nTransport = TRANSPORT_UDP;
        std::string strHost;
        uint16_t nPort = 0;
        sockaddr_in addr{};  // of strHost and nPort, made once a cycle
    };

    // What a cycle streams with, read from the job under the lock.
    struct Settings {
        int nPacketSize = 0;
        int nChunkMax = 0;
        int nRateMode = RATE_AUTO;
        int nFastChunk = 0;  // fast lane in RATE_AUTO: the chunk bytes its rate counts per message
        bool bFast = false;
        bool bReportsGate = false;    // no data while the receiver's reports are overdue
        uint64_t nRefusedLostUs = 0;  // how long datagrams refused for a moment count as lost
        kv::Offsets offsets = kv::Offsets::Bits32;
        size_t nHeadSize = kv::DATA_HEAD_SIZE;
        std::shared_ptr<SealedLink> sealed;
    };

    SenderWake At(uint64_t atUs, kv::CEvent* event = nullptr) const { return {atUs, event, {}}; }
    SenderWake Exit(int code);
    // Takes the lock let go between two steps of a stream again.
    std::optional<SenderWake> Relock();
    // The cycle's steps, each Go to go on to the next.
    Cycle Prepare();
    Cycle Pause(std::optional<SenderWake>& wake);
    Cycle WaitForTcpPort(std::optional<SenderWake>& wake);
    Cycle Connect();
    Cycle StartStream();
    Cycle Stream(std::optional<SenderWake>& wake);
    Cycle EndStream(Cycle c);
    // A cycle's end: what its result means for the thread, and the phase it goes to.
    std::optional<SenderWake> EndCycle(Cycle c);
    Settings ReadSettings() const;
    void StartChunks();
    // One chunk into the batch, flushed when its batch is full or its grain ends.
    Cycle NextChunk();
    Cycle EndChunks();
    bool TakeChunk(int maxLen, uint64_t& start, int32_t& length);
    void TakeRepairs();
    bool NothingLeft() const {
        return !m_s.bRepairsQueued && m_repairs.IsEmpty() && m_job.pRanges->IsEmpty();
    }
    void ReturnRepairs();
    Cycle Flush();
    enum class Sent { Yes, Failed, Dropped };
    struct Batched;
    // Counts the messages of a batch that went whole; the rest belong to the list again.
    Cycle Count(std::span<const Batched> batch, size_t whole, Sent sent);
    void GiveBack(std::span<const Batched> batch);
    // A sealed TCP stream: the batch goes on the writer's thread once the one before it went.
    bool SealsStream() const { return m_set.sealed && m_plan.nTransport == TRANSPORT_TCP; }
    Cycle Hand(size_t batched);
    // Waits for the batch on the writer's thread, and counts it.
    Cycle Settle();
    // A TCP send's outcome: sentCount of the count messages went whole.
    Sent StreamSent(bool all, size_t sentBytes, int err, size_t count, size_t& sentCount);
    size_t WireSize() const;
    // Sends the first count messages of the buffer; sentCount tells how many went whole (or, in
    // the fast lane, went or count as lost).
    Sent SendMessages(size_t count, size_t& sentCount);
    // The first count messages of the buffer, each in its record; the records, of one length.
    const uint8_t* SealMessages(size_t count);
    // The chunks of the first count messages that continue the file's bytes in order, into the
    // job's digest; under the lock.
    void HashChunks(size_t count);
    bool StillWanted() const { return !m_job.bStop && !m_s.evQuit.IsSet(); }
    bool ReadChunk(uint64_t start, char* data, int32_t length);
    // unsent: chunk bytes in the buffer, not yet counted as sent.
    bool OverInflightCap(uint64_t unsent = 0) const;
    bool ReportsOverdue() const { return m_s.usClock() > m_job.nReportsDueUs; }
    // Under the lock: whether the job still belongs to the plan. A cleared job also ends the
    // pass. evStartPass is reset while the lock is held, and the main thread sets the job up
    // under the lock before any MSG_PASS_START can come, so no pass start is swallowed.
    Cycle Recheck();
    void CloseTcp();

    SenderShared& m_s;
    SendJob& m_job;
    kv::SocketIo m_socketIo;
    kv::DatagramIo& m_io;
    kv::Fd m_udp;
    kv::Fd m_tcp;
    kv::CPacer m_pacer;
    Phase m_phase = Phase::Idle;
    Plan m_plan;
    Settings m_set;
    // Held while a stream runs, from one step to the next.
    std::unique_lock<std::mutex> m_lock{m_s.mtxJob, std::defer_lock};
    bool m_bRelock = false;     // let go between two steps of a stream
    uint32_t m_nStopsSeen = 0;  // the job's count of stops asked as the stream began
    // The end of a slice of waiting that a step began: for the receiver's TCP port, of a cut
    // pause, of the rest after a stop; 0 while none runs.
    uint64_t m_nSliceEndUs = 0;
    // When the pause after the last message ends. A stop cuts a pause short, so that the main
    // thread gets the lock at once; the rest of it is still taken before the next message.
    uint64_t m_nPauseEndUs = 0;
    // The stream's wait, and what the chunk just batched left it to wait for.
    Wait m_wait = Wait::None;
    bool m_bPause = false;   // a pause follows the chunk
    bool m_bCapped = false;  // the chunk filled the inflight cap
    // Waiting for room: the delivered count last seen, and when it last moved.
    uint64_t m_nRoomDelivered = 0;
    uint64_t m_nRoomProgressUs = 0;
    const std::function<bool()> m_stillWanted;
    // The fast lane numbers its datagrams from 0 in each session, across passes.
    uint32_t m_nNumberedSession = 0;
    uint32_t m_nDatagramNo = 0;
    CRangeList m_repairs;  // taken from the queue, streamed before the rest of the list
    kv::SendFailureRun m_sendFailures;
    // The chunks of the messages in the buffer, not yet sent.
    struct Batched {
        uint64_t nStart;
        int32_t nLength;
    };
    std::array<Batched, MAX_BATCH> m_batch{};
    size_t m_nBatched = 0;
    // The batch on the writer's thread, and its records.
    std::array<Batched, MAX_BATCH> m_sending{};
    size_t m_nSending = 0;
    size_t m_nSlots = 0;           // how many messages a batch holds in this stream
    uint64_t m_nBatchedBytes = 0;  // their chunk bytes
    uint64_t m_nReleaseUs = 0;     // when the first of them was due
    kv::ZeroedBytes m_buf = kv::ZeroedBytes(BATCH_BYTES);
    kv::ZeroedBytes m_sealed =
        kv::ZeroedBytes(m_buf.size() + MAX_BATCH * kv::seal::RECORD_OVERHEAD);
    kv::ZeroedBytes m_sealedSending = kv::ZeroedBytes(m_sealed.size());  // the writer's
    CSealPool m_sealPool{SealPoolWorkers()};
    CStreamWriter m_writer{m_stillWanted, STOP_LOOK_MS};
    const std::function<void(size_t)> m_hashChunks = [this](size_t count) { HashChunks(count); };
    // Where the file stands after the last read of this cycle; a chunk that starts there needs no
    // seek, which would throw away what the stream has buffered. Unknown at the start of a cycle:
    // the file may have changed while the lock was free.
    int64_t m_nReadAt = -1;
};

}  // namespace kv
