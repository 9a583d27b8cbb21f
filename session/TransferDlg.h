#pragma once
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <array>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/Handshake.h"
#include "options/CommandLine.h"
#include "platform/Clock.h"
#include "platform/DatagramIo.h"
#include "platform/Rand.h"
#include "protocol/BigFileMessages.h"
#include "protocol/MessageTable.h"
#include "protocol/Messages.h"
#include "protocol/ReliableQueue.h"
#include "protocol/ReorderBuffer.h"
#include "protocol/RttEstimator.h"
#include "protocol/SealedName.h"
#include "protocol/SessionState.h"
#include "protocol/TcpFramer.h"
#include "protocol/Widths.h"
#include "scratch/ReceiveStore.h"
#include "scratch/ScratchFile.h"
#include "session/DialogModel.h"
#include "session/EngineTimer.h"
#include "session/FastLaneState.h"
#include "session/FolderSet.h"
#include "session/SessionSocket.h"
#include "session/TransferState.h"
#include "session/View.h"
#include "session/WideFileState.h"
#include "transfer/FileDigest.h"
#include "transfer/OpenAhead.h"
#include "transfer/RangeUnion.h"
#include "transfer/RateControl.h"
#include "transfer/ReceiveMeter.h"
#include "transfer/SealedLink.h"
#include "transfer/SenderShared.h"
#include "transfer/StreamGroups.h"

class CTransferDlgTest;

namespace kv {

enum TimerId : uint32_t { TIMER_RESEND = 44, TIMER_STATS = 45, TIMER_WAIT = 46 };
constexpr int RESEND_PERIOD_MS = 2000;
constexpr int STATS_PERIOD_MS = 8000;
constexpr int WAIT_PERIOD_MS = 1000;
constexpr int FAST_WAIT_PERIOD_MS = 50;  // two copies in the fast lane close at once
// The box of a timer that cannot be started; "Gak!" and its dots are the original text's own.
inline constexpr const char* TIMER_FAILED_TEXT = "Gak! SetTimer failed.. out of timer resources..?";
inline constexpr const char* ASKING_TEXT = "Asking for send permission...";
inline std::string FolderRefusal(const std::string& path) {
    return "Cannot send the folder " + path +
           ": a folder needs another Kestrovan in the fast lane.";
}
enum SysCommand : uint32_t { ID_SYS_ABOUT = 16, ID_SYS_SOUND = 32 };
enum DialogResult : int { IDOK = 1, IDCANCEL = 2 };
enum SizeType : int { SIZE_RESTORED = 0, SIZE_MINIMIZED = 1 };

constexpr uint16_t DEFAULT_PORT = 25999;
constexpr size_t HISTORY_MAX = 20;  // entries of the address history
// Room for a burst at the link's rate, and for the moments this copy is busy elsewhere: the data
// datagrams arrive on the control socket.
constexpr int CONTROL_RCVBUF = 32 * 1024 * 1024;
constexpr size_t DATAGRAMS_PER_WAKEUP = 64;
constexpr int TCP_BLOCKS_PER_WAKEUP = 4;  // reads of the TCP data stream per notification
constexpr size_t MAX_DATAGRAM = 65536;    // what a peer in the fast lane may send
constexpr int STATS_REDRAW_MS = 100;      // the statistics texts change at most this often

extern std::string g_strWorkDir;

// WM_WORKER_NOTIFY: the sender thread's notice, with the text reported with it.
struct WorkerNotifyEvent : QEvent {
    WorkerNotifyEvent(int code, std::string text)
        : QEvent(Type()), nCode(code), strText(std::move(text)) {}
    static QEvent::Type Type() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    int nCode;
    std::string strText;
};

// The main dialog and session controller: it owns the sockets, the reliable queue, the range
// list, the open files, the timers and the sender thread, and every handler of the session
// runs on its thread. Its handlers live in files by subsystem; the user is reached only
// through the view.
class CTransferDlg : public QObject {
    Q_OBJECT
  public:
    // Settings a front end gives before start-up: the command line and the initial options.
    struct Settings {
        CommandLine cmd;
        OptionsValues options;
    };

