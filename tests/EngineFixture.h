#pragma once
// The session engine with a recording view, real loopback sockets and the test as the peer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Net.h"
#include "protocol/Messages.h"
#include "session/TransferDlg.h"
#include "tests/ChildProcess.h"

using kvtest::ReadText;

// A view that records what the session shows and answers from scripted replies.
class RecordingView : public kv::CView {
  public:
    std::vector<std::string> boxes;
    std::vector<std::string> questions;
    std::deque<bool> answers;  // Yes/No replies; No when empty
    std::optional<std::string> savePath;
    std::optional<std::string> saveFolder;  // known before the question, as the console's is
    std::vector<std::string> saveDialogs;   // the initial name of each Save As shown
    std::vector<std::string> openPaths;     // what the file dialog picks; cancelled when empty
    std::optional<OptionsValues> options;   // what the options dialog ends with; Cancel when empty
    std::optional<OptionsValues> shownOptions;
    kv::PopupKind popup = kv::PopupKind::None;  // a popup that stays "open"
    int cancelledPopups = 0;
    std::vector<std::string> clipboard;
    std::vector<std::string> sounds;
    std::string address;
    bool minimized = false;
    // Runs while a question or the Save As dialog is "open", as a nested loop would.
    std::function<void()> whileOpen;
    kv::DialogModel model;

    void Render(const kv::DialogModel& m) override { model = m; }
    std::string ReadAddress() override { return address; }
    void ShowWindow() override {}
    bool IsMinimized() override { return minimized; }
    void MessageBox(const std::string& text, kv::BoxIcon) override { boxes.push_back(text); }
    bool AskYesNo(const std::string& text) override {
        questions.push_back(text);
        RunWhileOpen();
        if (answers.empty()) return false;
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    int openDialogs = 0;
    std::vector<std::string> AskOpenFiles(const std::string&) override {
        ++openDialogs;
        return openPaths;
    }
    std::optional<std::string> AskSaveFile(const std::string& initialName) override {
        saveDialogs.push_back(initialName);
        RunWhileOpen();
        return savePath;
    }
    std::optional<std::string> SaveFolder() override { return saveFolder; }
    std::optional<OptionsValues> RunOptions(const OptionsValues& current) override {
        shownOptions = current;
        RunWhileOpen();
        return options;
    }
    void ShowAbout() override { boxes.push_back("about"); }
    kv::PopupKind ActivePopup() override { return popup; }
    void CancelPopup() override { ++cancelledPopups; }
    void SetClipboard(const std::string& text) override { clipboard.push_back(text); }
    void PlaySound(const std::string& path) override { sounds.push_back(path); }
    void Notice(const std::string& text) override { notices.push_back(text); }
    void SetFigureSource(std::function<kv::TransferFigures()> source) override {
        figures = std::move(source);
    }
    std::vector<std::string> notices;
    std::function<kv::TransferFigures()> figures;  // as the engine gives it to a front end

  private:
    void RunWhileOpen() {
        if (auto f = std::exchange(whileOpen, nullptr)) f();
    }
};

// A UDP socket on loopback that plays the other instance.
class TestPeer {
  public:
    explicit TestPeer(const std::string& host = "127.0.0.1") : m_host(host) {
        m_fd = kv::OpenUdpOn(host, 0);
        port = static_cast<uint16_t>(kv::LocalPort(m_fd.Get()));
    }
    uint16_t port = 0;

    void Send(std::span<const uint8_t> msg, uint16_t toPort) {
        kv::SendTo(m_fd.Get(), msg.data(), msg.size(), "127.0.0.1", toPort);
    }
    // Sends a message stamped with seq and session.
    void SendStamped(std::vector<uint8_t> msg, uint32_t seq, uint32_t session, uint16_t toPort) {
        kv::StampSeqSession(msg, seq, session);
        Send(msg, toPort);
    }
    // The next datagram, pumping the engine's events meanwhile; empty after the time-out.
    std::vector<uint8_t> Receive(int timeoutMs = 2000);
    // Every datagram waiting now.
    std::vector<std::vector<uint8_t>> Drain(int settleMs = 50);
    // The next datagram and the port it came from; empty after the time-out.
    std::vector<uint8_t> ReceiveFrom(uint16_t& fromPort, int timeoutMs = 2000);

