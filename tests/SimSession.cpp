/*
 * Runs pairs of transfer engines in turns on a virtual clock that jumps from one due moment to the
 * next. What an engine sends passes through its SimIo into a path, and Deliver moves what has
 * arrived into the inbox of the copy with the matching port. RunUntil takes a Turn, asks done,
 * then advances to NextUs, the earliest arrival, timer or sender step. Offer only starts a
 * transfer; it progresses while RunUntil is called.
 */
#include "tests/SimSession.h"

#include <arpa/inet.h>

#include <QCoreApplication>
#include <algorithm>

#include "platform/Net.h"
#include "tests/QtApp.h"

namespace kvsim {

namespace {
// Charged to the bottleneck with each payload: 1472 bytes of payload take 1500 of its queue and
// rate.
constexpr size_t IP_UDP_HEADERS = 28;
constexpr const char* HOST = "127.0.0.1";
// More steps than this at one moment mean the steps spin.
constexpr int MAX_STEPS_AT_ONCE = 100000;
}  // namespace

// A negative ms counts as 0. At 5000 us, Arm(20) falls due at 25000. Ids only grow, which FireDue
// relies on, and the multimap keeps equal due times in order of arming.
VirtualTime::Id VirtualTime::Arm(int ms, std::function<void()> fire) {
    const uint64_t due = m_nNowUs + static_cast<uint64_t>(std::max(ms, 0)) * 1000;
    m_armed.emplace(due, Armed{++m_nLast, std::move(fire)});
    return m_nLast;
}

void VirtualTime::Disarm(Id id) {
    std::erase_if(m_armed, [id](const auto& entry) { return entry.second.id == id; });
}

uint64_t VirtualTime::NextDueUs() const {
    return m_armed.empty() ? UINT64_MAX : m_armed.begin()->first;
}

void VirtualTime::FireDue() {
    // What falls due now by arming during these calls waits for the next turn, as the event
    // loop's zero timers do.
    const Id last = m_nLast;
    // The search starts afresh each time, since a callback may arm or disarm timers and leave an
    // old iterator invalid.
    for (;;) {
        auto it = std::find_if(m_armed.begin(), m_armed.end(), [&](const auto& entry) {
            return entry.first <= m_nNowUs && entry.second.id <= last;
        });
        if (it == m_armed.end() || it->first > m_nNowUs) return;
        // Taken out and erased before the call, so the callback can disarm its own id or arm again
        // without touching a live entry.
        std::function<void()> fire = std::move(it->second.fire);
        m_armed.erase(it);
        fire();
    }
}

// A cut or overflowing path still reports success, as UDP tells a sender nothing of loss. The host
// is ignored: the port alone names the destination.
long SimIo::SendTo(std::span<const uint8_t> msg, const std::string&, uint16_t port) {
    if (!bCut)
        m_out.Send(m_time.NowUs(), msg.size() + IP_UDP_HEADERS,
                   {{msg.begin(), msg.end()}, nPort, port});
    ++nSent;
    return static_cast<long>(msg.size());
}

long SimIo::SendBatch(const sockaddr_in& to, const kv::OutgoingBatch& batch) {
    const uint16_t port = ntohs(to.sin_port);
    // The batch is one run of equal-sized datagrams: 4200 bytes at nSize 1400 make three sends.
    // The result counts datagrams, not bytes.
    const size_t count = batch.bytes.size() / batch.nSize;
    for (size_t i = 0; i < count; ++i) {
        const auto datagram = batch.bytes.subspan(i * batch.nSize, batch.nSize);
        if (!bCut)
            m_out.Send(m_time.NowUs(), batch.nSize + IP_UDP_HEADERS,
                       {{datagram.begin(), datagram.end()}, nPort, port});
    }
    nSent += count;
    return static_cast<long>(count);
}

int SimIo::Receive(kv::DatagramBatch& batch) {
    batch.Clear();
    int n = 0;
    // A datagram leaves the inbox only after the batch has accepted it, so one refused stays for
    // the next call.
    while (!inbox.empty() &&
           batch.Add(inbox.front().bytes, kv::SocketAddress(HOST, inbox.front().fromPort))) {
        inbox.pop_front();
        ++n;
    }
    return n;
}

long SimIo::ReceiveOne(std::span<uint8_t> buf, std::string& host, uint16_t& port) {
    if (inbox.empty()) return 0;
    const Datagram d = std::move(inbox.front());
    inbox.pop_front();
    std::copy_n(d.bytes.begin(), std::min(d.bytes.size(), buf.size()), buf.begin());
    host = HOST;
    port = d.fromPort;
    return static_cast<long>(d.bytes.size());
}

// The back seed differs so that the two directions do not draw the same losses and jitter. At
// least one pair is needed, because sender and receiver are bound to the first two copies.
SessionSim::SessionSim(const PathShape& shape, uint64_t seed, size_t pairs)
    : forward(shape.forward, seed),
      back(shape.back, seed ^ 0x9E3779B97F4A7C15ULL),
      copies(2 * pairs),
      sender(copies[0]),
      receiver(copies[1]) {
    EnsureQtApplication<QCoreApplication>();
    for (size_t i = 0; i < pairs; ++i) {
        Start(Sender(i), forward, shape);
        Start(Receiver(i), back, shape);
    }
}

SessionSim::~SessionSim() {
    for (SimCopy& copy : copies) {
        if (!copy.dlg) continue;
        copy.dlg->DestroyWindow();
        if (copy.steps) copy.steps->Step();  // its end, once evQuit is set
        // The steps hold on to what shared points to, and SimCopy's own member order would release
        // shared first.
        copy.steps.reset();
        copy.dlg.reset();
    }
}

void SessionSim::Start(SimCopy& copy, Path& out, const PathShape& shape) {
    kv::CommandLine cmd;
    copy.control = std::make_unique<SimIo>(time, out, shape.pathDatagram);
    copy.data = std::make_shared<SimIo>(time, out, shape.pathDatagram);
    // The probe only finds a free port number. Each copy needs its own, since Deliver tells copies
    // apart by port.
    if (cmd.nPort == 0) {
        kv::Fd probe = kv::OpenUdp(0);
        cmd.nPort = kv::LocalPort(probe.Get());
    }
    copy.dlg = std::make_unique<kv::CTransferDlg>(copy.view, kv::CTransferDlg::Settings{cmd, {}});
    // Clock, timers and sockets are replaced before OnInitDialog, so that it already finds the
    // simulated ones.
    copy.dlg->SetClock(
        {.ms = [this] { return time.NowMs(); }, .us = [this] { return time.NowUs(); }});
    copy.dlg->SetTimerSource(&time);
    copy.dlg->SetDatagramIo(*copy.control);
    copy.dlg->SetSenderStart([&copy](std::shared_ptr<kv::SenderShared> shared) {
        shared->dataIo = copy.data;
        copy.shared = shared;
        copy.steps = std::make_unique<kv::SenderSteps>(*shared);
        // The data socket's source port is known only once Open has succeeded.
        if (copy.steps->Open())
            copy.data->nPort = static_cast<uint16_t>(shared->job.nLocalDataPort);
    });
    copy.dlg->OnInitDialog();
    copy.control->nPort = copy.dlg->LocalPort();
}

void SessionSim::Offer(const std::string& path, const std::string& savePath, size_t pair) {
    SimCopy& to = Receiver(pair);
    // The receiver's consent and save path are in place before the offer leaves, ready for when it
    // arrives in a later turn.
    to.view.answers.push_back(true);
    to.view.savePath = savePath;
    SimCopy& from = Sender(pair);
    from.view.address = std::string(HOST) + ":" + std::to_string(to.dlg->LocalPort());
    from.view.openPaths = {path};
    from.dlg->OnSendFile();
}

// What the path brings goes to the copy it is addressed to; a datagram for no copy is lost.
void SessionSim::Deliver(Path& path) {
    Datagram d;
    while (path.Receive(time.NowUs(), d)) {
        for (SimCopy& copy : copies) {
            if (copy.control->nPort == d.toPort) {
                copy.control->inbox.push_back(std::move(d));
                break;
            }
        }
    }
    for (SimCopy& copy : copies) {
        while (!copy.control->inbox.empty()) copy.dlg->OnControlReceive();
    }
}

namespace {
// A wait ends at its time, at its event or on quitting, whichever comes first. A copy whose sender
// has not started, or has exited, is not due.
bool Due(const SimCopy& copy, uint64_t nowUs) {
    if (!copy.steps || copy.wake.nExit) return false;
    return nowUs >= copy.wake.nAtUs || (copy.wake.pEvent && copy.wake.pEvent->IsSet()) ||
           copy.shared->evQuit.IsSet();
}
}  // namespace

void SessionSim::RunSteps(SimCopy& copy) {
    for (int i = 0; Due(copy, time.NowUs()); ++i) {
        // The clock stands still in this loop, so steps that keep asking for the present moment
        // would never let it end.
        if (i == MAX_STEPS_AT_ONCE) throw std::runtime_error("the sender's steps spin");
        copy.wake = copy.steps->Step();
        copy.steps->ReleaseLock();
    }
}

// Arrivals come before timers, so an answer that lands at the very moment of its timeout is
// handled first.
void SessionSim::Turn() {
    Deliver(forward);
    Deliver(back);
    time.FireDue();
    // The engines' own zero timers and the sender's notices.
    QCoreApplication::sendPostedEvents();
    for (SimCopy& copy : copies) RunSteps(copy);
    for (SimCopy& copy : copies) copy.dlg->AwaitDigest();
    // Sent again so that notices posted by the steps are handled before RunUntil asks done.
    QCoreApplication::sendPostedEvents();
}

uint64_t SessionSim::NextUs() const {
    uint64_t next = std::min({forward.NextArrivalUs(), back.NextArrivalUs(), time.NextDueUs()});
    for (const SimCopy& copy : copies) {
        if (!copy.steps || copy.wake.nExit) continue;
        // An event set after the steps ran makes them due although nAtUs lies ahead; returning the
        // present gives another turn without moving the clock.
        if (Due(copy, time.NowUs())) return time.NowUs();
        next = std::min(next, copy.wake.nAtUs);
    }
    return next;
}

bool SessionSim::RunUntil(const std::function<bool()>& done, uint64_t limitUs) {
    const uint64_t end = time.NowUs() + limitUs;
    for (;;) {
        Turn();
        if (done()) return true;
        const uint64_t next = NextUs();
        // The clock stays at the last moment handled, not at the limit: with end at 1000000 and
        // the next event at 1020000, a run last active at 990000 stops there. With nothing
        // pending, next is UINT64_MAX and the run ends too.
        if (next > end) return false;
        time.AdvanceTo(next);
    }
}

}  // namespace kvsim