    CTransferDlg(CView& view, Settings settings);
    ~CTransferDlg() override;

    // Runs the dialog: start-up, the modal loop, teardown. Returns IDOK or IDCANCEL.
    int DoModal();
    bool StartUpFailed() const { return m_bStartUpFailed; }
    // Whether this run sent or received its file; every one, when several were given together.
    bool FileTransferred() const { return m_bFileTransferred && m_nFilesSent >= m_nFilesGiven; }
    // Whether this session runs in the fast lane: the offer and its answer both showed it.
    bool FastLane() const { return m_lane.nFeatures != 0; }

    // Commands of the window.
    void OnSendFile();
    void OnSendFolder();
    void OnReset();
    void OnOK();
    void OnClose();
    // The exit of every fatal error; the peer of a transfer is told.
    void OnCancel();
    // The Escape key: ends at once, without a question and without a word to the peer.
    void OnEscape();
    void OnOptions();
    // The code button: a fresh code for this copy's sealed sessions, shown and copied.
    void OnNewCode();
    void OnSysCommand(uint32_t id);
    void OnLButtonDblClk();
    void OnSize(int type);
    void OnTimer(uint32_t id);
    bool event(QEvent* e) override;

    const DialogModel& Model() const { return m_ui; }
    SessionState State() const { return m_nState; }
    uint16_t LocalPort() const { return static_cast<uint16_t>(m_nLocalPort); }

    // Tests drive time through this seam, the sender thread's too; before OnInitDialog.
    void SetClock(kv::Clocks clocks);
    // Every timer of the engine runs on this source from now on (the event loop's when null).
    void SetTimerSource(kv::TimerSource* source);
    // Waits until the digest its thread may be computing is done and told: a simulation in
    // virtual time lets no time pass meanwhile, so that a run is the same every time.
    void AwaitDigest() { m_digest.Wait(); }
    // Starts what runs the sender's steps in place of its thread, for a simulation that runs
    // them on its own schedule; before OnInitDialog. It must set evWorkerReady once the steps
    // are open, and runs them until evQuit.
    using SenderStart = std::function<void(std::shared_ptr<kv::SenderShared> shared)>;
    void SetSenderStart(SenderStart start) { m_senderStart = std::move(start); }
    // Every datagram of the control socket leaves and arrives through this seam, so that a test
    // sees each one as it goes or runs the session on a simulated path; the default is the socket
    // itself, SocketIo(). The sender thread's data socket has its own, SenderShared::dataIo.
    void SetDatagramIo(kv::DatagramIo& io) { m_io = &io; }
    kv::DatagramIo& SocketIo() { return m_socketIo; }

    // Start-up steps, public so that a test can run them without the modal loop.
    bool OnInitDialog();
    void DestroyWindow();

    void SetState(SessionState state);
    uint32_t NewSessionId();

    // Receive notifications routed by CSessionSocket. OnControlReceive takes a batch of
    // datagrams.
    void OnControlReceive();
    void OnTcpDataReceive();
    void OnTcpAccept();

  private:
    friend class ::CTransferDlgTest;

    // Everything below is the session's state, the engine's own; members keep the names the
    // protocol's descriptions use, so that each handler reads like its description.
    // Bound texts.
    std::string m_strAddress;
    std::string m_strStatus;
    std::string m_strPercent;
    std::string m_strBytes;
    std::string m_strEta;

    std::shared_ptr<kv::SenderShared> m_shared;
    std::thread m_worker;
    bool m_bWorkerRunning = false;  // stands for m_pWorker
    kv::SendJob& m_job;

    CSessionSocket m_sockControl;
    CSessionSocket m_sockTcpData;
    CSessionSocket m_sockTcpListen;

