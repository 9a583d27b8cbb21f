/*
 * Drives one session engine through its states while the test plays both the user, through a
 * scripted view, and the peer, through loopback sockets. The engine's event handlers run on the
 * test's own thread, so the helpers wait by pumping the event loop rather than by blocking. SetUp
 * prepares the work folder, then a start helper must create the engine before any helper that uses
 * dlg. Control messages sent one by one are recorded in control and then go out on the real
 * socket, so a test can read them from the record or from the peer.
 */
#include "tests/EngineFixture.h"

#include <QThread>
#include <chrono>
#include <thread>

#include "protocol/FastMessages.h"
#include "protocol/Wire.h"
#include "tests/QtApp.h"
#include "tests/TempFolder.h"

// The loop tests the time last, so even Pump(0) gives the event loop one pass.
void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (t.elapsed() < ms);
}

// The condition is tested before the first pass, so one that already holds returns at once with no
// event handled. It is also tested before the time, so a condition met in the last pass still
// counts.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An empty result means the time ran out. A datagram of length zero is read and passed over, since
// only n > 0 ends the wait.
std::vector<uint8_t> TestPeer::Receive(int timeoutMs) {
    std::vector<uint8_t> buf(kv::MAX_DATAGRAM);
    long n = 0;
    std::string host;
    uint16_t port = 0;
    PumpUntil(
        [&] { return (n = kv::RecvFrom(m_fd.Get(), buf.data(), buf.size(), host, port)) > 0; },
        timeoutMs);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// Each wait gets the whole settleMs again, so this ends at the first quiet span of that length,
// not after a fixed time. The engine runs meanwhile, and what it sends then is drained too.
std::vector<std::vector<uint8_t>> TestPeer::Drain(int settleMs) {
    std::vector<std::vector<uint8_t>> all;
    for (auto msg = Receive(settleMs); !msg.empty(); msg = Receive(settleMs)) all.push_back(msg);
    return all;
}

std::vector<uint8_t> HeaderOnly(MessageType type) {
    std::vector<uint8_t> msg(kv::HEADER_SIZE);
    kv::BuildHeaderOnly(msg, type);
    return msg;
}

std::vector<uint8_t> FileBytes(uint32_t offset, uint32_t n) {
    std::vector<uint8_t> out(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t pos = offset + i;
        // The value depends on the position in the file alone, so pieces cut anywhere fit
        // together. The second term keeps the pattern from repeating every 256 bytes: position 0
        // gives 0, 1 gives 131, and 256 gives 1 rather than 0 again.
        out[i] = static_cast<uint8_t>(pos * 131 + pos / 251);
    }
    return out;
}

std::string Text(std::span<const uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// The header is dereferenced unchecked, so msg must hold a readable one. Tick tests for an empty
// message first for this reason.
uint32_t SeqOf(std::span<const uint8_t> msg) {
    return kv::ReadHeader(msg)->nSeq;
}
uint32_t SessionOf(std::span<const uint8_t> msg) {
    return kv::ReadHeader(msg)->nSession;
}

void CTransferDlgTest::SetUp() {
    EnsureQtApplication<QCoreApplication>();
    // The process id and test name keep tests that run in parallel out of each other's folders.
    dir = std::filesystem::temp_directory_path() /
          ("kv-engine-" + std::to_string(::getpid()) + "-" + TestNameForPath());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    kv::g_strWorkDir = dir.string();
}

void CTransferDlgTest::TearDown() {
    if (dlg) dlg->DestroyWindow();
    // The engine holds pointers to control and heldTimers, which are declared after dlg and so
    // would be destroyed before it. Resetting it here ends it while they still exist.
    dlg.reset();
    std::filesystem::remove_all(dir);
}

bool CTransferDlgTest::Start(kv::CommandLine cmd, OptionsValues options) {
    if (cmd.nPort == 0) {
        // Port 0 lets the system pick a free port. The probe goes out of scope before the engine
        // starts, so the engine can bind that number itself.
        kv::Fd probe = kv::OpenUdp(0);
        cmd.nPort = kv::LocalPort(probe.Get());
    }
    return StartAsGiven(cmd, options);
}

bool CTransferDlgTest::StartAsGiven(kv::CommandLine cmd, OptionsValues options) {
    dlg = std::make_unique<kv::CTransferDlg>(view, kv::CTransferDlg::Settings{cmd, options});
    // The millisecond clock stands still until the test changes clock, while the microsecond clock
    // keeps running.
    dlg->SetClock({.ms = [this] { return clock; },
                   .us = [ahead = usAhead] { return kv::UsClock() + ahead->load(); }});
    control.real = &dlg->SocketIo();
    control.refuse.reset();
    // The tap needs its real socket set first, and must be in place before OnInitDialog so that
    // start-up already sends through it. Earlier entries in control.sent are kept across a new
    // start.
    dlg->SetDatagramIo(control);
    return dlg->OnInitDialog();
}

// Every call uses up one sequence number. To repeat or skip a number, use Exchange, which leaves
// peerSeq alone.
void CTransferDlgTest::PeerSend(std::vector<uint8_t> msg) {
    peer.SendStamped(std::move(msg), peerSeq++, peerSession, dlg->LocalPort());
    Pump(30);
}

void CTransferDlgTest::PeerReportsHolding(uint64_t held) {
    kv::Feedback report;
    report.nBytesStored = held;
    std::vector<uint8_t> msg(kv::FEEDBACK_SIZE);
    kv::BuildFeedback(msg, report);
    // Sent unsequenced, so peerSeq does not move and the next PeerSend still carries the number
    // that follows.
    peer.SendStamped(std::move(msg), kv::SEQ_UNSEQUENCED, peerSession, dlg->LocalPort());
    Pump(30);
}

void CTransferDlgTest::PeerAck(std::span<const uint8_t> msg) {
    uint8_t ack[kv::ACK_SIZE];
    kv::BuildAck(ack, peerSession, SeqOf(msg));
    peer.Send(ack, dlg->LocalPort());
    Pump(20);
}

// Returns the oldest datagram waiting at the peer, which may have left before this tick, so drain
// first when that matters. Unsequenced messages are never acknowledged. When nothing arrives, the
// call waits out the full default time of Receive.
std::vector<uint8_t> CTransferDlgTest::Tick(bool ack) {
    dlg->OnTimer(kv::TIMER_RESEND);
    auto msg = peer.Receive();
    if (ack && !msg.empty() && SeqOf(msg) != kv::SEQ_UNSEQUENCED) PeerAck(msg);
    return msg;
}

// The timers belong to the engine, so this comes after Start and again for every new engine.
void CTransferDlgTest::HoldTimers() {
    for (kv::EngineTimer* timer :
         {&dlg->m_timerResend, &dlg->m_timerStats, &dlg->m_timerWait, &dlg->m_timerFeedback,
          &dlg->m_timerRedraw, &dlg->m_timerNoAnswer})
        timer->UseSource(&heldTimers);
}

// Counts the record instead of waiting on the socket, so silence costs no time-out. A send refused
// through control.refuse is not recorded and counts as nothing sent.
bool CTransferDlgTest::TickSendsNothing() {
    const size_t before = control.sent.size();
    dlg->OnTimer(kv::TIMER_RESEND);
    const bool nothing = control.sent.size() == before;
    // Removes whatever did leave, so that a later Receive does not take it for its own answer.
    peer.Drain(0);
    return nothing;
}

std::vector<std::vector<uint8_t>> CTransferDlgTest::TakeSent() {
    std::vector<std::vector<uint8_t>> out;
    for (ControlTap::Datagram& d : control.sent) out.push_back(std::move(d.bytes));
    control.sent.clear();
    return out;
}

bool CTransferDlgTest::TimerRunning(kv::TimerId id) const {
    return dlg->TimerFor(id)->isActive();
}

RangeVec RangesIn(const kv::CRangeList& list) {
    RangeVec out;
    for (const kv::RangeNode* n = list.GetHead(); n; n = n->pNext)
        out.emplace_back(static_cast<uint32_t>(n->nStart), static_cast<uint32_t>(n->nEnd));
    return out;
}

RangeVec CTransferDlgTest::Missing() const {
    return RangesIn(dlg->m_ranges);
}

void CTransferDlgTest::SetMissing(const RangeVec& ranges) {
    dlg->m_ranges.RemoveAll();
    for (auto [start, end] : ranges) dlg->m_ranges.AddRange(start, end);
}

std::filesystem::path CTransferDlgTest::ScratchLog() {
    // The stream buffers its writes, so without the flush a reader of the path could miss the
    // latest records.
    if (dlg->m_pRecvFile) dlg->m_pRecvFile->flush();
    return dlg->m_strScratchPath;
}

std::vector<std::vector<uint8_t>> CTransferDlgTest::Exchange(TestPeer& from,
                                                             std::vector<uint8_t> msg, uint32_t seq,
                                                             std::optional<uint32_t> session) {
    const size_t before = control.sent.size();
    from.SendStamped(std::move(msg), seq, session.value_or(peerSession), dlg->LocalPort());
    Pump(30);
    std::vector<std::vector<uint8_t>> back;
    // Entries are copied, not moved, so TakeSent can still return them. Only the destination port
    // is compared.
    for (size_t i = before; i < control.sent.size(); ++i)
        if (control.sent[i].port == from.port) back.push_back(control.sent[i].bytes);
    from.Drain(0);
    return back;
}

std::vector<std::vector<uint8_t>> CTransferDlgTest::EngineAcks(
    std::initializer_list<uint32_t> seqs) const {
    std::vector<std::vector<uint8_t>> acks;
    for (uint32_t seq : seqs) {
        std::vector<uint8_t> ack(kv::ACK_SIZE);
        // Stamped with the engine's session, where PeerAck uses the peer's, so the result can be
        // compared byte for byte with what Exchange returns.
        kv::BuildAck(ack, EngineSession(), seq);
        acks.push_back(ack);
    }
    return acks;
}

std::string CTransferDlgTest::WritePayload(const std::string& name, const std::string& data) {
    auto path = dir / name;
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // path is returned.
    std::ofstream(path, std::ios::binary) << data;
    return path.string();
}

void CTransferDlgTest::ReceiveOffer(uint32_t fileSize, const std::string& name,
                                    std::optional<std::string> savePath) {
    std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
    kv::BuildSendRequest(request, fileSize, TRANSPORT_UDP, peer.port, name);
    // The answer and the save path must be in place before PeerSend, because the engine may ask
    // for both while that call pumps.
    view.answers.push_back(true);
    view.savePath = savePath.value_or((dir / ("received-" + name)).string());
    PeerSend(request);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    // Takes the acknowledgement off the socket, so the caller's next Receive starts with what
    // follows it.
    auto ack = peer.Receive();
    ASSERT_EQ(ack.size(), kv::ACK_SIZE);
}

void CTransferDlgTest::UserSendsFile(const std::string& path, std::optional<std::string> address) {
    view.address = address.value_or("127.0.0.1:" + std::to_string(peer.port));
    // The picker's script is swapped only for this call, then put back for later dialogs.
    auto chosen = std::exchange(view.openPaths, {path});
    dlg->OnSendFile();
    view.openPaths = std::move(chosen);
}

void CTransferDlgTest::SendOffer(const std::string& path) {
    UserSendsFile(path);
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    // Fetches the request and acknowledges it, before the peer's acceptance goes out as a message
    // of its own.
    auto request = Tick();
    ASSERT_EQ(request.size(), kv::SEND_REQUEST_SIZE);
    std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
    kv::BuildSendReply(reply, true);
    PeerSend(reply);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_SENDING; }));
    peer.Drain(30);  // the acknowledgement
}

