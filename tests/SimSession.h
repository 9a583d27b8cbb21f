#pragma once
// Two whole engines, the sender's steps among them, over a simulated path in virtual time: one
// thread, one clock, so a run of a seed is the same every time.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/DatagramIo.h"
#include "platform/TimerSource.h"
#include "session/TransferDlg.h"
#include "tests/EngineFixture.h"
#include "tests/SimLink.h"
#include "transfer/SenderSteps.h"

namespace kvsim {

// The virtual clock and the timers every engine of a run arms on it.
class VirtualTime final : public kv::TimerSource {
  public:
    uint64_t NowUs() const { return m_nNowUs; }
    uint32_t NowMs() const { return static_cast<uint32_t>(START_MS + m_nNowUs / 1000); }
    Id Arm(int ms, std::function<void()> fire) override;
    void Disarm(Id id) override;
    // When the next armed timer is due; UINT64_MAX when none is.
    uint64_t NextDueUs() const;
    // Fires the timers due by now, in the order they fall due (of arming, among equals).
    void FireDue();
    void AdvanceTo(uint64_t us) { m_nNowUs = std::max(m_nNowUs, us); }

  private:
    static constexpr uint64_t START_MS = 100000;
    struct Armed {
        Id id;
        std::function<void()> fire;
    };
    uint64_t m_nNowUs = 0;
    Id m_nLast = 0;
    std::multimap<uint64_t, Armed> m_armed;
};

// A datagram on its way: its bytes, the port it came from and the one it goes to.
struct Datagram {
    std::vector<uint8_t> bytes;
    uint16_t fromPort = 0;
    uint16_t toPort = 0;
};
using Path = SimLink<Datagram>;

// One copy's sockets on the simulated path: what it sends goes into its outgoing path, what the
// other copy's path delivers waits in its inbox until the engine reads it.
class SimIo final : public kv::DatagramIo {
  public:
    SimIo(VirtualTime& time, Path& out, int pathDatagram)
        : m_time(time), m_out(out), m_nPathDatagram(pathDatagram) {}
    uint16_t nPort = 0;  // the port this side's datagrams come from
    std::deque<Datagram> inbox;
    bool bCut = false;  // all this side sends is lost on the way

    long SendTo(std::span<const uint8_t> msg, const std::string& host, uint16_t port) override;
    long SendBatch(const sockaddr_in& to, const kv::OutgoingBatch& batch) override;
    int Receive(kv::DatagramBatch& batch) override;
    long ReceiveOne(std::span<uint8_t> buf, std::string& host, uint16_t& port) override;
    int PathDatagramSize(const std::string&, uint16_t) override { return m_nPathDatagram; }
    uint64_t nSent = 0;  // datagrams handed to the path

  private:
    VirtualTime& m_time;
    Path& m_out;
    int m_nPathDatagram;
};

// Both directions of the path: the same shape, each its own seed.
struct PathShape {
    LinkShape forward;  // sender to receiver
    LinkShape back;
    int pathDatagram = 1472;  // the largest datagram the path carries
};

// One copy of the program: its engine, its view, its sockets and its sender's steps.
struct SimCopy {
    RecordingView view;
    std::unique_ptr<SimIo> control;
    std::shared_ptr<SimIo> data;
    std::unique_ptr<kv::CTransferDlg> dlg;
    std::unique_ptr<kv::SenderSteps> steps;
    std::shared_ptr<kv::SenderShared> shared;
    kv::SenderWake wake{0, nullptr, {}};  // when its steps are due next; at once to begin with
};

// Pairs of a sending and a receiving copy on one path, whose bottleneck they share; the senders'
// steps run in virtual time.
class SessionSim {
  public:
    SessionSim(const PathShape& shape, uint64_t seed, size_t pairs = 1);
    ~SessionSim();

    // The sender of a pair offers the file at path; its receiver accepts it into savePath.
    void Offer(const std::string& path, const std::string& savePath, size_t pair = 0);
    // Runs until done() or for at most limitUs more of virtual time; false when time ran out.
    bool RunUntil(const std::function<bool()>& done, uint64_t limitUs);
    // Both sides of the pair are through with the file.
    bool Transferred(size_t pair = 0) const {
        return Sender(pair).dlg->FileTransferred() && Receiver(pair).dlg->FileTransferred();
    }
    const SimCopy& Sender(size_t pair) const { return copies[2 * pair]; }
    const SimCopy& Receiver(size_t pair) const { return copies[2 * pair + 1]; }
    SimCopy& Sender(size_t pair) { return copies[2 * pair]; }
    SimCopy& Receiver(size_t pair) { return copies[2 * pair + 1]; }
    kv::SendJob& SenderJob(size_t pair = 0) { return Sender(pair).shared->job; }

    VirtualTime time;
    Path forward;  // the senders' datagrams, control and data
    Path back;
    std::deque<SimCopy> copies;  // a pair's sender, then its receiver
    SimCopy& sender;             // of the first pair
    SimCopy& receiver;

  private:
    void Start(SimCopy& copy, Path& out, const PathShape& shape);
    // One turn at the current time: every arrival, timer and step due is taken.
    void Turn();
    void Deliver(Path& path);
    void RunSteps(SimCopy& copy);
    uint64_t NextUs() const;
};

}  // namespace kvsim