    uint32_t m_nLocalPort = DEFAULT_PORT;
    uint32_t m_nResendTimer = 0;
    uint32_t m_nStatsTimer = 0;
    uint32_t m_nWaitTimer = 0;
    bool m_bWantExit = false;
    bool m_bTcpFallback = false;
    bool m_bMultiServer = false;
    std::string m_strCmdFile;
    // Files chosen together that wait, in order, for sessions of their own after this one.
    std::deque<std::string> m_filesQueued;
    size_t m_nFilesGiven = 0;  // how many were chosen together
    size_t m_nFilesSent = 0;
    bool m_bSetRefused = false;  // the peer took no set: the files chosen go one after another
    std::string m_strAutoAccept;
    std::string m_strPeerHost;
    int32_t m_nPeerPort = 0;
    int32_t m_nPeerDataPort = 0;
    int32_t m_nTransport = TRANSPORT_UDP;
    SessionState m_nState = STATE_READY;
    uint32_t m_nNextSeq = 0;
    uint32_t m_nExpectSeq = 0;
    uint32_t m_nSessionId = 0;
    uint32_t m_nPeerSessionId = 0;
    int32_t m_nPacketSize = kv::DEFAULT_PACKET_SIZE;
    kv::CReliableQueue m_outQueue;
    std::string m_strLocalPath;
    std::string m_strScratchPath;
    uint64_t m_nFileSize = 0;
    std::unique_ptr<kv::ScratchLog> m_pRecvFile;
    std::unique_ptr<std::istream> m_pSendFile;
    kv::CRangeList& m_ranges;
    TransferState m_transfer;
    // Sending: the base protocol's automatic rate, which paces RATE_AUTO outside the fast lane.
    // It outlives the session on purpose: the receiver's last word paces the next session too
    // until its own receiver reports, often the same peer with the next file.
    kv::AutoRate m_autoRate;
    // The controller the automatic rate follows, chosen at agreement: the fast lane's on its
    // sending side, else m_autoRate.
    const kv::RateController* m_pRate = &m_autoRate;
    // Reads of the TCP data stream: many messages per read, each taken in place, and their
    // records opened on a pool of its own (taking a record may run the event loop, and with it
    // the datagrams' opening) while the ones before are taken.
    kv::TcpFramer m_tcpFramer{1024 * 1024, kv::MAX_MESSAGE};
    kv::CSealPool m_tcpOpenPool{kv::SealPoolWorkers()};
    kv::CStreamGroups m_tcpGroups{m_tcpFramer.Capacity(), m_tcpOpenPool};

    // Window plumbing.
    void UpdateData(bool bSaveAndValidate);
    void SetCaption(int id, const std::string& text);
    void EnableControl(int id, bool enable);
    void SetWindowTitle(const std::string& title);
    void SetProgressPos(int pos);
    void Render();
    void Box(const std::string& text, BoxIcon icon = BoxIcon::None);
    void EndDialog(int result);
    uint32_t SetTimer(uint32_t id, int periodMs);
    void KillTimer(uint32_t id);
    // Stops the timer whose id the member holds, if any, and clears the member.
    void StopTimer(uint32_t& timerId);
    void StopAllTimers();
    EngineTimer* TimerFor(uint32_t id);

    // The files chosen (a folder when folder is set), or the one given, offered to the peer.
    void SendChosen(bool folder);
    std::optional<std::string> ChoosePath(bool folder);
    void SendRequest(const std::string& name, uint64_t size);

    // Start-up.
    bool OpenControlSocket();
    bool StartSenderThread();
    bool FailStartUp(const std::string& text);
    void ApplyCommandLine();
    void PostSendFileClick();
    // The next file chosen together with the last one, offered in a session of its own; false
    // when none is left.
    bool SendNextQueuedFile();
    void OnWorkerNotify(int code, const std::string& text);
    void StopSenderThread();