void CTransferDlgTest::FreshSessionIn(SessionState state, const std::function<void()>& then) {
    if (dlg) dlg->DestroyWindow();
    // Drained after the old engine is closed, so its last messages are not mistaken for the new
    // one's.
    peer.Drain();
    view.boxes.clear();
    view.whileOpen = nullptr;
    peerSeq = 0;
    ASSERT_TRUE(Start());
    HoldTimers();
    std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
    kv::BuildSendRequest(request, 100, TRANSPORT_UDP, peer.port, "in.bin");
    switch (state) {
        case STATE_READY:
            ReceiveOffer(100, "in.bin");
            PeerSend(HeaderOnly(MSG_CLOSE));
            // The timers are held, so the wait that ends the session has to be ticked by hand.
            dlg->OnTimer(kv::TIMER_WAIT);
            view.boxes.clear();
            break;
        case STATE_ASKING:
            UserSendsFile(WritePayload("out.bin", "payload"));
            break;
        case STATE_SENDING:
            SendOffer(WritePayload("out.bin", "payload"));
            break;
        case STATE_RECEIVING:
            ReceiveOffer(100, "in.bin");
            break;
        case STATE_CLOSING:
            PeerSend(request);  // no answer is No
            break;
        case STATE_PROMPT:
            view.answers.push_back(true);
            view.savePath = (dir / "in.bin").string();
            // The view removes the hook before running it, so the outer hook, run during the
            // question, can install the inner one for the Save As dialog that follows.
            view.whileOpen = [this, then] {  // the question is answered, Save As opens
                view.whileOpen = [this, then] {
                    ASSERT_EQ(dlg->State(), STATE_PROMPT);
                    peer.Drain();
                    then();
                };
            };
            PeerSend(request);
            // The hook has already run `then` inside PeerSend. Going on would run it a second
            // time, with the dialog closed and the state moved on.
            return;
        default:
            FAIL() << "no way to " << state;
    }
    ASSERT_EQ(dlg->State(), state);
    peer.Drain();
    then();
}