  private:
    std::string m_host;
    kv::Fd m_fd;
};

void Pump(int ms = 20);
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 3000);

using RangeVec = std::vector<std::pair<uint32_t, uint32_t>>;
RangeVec RangesIn(const kv::CRangeList& list);

std::vector<uint8_t> HeaderOnly(MessageType type);
// The bytes [offset, offset + n) of a test file whose every byte is known.
std::vector<uint8_t> FileBytes(uint32_t offset, uint32_t n);
std::string Text(std::span<const uint8_t> bytes);
uint32_t SeqOf(std::span<const uint8_t> msg);
// The command line of a copy that speaks only the base protocol, with its timing.
inline kv::CommandLine ClassicCmd() {
    kv::CommandLine cmd;
    cmd.bClassic = true;
    return cmd;
}
uint32_t SessionOf(std::span<const uint8_t> msg);

// Timers that start and stop as usual but never fire: only a test's own calls tick them.
class HeldTimers final : public kv::TimerSource {
  public:
    Id Arm(int, std::function<void()>) override { return ++m_nLast; }
    void Disarm(Id) override {}

  private:
    Id m_nLast = 0;
};

// The engine's control socket as a test sees it: every datagram is recorded as it leaves, and
// while refuse holds an errno every send fails with it.
class ControlTap final : public kv::DatagramIo {
  public:
    struct Datagram {
        std::vector<uint8_t> bytes;
        uint16_t port;
    };
    kv::DatagramIo* real = nullptr;
    std::vector<Datagram> sent;
    std::optional<int> refuse;

    long SendTo(std::span<const uint8_t> msg, const std::string& host, uint16_t port) override {
        if (refuse) {
            errno = *refuse;
            return -1;
        }
        sent.push_back({{msg.begin(), msg.end()}, port});
        return real->SendTo(msg, host, port);
    }
    long SendBatch(const sockaddr_in& to, const kv::OutgoingBatch& batch) override {
        return real->SendBatch(to, batch);
    }
    int Receive(kv::DatagramBatch& batch) override { return real->Receive(batch); }
    long ReceiveOne(std::span<uint8_t> buf, std::string& host, uint16_t& port) override {
        return real->ReceiveOne(buf, host, port);
    }
    bool Waiting() override { return real->Waiting(); }
    int PathDatagramSize(const std::string& host, uint16_t port) override {
        return real->PathDatagramSize(host, port);
    }
};

// A MSG_DATA (unsequenced) carrying data at offset; wLength is 17 + data unless given.
std::vector<uint8_t> DataMessage(uint32_t session, uint32_t offset, std::span<const uint8_t> data,
                                 std::optional<uint16_t> wLength = std::nullopt);
// The two ends of a fresh TCP connection on loopback.
std::pair<kv::Fd, kv::Fd> TcpPair();

class CTransferDlgTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the engine on a free port unless cmd names one; false when start-up failed.
    bool Start(kv::CommandLine cmd = {}, OptionsValues options = {});
    // Starts it with cmd as it stands, so no /port: means the usual fallbacks.
    bool StartAsGiven(kv::CommandLine cmd, OptionsValues options = {});

    // Drives the engine through a request from the peer up to the receiving state; the user
    // saves to savePath (dir/received-NAME unless given).
    void ReceiveOffer(uint32_t fileSize, const std::string& name = "data.bin",
                      std::optional<std::string> savePath = std::nullopt);
    // Offers the file at path to the peer and takes its acceptance up to the sending state.
    void SendOffer(const std::string& path);
    // The user picks the file at path in the open dialog and sends it to the address typed in
    // the address box (the peer's unless given).
    void UserSendsFile(const std::string& path, std::optional<std::string> address = std::nullopt);
    // Starts a fresh engine, its timers held, and brings its session with the peer to state the
    // way the user and the peer bring it there, then runs `then`: READY once a reception from
    // the peer has ended (the peer stays known), ASKING (the user sends a file), SENDING,
    // RECEIVING, CLOSING (the user declines the peer's offer), or PROMPT, where `then` runs
    // while the Save As dialog for the peer's offer is open (the peer is known only once the
    // question is answered). The peer's numbers start again; what it was sent is drained.
    void FreshSessionIn(
        SessionState state, const std::function<void()>& then = [] {});
    // The user presses Reset and, where asked, confirms it.
    void UserResets() {
        const size_t questions = view.questions.size();
        view.answers.push_back(true);
        dlg->OnReset();
        if (view.questions.size() == questions) view.answers.pop_back();
    }
    // Sends the peer's next sequenced message.
    void PeerSend(std::vector<uint8_t> msg);
    // The receiving peer's report that it holds this many bytes of the file.
    void PeerReportsHolding(uint64_t held);
    // Acknowledges a message the engine sent.
    void PeerAck(std::span<const uint8_t> msg);
    // Ticks the resend timer and returns what leaves, acknowledging it unless told not to.
    std::vector<uint8_t> Tick(bool ack = true);

    std::string WritePayload(const std::string& name, const std::string& data);

    // From here on only the test's own OnTimer calls tick the engine's timers (and FeedbackTick
    // the receiver's reports; a held-back redraw stays held); the timers still start and stop as
    // usual.
    void HoldTimers();
    // Ticks the resend timer; true when nothing left.
    bool TickSendsNothing();
    // Sends msg from `from` stamped with seq and session (the peer's unless given) and returns
    // every datagram that comes back to it.
    std::vector<std::vector<uint8_t>> Exchange(TestPeer& from, std::vector<uint8_t> msg,
                                               uint32_t seq,
                                               std::optional<uint32_t> session = std::nullopt);
    // The acknowledgements the engine sends for these numbers.
    std::vector<std::vector<uint8_t>> EngineAcks(std::initializer_list<uint32_t> seqs) const;
    // Sends a MSG_DATA datagram of the peer's session.
    void PeerData(uint32_t offset, std::span<const uint8_t> data);
    // Ticks until the reliable queue is empty; returns each message once, in queue order.
    std::vector<std::vector<uint8_t>> TickAll();
    // Attaches one end of a new loopback TCP connection as the data connection (empty
    // reassembly buffer, as after an accept) and returns the sender's end; engineEnd, when
    // given, gets the engine's descriptor.
    kv::Fd AttachTcpData(int* engineEnd = nullptr);
    // The same through the engine's own listener and accept, which set the stream up for the
    // session's agreement.
    kv::Fd AcceptTcpData(int* engineEnd = nullptr);

    // Every control datagram the engine sent since the last call, in order, as it left. Read
    // right after the engine's turn, an empty list means nothing left at all.
    std::vector<std::vector<uint8_t>> TakeSent();

    // Engine turns a test takes itself, where the event loop would pick the moment.
    void RequestNextPass() { dlg->RequestNextPass(); }
    void OnStatsTick() { dlg->OnStatsTick(); }
    void QueueReliable(std::span<const uint8_t> msg) { dlg->QueueReliable(msg); }
    void OnWorkerNotify(int code, const std::string& text) { dlg->OnWorkerNotify(code, text); }
    void OnTcpDataReceive() { dlg->OnTcpDataReceive(); }
    void OnPeerTimeoutTick() { dlg->OnPeerTimeoutTick(); }
    void AgreeFastLane(uint32_t features) { dlg->AgreeFastLane(features); }
    // The silence after an offer has lasted long enough for a hint.
    void NoAnswerTimeout() { dlg->OnNoAnswer(); }
    int NoAnswerTimerMs() const {
        return dlg->m_timerNoAnswer.isActive() ? dlg->m_timerNoAnswer.interval() : 0;
    }
    // When WAITING looks next whether the session may end; -1 when it does not look.
    int WaitTimerMs() const {
        return dlg->m_timerWait.isActive() ? dlg->m_timerWait.interval() : -1;
    }

    // What the engine holds that neither the user nor the peer sees directly.
    bool Ended() const { return dlg->m_bEnded; }
    kv::DialogModel& Ui() { return dlg->m_ui; }
    bool TimerRunning(kv::TimerId id) const;
    bool ResendTimerActive() const { return TimerRunning(kv::TIMER_RESEND); }
    // True while a reliable message waits for its acknowledgement.
    bool AwaitingAck() const { return !dlg->m_outQueue.IsEmpty(); }
    // The peer as the engine knows it: where control messages go, the data port it accepts
    // datagrams from too, and the transport of the file data.
    struct KnownPeer {
        std::string host;
        int32_t port;
        int32_t dataPort;
        int32_t transport;
        bool operator==(const KnownPeer&) const = default;
    };
    KnownPeer PeerAsKnown() const {
        return {dlg->m_strPeerHost, dlg->m_nPeerPort, dlg->m_nPeerDataPort, dlg->m_nTransport};
    }
    // The sequence number the engine takes next from the peer.
    uint32_t NextPeerSeq() const { return dlg->m_nExpectSeq; }
    // The session number the engine stamps on what it sends.
    uint32_t EngineSession() const { return dlg->m_nSessionId; }
    // The bytes counted as done: received here, or reported by the receiver.
    uint64_t BytesDone() const { return dlg->m_transfer.nBytesDone; }
    // The control socket, for what the kernel says of it.
    int ControlSocket() const { return dlg->m_sockControl.Handle(); }
    // The TCP data connection and listener, and the bytes of a message not yet whole.
    bool TcpDataOpen() const { return dlg->m_sockTcpData.IsOpen(); }
    bool TcpListening() const { return dlg->m_sockTcpListen.IsOpen(); }
    size_t TcpBytesHeld() const { return dlg->m_tcpFramer.Held() + dlg->m_tcpGroups.Held(); }
    // The receiver's missing ranges, in the list's order.
    RangeVec Missing() const;
    // The distinct bytes the receiver has asked for in this session, on the sending side.
    uint64_t RequestedBytes() const { return dlg->m_transfer.requested.Bytes(); }
    // The scratch log of the reception, written through to the disk.
    std::filesystem::path ScratchLog();
    // The job the engine hands the sender thread, and their shared events; a test stands in for
    // the thread where it reports.
    kv::SendJob& Job() { return dlg->m_job; }
    kv::SenderShared& Link() { return *dlg->m_shared; }

    // Faults and states a test cannot bring about from outside.
    void SetMissing(const RangeVec& ranges);
    void BreakScratchLog() { dlg->m_pRecvFile->setstate(std::ios::badbit); }
    void FeedbackTick() { dlg->OnFeedbackTick(); }
    void HeartbeatTick() { dlg->OnHeartbeatTick(); }
    void RetransmitTimeout() { dlg->OnRetransmitTimeout(); }
    // How long the retransmission timer waits, in milliseconds; 0 when it is not armed.
    int RetransmitTimerMs() const {
        return dlg->m_timerRetransmit.isActive() ? dlg->m_timerRetransmit.interval() : 0;
    }
    bool RedrawPending() const { return dlg->m_timerRedraw.isActive(); }
    bool FeedbackTimerActive() const { return dlg->m_timerFeedback.isActive(); }
    // The number the engine gives its next reliable message, as after that many messages.
    void SetNextSeq(uint32_t seq) { dlg->m_nNextSeq = seq; }

    std::filesystem::path dir;
    RecordingView view;
    std::unique_ptr<kv::CTransferDlg> dlg;
    TestPeer peer;
    uint32_t peerSession = 0x1234ABCD;
    uint32_t peerSeq = 0;
    uint32_t clock = 100000;
    // The engine's microsecond clock runs as the real one, ahead by what a test steps; shared
    // with the sender thread, which may outlive the test.
    std::shared_ptr<std::atomic<uint64_t>> usAhead = std::make_shared<std::atomic<uint64_t>>(0);
    HeldTimers heldTimers;
    ControlTap control;  // control.refuse makes the engine's sends fail
};