    // State entry actions.
    void EnterShutdown();
    void EnterReady();
    void EnterAsking();
    void EnterReceiving();
    void EnterSending();
    void EnterClosing();
    void EnterPrompt();
    void EnterWaiting();
    void CloseSendFile();
    void CloseRecvFile();
    bool StartStatsTimer();
    void SendCloseNow();
    void TellPeerOnError();
    // The ways a session ends with a word to the user: the transfer ends and the session waits;
    // the same after an error, the peer told at once; a fatal error shuts the session down.
    void EndTransfer(const std::string& text);
    void EndTransferOnError(const std::string& text);
    void ShutDown(const std::string& text);
    // Asks the sender thread to leave its pass, which it does after at most one more message
    // and its pause, and takes the job lock it gives up.
    std::unique_lock<std::mutex> StopPassAndLock();

    // Whether the asked peer is there: ICMP errors for the offer, a hint after a silence.
    void StartNoAnswerTimer();
    void TakeNetErrors();
    void OnNoAnswer();

    // Peer time-out (/timeout:).
    void StartPeerTimeout();
    void NotePeerDatagram();
    void OnPeerTimeoutTick();

    // Reliable channel.
    void QueueReliable(std::span<const uint8_t> msg);
    void SendUnsequenced(std::span<const uint8_t> msg);
    // False when the send failed; in the fast lane a datagram refused for a moment is lost
    // rather than failed (ControlSent).
    bool TrySendUnsequenced(std::span<const uint8_t> msg);
    bool ControlSent(long sent, size_t len);
    bool AckAndFilter(std::span<const uint8_t> msg, const std::string& fromHost, uint16_t fromPort);
    bool SendAck(uint32_t seq, const std::string& toHost, uint16_t toPort);
    void OnResendTick();
    void SendClose();
    // room: where a sealed record of msg's length may be opened; ahead: the record as it opened
    // ahead of its turn, if it did.
    void OnDatagram(std::span<const uint8_t> msg, size_t sentLength, const std::string& fromHost,
                    uint16_t fromPort, std::span<uint8_t> room,
                    const kv::COpenAhead::Opening* ahead);
    void OnBatchDatagram(size_t i, std::string& fromHost, uint16_t& fromPort);
    // Whether bytes lie in the batch's buffers, which hold still until the batch is handled.
    bool InBatch(std::span<const uint8_t> bytes) const;
    void TakeOneDatagram();
    void Dispatch(std::span<const uint8_t> msg, const std::string& fromHost, uint16_t fromPort);
    void OnData(std::span<const uint8_t> msg);
    void OnPeerClose();
    void OnAck(std::span<const uint8_t> msg);
    void NoteAcked(uint32_t seq);

    // Negotiation.
    void OnSendRequest(std::span<const uint8_t> msg, const std::string& fromHost,
                       uint16_t fromPort);
    // The question and the reply, once a sealed session has its keys or at once otherwise.
    void AnswerOffer(std::span<const uint8_t> msg, const std::string& fromHost, uint16_t fromPort);
    std::optional<std::string> NoRoomFor(const std::string& name, uint64_t size,
                                         const std::optional<std::string>& target) const;
    bool AutoAccepts(const std::string& host);
    void DeclineOffer();
    void RefuseOffer(std::span<const uint8_t> request, const std::string& fromHost,
                     uint16_t fromPort, const std::string& why);
    void OnSendReply(std::span<const uint8_t> msg);
    void OnTcpPort(std::span<const uint8_t> msg);
    void OnSetTransport(std::span<const uint8_t> msg);
    void OpenTcpListener();
    void AddToHistory(const std::string& address);
    void OnPeerReached();
    std::optional<std::string> TakePeerAddress();
    bool ApplyTransportChange(bool bTcp);

