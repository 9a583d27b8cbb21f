#include "platform/Files.h"
#include "platform/Format.h"
#include "protocol/Messages.h"
#include "session/TransferDlg.h"

namespace kv {

namespace {
constexpr int CLOSE_COPIES = 3;

bool InTransfer(SessionState s) {
    return s == STATE_ASKING || s == STATE_RECEIVING || s == STATE_SENDING || s == STATE_PROMPT;
}

// The states in which the peer's address is that of the session's peer. In PROMPT it is not
// set until the question has been answered.
bool HasPeer(SessionState s) {
    return s == STATE_ASKING || s == STATE_RECEIVING || s == STATE_SENDING || s == STATE_CLOSING;
}
}  // namespace

// The three immediate MSG_CLOSE copies of "Reset NOW" and "Exit NOW".
void CTransferDlg::SendCloseNow() {
    uint8_t msg[kv::HEADER_SIZE];
    size_t len = kv::BuildHeaderOnly(msg, MSG_CLOSE);
    for (int i = 0; i < CLOSE_COPIES; ++i) SendUnsequenced({msg, len});
}

// A transfer ended by an error of this side: the peer gets the copies "Exit NOW" sends, so that
// it stops waiting for a transfer that is over. A copy that cannot be sent is not reported on top
// of the error itself.
void CTransferDlg::TellPeerOnError() {
    if (!HasPeer(m_nState)) return;
    uint8_t msg[kv::HEADER_SIZE];
    size_t len = kv::BuildHeaderOnly(msg, MSG_CLOSE);
    for (int i = 0; i < CLOSE_COPIES; ++i) TrySendUnsequenced({msg, len});
}

std::unique_lock<std::mutex> CTransferDlg::StopPassAndLock() {
    m_job.AskStop();
    return std::unique_lock(m_shared->mtxJob);
}

void CTransferDlg::EndTransfer(const std::string& text) {
    SetState(STATE_WAITING);
    Box(text);
}

void CTransferDlg::EndTransferOnError(const std::string& text) {
    TellPeerOnError();
    EndTransfer(text);
}

void CTransferDlg::ShutDown(const std::string& text) {
    OnCancel();
    Box(text);
}

void CTransferDlg::OnReset() {
    m_filesQueued.clear();
    if (m_nState == STATE_READY) {
        SetState(STATE_READY);
    } else if (m_nState == STATE_CLOSING) {
        SendCloseNow();
        SetState(STATE_WAITING);
    } else if (InTransfer(m_nState)) {
        SessionState asked = m_nState;
        if (!m_view.AskYesNo("Are you sure you want to cancel the current operation?")) return;
        if (m_nState == asked) SetState(STATE_CLOSING);
    }
}

void CTransferDlg::OnOK() {
    switch (m_nState) {
        case STATE_SHUTDOWN:
        case STATE_READY:
        case STATE_WAITING:
            UpdateData(true);
            EndDialog(IDOK);
            return;
        case STATE_CLOSING:
            SendCloseNow();
            EndDialog(IDOK);
            return;
        default:
            break;
    }
    if (!m_view.AskYesNo("Are you sure you want to exit?")) return;
    m_bWantExit = true;
    m_filesQueued.clear();
    if (m_nState == STATE_CLOSING || m_nState == STATE_WAITING || m_nState == STATE_SHUTDOWN)
        return;
    SetState(STATE_CLOSING);
    EnableControl(IDC_OPTIONS, false);
}

void CTransferDlg::OnClose() {
    OnOK();
}

void CTransferDlg::OnTimer(uint32_t id) {
    if (m_nState == STATE_SHUTDOWN) {
        for (uint32_t* timerId : {&m_nResendTimer, &m_nStatsTimer, &m_nWaitTimer})
            StopTimer(*timerId);
    }
    switch (id) {
        case TIMER_RESEND:
            return OnResendTick();
        case TIMER_STATS:
            return OnStatsTick();
        case TIMER_WAIT:
            break;
        default:
            return;
    }
    if (m_nState != STATE_WAITING) {
        StopTimer(m_nWaitTimer);
        return;
    }
    // A first look at once, or after a linger, then the usual period.
    if (FastLane()) m_nWaitTimer = SetTimer(TIMER_WAIT, FAST_WAIT_PERIOD_MS);
    bool popupOpen = m_view.ActivePopup() != PopupKind::None;
    if (m_bWantExit && popupOpen) m_view.CancelPopup();
    if (popupOpen) return;
    if (SendNextQueuedFile()) return;
    if (m_bWantExit) {
        OnOK();
    } else {
        SetState(STATE_READY);
    }
}

void CTransferDlg::OnSysCommand(uint32_t id) {
    switch (id & ~0xFu) {
        case ID_SYS_ABOUT:
            m_view.ShowAbout();
            break;
        case ID_SYS_SOUND:
            if (m_nState == STATE_RECEIVING || m_nState == STATE_SENDING) {
                uint8_t msg[kv::HEADER_SIZE];
                QueueReliable({msg, kv::BuildHeaderOnly(msg, MSG_SOUND)});
            }
            break;
        default:
            break;
    }
}

void CTransferDlg::OnLButtonDblClk() {
    m_view.SetClipboard(
        Format("%s:%d", kv::GetLocalIpText().c_str(), static_cast<int>(m_nLocalPort)));
}

void CTransferDlg::OnSize(int type) {
    if (type == SIZE_RESTORED) SetWindowTitle("Kestrovan");
}

void CTransferDlg::OnSound() {
    const char* name = m_rand.Next() <= 0x3FFF ? "zz5Kesvo.wx" : "zz4Kesvo.wx";
    m_view.PlaySound(kv::JoinPath(g_strWorkDir, name));
}

// Switches the transport of the current transfer and tells the receiver; true when it changed.
bool CTransferDlg::ApplyTransportChange(bool bTcp) {
    int old = m_nTransport;
    m_nTransport = bTcp ? TRANSPORT_TCP : TRANSPORT_UDP;
    m_job.nTransport = m_nTransport;
    if (m_nTransport == old) return false;
    uint8_t msg[kv::SET_TRANSPORT_SIZE];
    size_t len = kv::BuildSetTransport(msg, static_cast<uint32_t>(m_nTransport),
                                       static_cast<uint32_t>(m_job.nLocalDataPort.load()));
    QueueReliable({msg, len});
    // The next TCP connection must wait for the port the receiver announces for this switch.
    if (m_nTransport == TRANSPORT_TCP) m_shared->evTcpPort.Reset();
    return true;
}

void CTransferDlg::OnOptions() {
    OptionsValues current;
    current.nPacketSize = m_nPacketSize;
    current.nRateMode = m_job.nRateMode;
    current.fLimitKps = m_job.fLimitKps;
    current.bWantExit = m_bWantExit;
    current.bTcpFallback = m_bTcpFallback;
    std::optional<OptionsValues> chosen = m_view.RunOptions(current);
    if (!chosen) return;
    auto applyPacing = [&] {
        m_nPacketSize = chosen->nPacketSize;
        m_job.nPacketSize = chosen->nPacketSize;
        m_job.nRateMode = chosen->nRateMode;
        m_job.fLimitKps = chosen->fLimitKps;
    };
    if (m_nState == STATE_SENDING) {
        m_shared->evResume.Reset();
        {
            auto lock = StopPassAndLock();
            applyPacing();
            ApplyTransportChange(chosen->bTcpFallback);
            m_job.bStop = false;
        }
        m_shared->evResume.Set();
    } else {
        applyPacing();
        if (m_nState == STATE_ASKING) ApplyTransportChange(chosen->bTcpFallback);
    }
    m_bWantExit = chosen->bWantExit;
    m_bTcpFallback = chosen->bTcpFallback;
}

}  // namespace kv
