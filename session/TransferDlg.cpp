/*
 * Builds the dialog, runs it from start-up through the modal loop to teardown, and gives the
 * session's handlers their window, timer and progress services. Handlers change the bound texts or
 * the dialog model, and Render hands the whole model to the view. Three timers are addressed by
 * id, which lets SetTimer report failure as 0; the others are used directly as objects. Clocks and
 * the timer source are put in place before start-up.
 */
#include "session/TransferDlg.h"

#include <algorithm>

#include "options/AddressHistory.h"

namespace kv {

// Start-up creates the scratch directory under this path, so it has to be set before OnInitDialog
// runs.
std::string g_strWorkDir;

// The job and the range list are references into the shared block, so m_shared must stay declared
// ahead of them in the class: members are initialised in declaration order.
CTransferDlg::CTransferDlg(CView& view, Settings settings)
    : m_shared(std::make_shared<kv::SenderShared>()),
      m_job(m_shared->job),
      m_ranges(m_shared->ranges),
      m_view(view),
      m_settings(std::move(settings)) {
    const OptionsValues& o = m_settings.options;
    m_nPacketSize = o.nPacketSize;
    // The job is written without its lock here because the sender thread starts only in
    // OnInitDialog.
    m_job.nPacketSize = o.nPacketSize;
    m_job.nRateMode = o.nRateMode;
    m_job.fLimitKps = o.fLimitKps;
    m_bTcpFallback = o.bTcpFallback;
    m_ui.history = m_view.SavedHistory();
    // A saved list of 25 entries keeps its first 20. Start-up inserts a new address at the front,
    // so the tail is the part to lose.
    if (m_ui.history.size() > HISTORY_MAX) m_ui.history.resize(HISTORY_MAX);
    m_ui.kept = m_ui.history;
    for (auto [timer, id] :
         {std::pair{&m_timerResend, TIMER_RESEND}, std::pair{&m_timerStats, TIMER_STATS},
          std::pair{&m_timerWait, TIMER_WAIT}}) {
        // The closure takes its own copy of the id, since the loop's variable is gone by the time
        // the timer fires.
        connect(timer, &EngineTimer::timeout, this, [this, id = id] { OnTimer(id); });
    }
    m_view.SetFigureSource([this] { return Figures(); });
    m_timerRetransmit.setSingleShot(true);
    connect(&m_timerRetransmit, &EngineTimer::timeout, this, [this] { OnRetransmitTimeout(); });
    connect(&m_timerHeartbeat, &EngineTimer::timeout, this, [this] { OnHeartbeatTick(); });
    connect(&m_timerSeal, &EngineTimer::timeout, this, [this] { OnSealTick(); });
    connect(&m_timerFeedback, &EngineTimer::timeout, this, [this] { OnFeedbackTick(); });
    connect(&m_timerDigest, &EngineTimer::timeout, this, [this] { OnDigestTick(); });
    m_timerNoAnswer.setSingleShot(true);
    connect(&m_timerNoAnswer, &EngineTimer::timeout, this, [this] { OnNoAnswer(); });
    m_timerRedraw.setSingleShot(true);
    connect(&m_timerRedraw, &EngineTimer::timeout, this, [this] {
        // EnterClosing leaves this timer running, so a held-back redraw can come due after the
        // reception has ended; it is dropped then.
        if (m_nState == STATE_RECEIVING) UpdateStats();
    });
}

CTransferDlg::~CTransferDlg() {
    // The view is only referred to and can outlive the dialog, while the source it was given
    // captures this object.
    m_view.SetFigureSource({});
    m_shared->link.Disconnect();
    // Destroying a joinable std::thread would terminate the program. A detached one holds its own
    // share of the shared block and can finish on that.
    if (m_worker.joinable()) m_worker.detach();
}

int CTransferDlg::DoModal() {
    if (OnInitDialog()) {
        m_view.ShowWindow();
    } else {
        m_bStartUpFailed = true;
    }
    // Start-up can already have called EndDialog, and an exit requested before exec is forgotten
    // by the event loop. Without the flag the loop would start with nothing left to end it.
    if (!m_bEnded) m_loop.exec();
    DestroyWindow();
    return m_nResult;
}

void CTransferDlg::EndDialog(int result) {
    m_bEnded = true;
    m_nResult = result;
    m_loop.exit(result);
}

void CTransferDlg::SetClock(kv::Clocks clocks) {
    m_clock = std::move(clocks.ms);
    // Copied here and moved only in the next line; the other way round, the dialog would be left
    // with an empty clock. The shared copy is written without a lock, so this must precede the
    // thread's start.
    m_usClock = clocks.us;
    m_shared->usClock = std::move(clocks.us);
}

void CTransferDlg::SetTimerSource(kv::TimerSource* source) {
    // A new EngineTimer member has to be added to this list, or it would keep running on real time
    // in a simulation.
    for (EngineTimer* timer : {&m_timerResend, &m_timerStats, &m_timerWait, &m_timerPeer,
                               &m_timerRedraw, &m_timerNoAnswer, &m_timerRetransmit,
                               &m_timerHeartbeat, &m_timerFeedback, &m_timerDigest, &m_timerSeal})
        timer->UseSource(source);
}

// Window plumbing ----------------------------------------------------------------------------

void CTransferDlg::UpdateData(bool bSaveAndValidate) {
    // True reads the address from the view, cut to 256 bytes; false sends the bound texts the
    // other way.
    if (bSaveAndValidate) {
        m_strAddress = m_view.ReadAddress().substr(0, 256);
        return;
    }
    // Written to the address box, the text selects the list entry it matches.
    const auto entry = kv::HistoryMatch(m_ui.history, m_strAddress);
    // On a match the box shows the history entry as it is stored, while m_strAddress keeps its own
    // text.
    m_ui.strAddress = entry ? m_ui.history[*entry] : m_strAddress;
    m_ui.strStatus = m_strStatus;
    m_ui.strPercent = m_strPercent;
    m_ui.strBytes = m_strBytes;
    m_ui.strEta = m_strEta;
    Render();
}

void CTransferDlg::SetCaption(int id, const std::string& text) {
    m_ui.controls[id].strCaption = text;
    Render();
}

void CTransferDlg::EnableControl(int id, bool enable) {
    m_ui.controls[id].bEnabled = enable;
    Render();
}

void CTransferDlg::SetWindowTitle(const std::string& title) {
    m_ui.strTitle = title;
    Render();
}

void CTransferDlg::SetProgressPos(int pos) {
    m_ui.nProgress = pos;
    Render();
}

void CTransferDlg::Render() {
    m_view.Render(m_ui);
}

TransferFigures CTransferDlg::Figures() const {
    // This side sends while its file is open: past the end of the transfer too, until the
    // next session.
    const bool sender = m_pSendFile != nullptr;
    TransferFigures figures;
    figures.bActive = m_nState == STATE_RECEIVING || m_nState == STATE_SENDING;
    figures.bSending = sender;
    figures.bComplete = m_transfer.bComplete;
    figures.nBytesDone = sender ? SenderBytesDone() : m_transfer.nBytesDone;
    figures.nFileSize = m_nFileSize;
    // The sending side's own count is live, the receiver's reaches it in reports.
    figures.nBytesMoved = static_cast<uint32_t>(
        sender ? static_cast<uint64_t>(m_job.nBytesSent.load()) : m_transfer.nBytesDone);
    figures.nPass = m_transfer.nPass;
    figures.nBytesResumed = m_transfer.nBytesResumed;
    // The thread stamps the first send, then the last: read in that order, a last stamp not
    // seen yet counts as no time.
    const uint64_t first = sender ? m_job.nFirstSentUs.load() : m_transfer.nFirstDataUs;
    const uint64_t last = sender ? m_job.nLastSentUs.load() : m_transfer.nLastDataUs;
    // The comparison guards an unsigned subtraction: stamps of 5000 and 12000 give 7000, but a
    // first of 5000 with a last still at 0 gives 0 instead of wrapping to a huge time.
    figures.nDataUs = last > first ? last - first : 0;
    if (!sender)
        figures.strKeptPath = m_wide.store ? m_wide.store->PartialPath() : m_strScratchPath;
    SetFigures(figures);
    return figures;
}

// What the receiver holds as far as this side knows: in the fast lane its reports tell, many
// times a second. A base receiver reports every 8 s, so what it held when the pass began and
// what the pass has sent since stand for it in between.
uint64_t CTransferDlg::SenderBytesDone() const {
    if (DataTrailers()) return m_transfer.nBytesDone;
    const auto sent = static_cast<uint64_t>(m_job.nBytesSent.load() - m_transfer.nPassSentFrom);
    // With 600 bytes held at the start of the pass and 500 sent since, the estimate is 1100, which
    // a file of 1000 bytes caps at 1000. The larger of this and the last report counts, so the
    // figure does not fall below what the receiver has confirmed.
    return std::max(m_transfer.nBytesDone, std::min(m_nFileSize, m_transfer.nPassHeld + sent));
}

void CTransferDlg::Box(const std::string& text, BoxIcon icon) {
    m_view.MessageBox(text, icon);
}

// Timers -------------------------------------------------------------------------------------

EngineTimer* CTransferDlg::TimerFor(uint32_t id) {
    // Any other id gives null, on which SetTimer returns 0 and KillTimer does nothing.
    switch (id) {
        case TIMER_RESEND:
            return &m_timerResend;
        case TIMER_STATS:
            return &m_timerStats;
        case TIMER_WAIT:
            return &m_timerWait;
        default:
            return nullptr;
    }
}

uint32_t CTransferDlg::SetTimer(uint32_t id, int periodMs) {
    EngineTimer* timer = TimerFor(id);
    if (!timer) return 0;
    timer->start(periodMs);
    // The id doubles as the success value, which callers keep in a member for StopTimer; 0 means
    // the timer did not start.
    return timer->isActive() ? id : 0;
}

void CTransferDlg::KillTimer(uint32_t id) {
    if (EngineTimer* timer = TimerFor(id)) timer->stop();
}

void CTransferDlg::StopTimer(uint32_t& timerId) {
    if (timerId) KillTimer(timerId);
    timerId = 0;
}

// The peer time-out is set up before start-up first enters STATE_READY, which calls this, so
// m_timerPeer is not among the timers stopped.
void CTransferDlg::StopAllTimers() {
    m_timerRetransmit.stop();
    m_timerHeartbeat.stop();
    m_timerFeedback.stop();
    m_timerDigest.stop();
    m_timerRedraw.stop();
    m_timerNoAnswer.stop();
    // These three go through StopTimer so that their stored ids are cleared too.
    for (uint32_t* timerId : {&m_nResendTimer, &m_nStatsTimer, &m_nWaitTimer}) StopTimer(*timerId);
}

}  // namespace kv