    // Passes.
    void RequestNextPass();
    void OnChunkRequest(std::span<const uint8_t> msg);
    void OnPassStart();
    void OnPassDone();
    void EndPass();
    void OnRateReport(std::span<const uint8_t> msg);
    // The sender thread paces by this controller from now on.
    void FollowRate(const kv::RateController& rate);
    void OnComplete();
    void OnWorkerPassDone();
    void RepeatSmallPass();
    // What storing a chunk came to: bytes are still missing, the file is complete (and the
    // reception closing), or a failure shut the session down.
    enum class Stored { More, Complete, ShutDown };
    // record is the chunk as the base scratch log keeps it; data its bytes alone.
    Stored StoreChunk(std::span<const uint8_t> record, std::span<const uint8_t> data,
                      uint64_t offset);
    // The fast lane's bookkeeping of a numbered datagram of the pass.
    void NoteDataDatagram(const kv::DataTrailer& trailer, uint64_t offset, uint32_t length,
                          bool inside);
    void AskForRepairs();
    void FlushScratch();
    // The whole messages the TCP framer holds; false once the stream block is done with.
    bool TakeTcpMessages();
    // The records queued until only keep groups are left; false as TakeTcpMessage.
    bool TakeTcpQueued(size_t keep);
    // Ends the stream: nothing of it after this record is taken.
    void RefuseTcpStream();
    // Forgets the stream's groups, as a new stream does.
    void ClearTcpGroups();
    // One message of the stream, as its record opened ahead where the stream seals; false once
    // the stream block is done with.
    bool TakeTcpMessage(std::span<const uint8_t> msg, const kv::COpenAhead::Opening* ahead);
    void QueueChunkRequests(const kv::RangeSource& ranges);
    void CompleteReception(BoxIcon icon);
    void OnStatsTick();
    void OnSound();

    // Scratch file.
    // What resuming found: no log of this file to resume, a log resumed, or a failure that shut
    // the session down.
    enum class Resumed { NoLog, Yes, ShutDown };
    Resumed SetupResumeKV();
    bool KnitTransFile(const std::string& scratchPath, const std::string& outputPath);
    bool SetupScratchFile();
    std::string ScratchPathFor(const std::string& savedName) const;
    // What a reception of the offer would take up again, for its question; empty for nothing.
    std::string ResumeHint(const std::string& offeredName, const std::string& savedName,
                           uint64_t size) const;
    void AnnounceResume();

    // Statistics.
    void UpdateStats();
    // UpdateStats at most every STATS_REDRAW_MS on the engine's clock; a change held back is
    // drawn when that time is up.
    void UpdateStatsSoon();
    TransferFigures Figures() const;
    uint64_t SenderBytesDone() const;

    // Fast lane.
    void OfferFastLane(std::span<uint8_t> request);
    void TakeFastLane(std::span<const uint8_t> request, std::span<uint8_t> reply);
    void AgreeFastLane(uint32_t features);
    bool FastChannel() const;
    bool SendHead();
    bool SendSequenced(
        std::span<const uint8_t> msg);  // false when it failed and ended the transfer
    bool WarnAfterManyTries();
    void SendWindow();
    // The fast channel's window: wider while a set's statement goes.
    size_t ControlWindow() const;
    void ArmRetransmit();
    bool HeadOvertaken() const;
    void RetransmitHead();
    void OnFastAck(uint32_t seq);
    bool HoldIfAhead(std::span<const uint8_t> msg, const std::string& fromHost, uint16_t fromPort);
    void DeliverHeld();
    int WaitMs() const;
    bool OwesPeerNothing() const;
    bool TakeFastAck(uint32_t seq, kv::CReliableQueue::Taken& taken);
    kv::Acceptance LaneAcceptance(uint8_t type) const;
    void LingerForPeer();
    void OnLingerAck(std::span<const uint8_t> msg);
    void OnRetransmitTimeout();
    void OnFeedback(std::span<const uint8_t> msg);
    void OnHeartbeatTick();
    void OnFeedbackTick();
    bool DataTrailers() const;
    bool Repairs() const;
    bool BigDatagrams() const;
    void EndFastLane();
    std::string FastLaneMark() const;