// Waits as Receive does; fromPort is meaningful only when the result is not empty.
std::vector<uint8_t> TestPeer::ReceiveFrom(uint16_t& fromPort, int timeoutMs) {
    std::vector<uint8_t> buf(kv::MAX_DATAGRAM);
    long n = 0;
    std::string host;
    PumpUntil(
        [&] { return (n = kv::RecvFrom(m_fd.Get(), buf.data(), buf.size(), host, fromPort)) > 0; },
        timeoutMs);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

std::vector<uint8_t> DataMessage(uint32_t session, uint32_t offset, std::span<const uint8_t> data,
                                 std::optional<uint16_t> wLength) {
    std::vector<uint8_t> msg(kv::DATA_HEAD_SIZE + data.size());
    kv::WireWriter w(msg);
    w.U8(0, MSG_DATA);
    // With 100 bytes of data the message is 117 long, so this field holds 117 and the one at 15
    // holds 100. A given wLength changes this field alone, which lets a test send lengths that
    // disagree.
    w.U16(1, wLength.value_or(static_cast<uint16_t>(msg.size())));
    w.U32(11, offset);
    w.U16(15, static_cast<uint16_t>(data.size()));
    w.Bytes(kv::DATA_HEAD_SIZE, data);
    kv::StampSeqSession(msg, kv::SEQ_UNSEQUENCED, session);
    return msg;
}

std::pair<kv::Fd, kv::Fd> TcpPair() {
    kv::Fd listener = kv::OpenTcpListenSocket();
    EXPECT_TRUE(kv::Listen(listener.Get(), 1));
    // The system completes the connection from the listener's backlog, so one thread can connect
    // first and accept afterwards.
    kv::Fd client =
        kv::ConnectTcp("127.0.0.1", static_cast<uint16_t>(kv::LocalPort(listener.Get())), 2000);
    kv::Fd server;
    PumpUntil([&] { return (server = kv::AcceptConnection(listener.Get())).IsOpen(); });
    EXPECT_TRUE(client.IsOpen() && server.IsOpen());
    return {std::move(server), std::move(client)};
}

void CTransferDlgTest::PeerData(uint32_t offset, std::span<const uint8_t> data) {
    peer.Send(DataMessage(peerSession, offset, data), dlg->LocalPort());
    Pump(30);
}

std::vector<std::vector<uint8_t>> CTransferDlgTest::TickAll() {
    std::vector<std::vector<uint8_t>> sent;
    // The real resend timer may send a message twice; a repeated seq is the same message.
    std::optional<uint32_t> lastSeq;
    while (AwaitingAck()) {
        auto msg = Tick();
        if (msg.empty()) break;
        // Tick has already acknowledged a repeat, so it is only left out of the result: numbers 5,
        // 5, 6 give two messages.
        if (msg[0] == MSG_ACK || SeqOf(msg) == lastSeq) continue;
        lastSeq = SeqOf(msg);
        sent.push_back(std::move(msg));
    }
    return sent;
}

kv::Fd CTransferDlgTest::AttachTcpData(int* engineEnd) {
    auto [receiver, sender] = TcpPair();
    // The descriptor is read before the move below empties receiver.
    if (engineEnd) *engineEnd = receiver.Get();
    dlg->m_sockTcpData.Attach(std::move(receiver));
    dlg->m_tcpFramer.Clear();
    dlg->m_tcpGroups.Clear();
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(sender);
}

kv::Fd CTransferDlgTest::AcceptTcpData(int* engineEnd) {
    kv::Fd listener = kv::OpenTcpListenSocket();
    EXPECT_TRUE(kv::Listen(listener.Get(), 1));
    const auto port = static_cast<uint16_t>(kv::LocalPort(listener.Get()));
    dlg->m_sockTcpListen.Attach(std::move(listener));
    kv::Fd sender = kv::ConnectTcp("127.0.0.1", port, 2000);
    // The connection is already waiting in the backlog, so the accept is called directly instead
    // of being left to the event loop.
    dlg->OnTcpAccept();
    EXPECT_TRUE(dlg->m_sockTcpData.IsOpen());
    if (engineEnd) *engineEnd = dlg->m_sockTcpData.Handle();
    return sender;
}