    // Sealed sessions.
    bool MustSeal() const;  // /code: or /sealed
    // "Check code 381 402 with the receiver." once keys are agreed; empty otherwise.
    std::string CheckCodeText(const char* peer) const;
    long SendControl(std::span<const uint8_t> msg, const std::string& host, uint16_t port);
    void SendHandshake(std::span<const uint8_t> msg);
    std::optional<std::span<const uint8_t>> OpenFromPeer(std::span<const uint8_t> msg,
                                                         std::span<uint8_t> out,
                                                         const kv::COpenAhead::Opening* ahead);
    void StartSenderSealing(std::span<const uint8_t> request, uint32_t seq);
    bool StartReceiverSealing(std::span<const uint8_t> request, const std::string& fromHost,
                              uint16_t fromPort);
    void OnSealHello(std::span<const uint8_t> msg);
    void OnSealConfirm(std::span<const uint8_t> msg);
    void OnSealConfirmed();
    void OnSealReply(std::span<const uint8_t> msg);
    // With a code, the request's name is neutral and the real one follows under the keys.
    bool SealsName() const;
    void SendSealedName();
    void OnFileName(std::span<const uint8_t> msg);
    // The name the offer stands for: the sealed one where it came so, else the request's.
    std::string OfferedName(const kv::SendRequest& request) const;
    void UseKeys(const kv::seal::SessionKeys& keys, bool sending);
    bool DataRecords() const;
    void SealDataRecords(std::span<const uint8_t> reply);
    void OnSealTick();
    void EndSealing();

    // Files of any size, in the fast lane: 64-bit data, the written-once store and the digest.
    bool WideFiles() const;
    kv::Offsets Offsets() const { return m_lane.offsets; }
    uint64_t OfferedFileSize(std::span<const uint8_t> request, uint32_t size32);
    bool SetupStore();
    void StartFileDigest();
    // Sending: the digest's rest read from the file, after what the first pass hashed, if any.
    void ReadSendDigest();
    Q_INVOKABLE void OnDigestTick();
    void OnFileDigest(std::span<const uint8_t> msg);
    void BeginCheck(BoxIcon icon);
    void FinishCheck();
    void FinishReception(BoxIcon icon, const std::string& text = "File received.");
    void EndWideFiles();
    // The question's yes: the reply, and the reception begins.
    void AcceptOffer(std::span<const uint8_t> request);

    // Several files or a folder in one session.
    bool PrepareSet(const std::string& path);  // false when it ended the transfer
    std::string SetRequestName(const std::string& path) const;
    void OnSetAgreed();
    void DropSet();
    bool SetOffered(std::span<const uint8_t> request) const;
    void AwaitSetStatement(std::span<const uint8_t> request, const std::string& fromHost,
                           uint16_t fromPort);
    void OnSetStatementPart(std::span<const uint8_t> msg);
    size_t SetMessageSize() const;
    void StartSetDigests();
    void OnSetHashTick();
    void OnSetDigests(std::span<const uint8_t> msg);
    std::optional<std::string> NoRoomForSet(const std::string& folder) const;
    void AnswerSetOffer();
    bool StartSetMatch();
    void OnSetMatchTick();
    void WaitForSetNames();
    void OnSetCheckTick();
    void SetFigures(TransferFigures& figures) const;
    std::string SetSentText() const;

    CView& m_view;
    Settings m_settings;
    DialogModel m_ui;
    kv::ClockFn m_clock = kv::MsClock;
    kv::UsClockFn m_usClock = kv::UsClock;
    kv::SocketIo m_socketIo;
    kv::DatagramIo* m_io = &m_socketIo;
    SenderStart m_senderStart;
    kv::Rand15 m_rand;
    QEventLoop m_loop;
    bool m_bEnded = false;
    int m_nResult = IDCANCEL;
    bool m_bStartUpFailed = false;
    bool m_bFileTransferred = false;
    EngineTimer m_timerResend;
    EngineTimer m_timerStats;
    EngineTimer m_timerWait;
    EngineTimer m_timerPeer;
    EngineTimer m_timerRedraw;
    EngineTimer m_timerNoAnswer;
    uint32_t m_dwStatsDrawn = 0;  // when UpdateStats last ran, on m_clock

    // The control socket's batches, in two rooms, so that one batch's chunks are written while
    // the next comes in; a handler that runs a nested loop (a box, a question) leaves the rest of
    // its batch to the receive notifications of that loop, in order.
    kv::DatagramBatch m_batch{DATAGRAMS_PER_WAKEUP, MAX_DATAGRAM};
    // The batch's sealed records open here, each where it lies in the batch, so that their
    // chunks go to the store together. Its pages are taken only once a session seals.
    std::unique_ptr<uint8_t[]> m_opened = std::make_unique_for_overwrite<uint8_t[]>(m_batch.Room());
    // The batch's records are opened there on several cores as the batch comes in; the records
    // of the TCP data stream likewise, each block's together.
    kv::CSealPool m_openPool{kv::SealPoolWorkers()};
    kv::COpenAhead m_ahead{DATAGRAMS_PER_WAKEUP * kv::DatagramBatch::MAX_SEGMENTS, m_openPool};
    bool m_bInBatch = false;
    size_t m_nBatchNext = 0;
    size_t m_nBatchCount = 0;
    bool m_bPeerReached = false;     // asking: the peer has answered in this session
    uint32_t m_nSilenceSession = 0;  // the session m_dwSilenceSince counts for; 0 for none
    uint32_t m_dwSilenceSince = 0;   // when the peer was last heard from, or the wait began

    // The fast lane's state; all of it belongs to one session and goes with STATE_READY.
    FastLaneState m_lane;
    kv::ReorderBuffer m_reorder;  // the peer's messages that came ahead of a gap
    EngineTimer m_timerRetransmit;
    EngineTimer m_timerHeartbeat;
    EngineTimer m_timerFeedback;                         // receiving: the reports
    std::vector<std::pair<uint64_t, uint64_t>> m_holes;  // kept for its storage

    // Files of any size.
    WideFileState m_wide;
    // Sending: of the file being sent. Receiving: of the partial file once every byte is held.
    // A run's end is told at once, by a call by name that carries nothing the hashing thread
    // wrote; the timer, running while a result is awaited, looks as well.
    kv::CFileDigest m_digest{
        [this] { QMetaObject::invokeMethod(this, "OnDigestTick", Qt::QueuedConnection); }};
    EngineTimer m_timerDigest;

    FolderSet m_set;  // goes with the fast lane

    // Sealed sessions; they go with the fast lane.
    std::unique_ptr<kv::seal::SenderHandshake> m_sealSender;
    std::unique_ptr<kv::seal::ReceiverHandshake> m_sealReceiver;
    std::shared_ptr<kv::SealedLink>
        m_sealed;                        // the keys, once agreed; the sender thread shares them
    bool m_bSealConfirmed = false;       // sending: the receiver proved its keys
    std::vector<uint8_t> m_sealRequest;  // receiving: the request, answered once keys stand
    // Sending: the name and time the request leaves out; receiving: what the sender told.
    std::optional<kv::SealedName> m_sealedName;
    bool m_bAwaitingName = false;  // receiving: keys stand, the name has yet to come
    EngineTimer m_timerSeal;       // resends this side's step until the next one comes
    int m_nSealTries = 0;
    std::vector<uint8_t> m_sealBuf = std::vector<uint8_t>(MAX_DATAGRAM);
};

}  // namespace kv
