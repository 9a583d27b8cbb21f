/*
 * Carries out what each session state needs on entry: its texts, controls, timers, files and
 * sockets. SetState records the state and calls the matching Enter method, and such a method can
 * itself move the session on, as when a file or timer fails and ShutDown is called. The sender
 * thread shares the job and the range list, so EnterReady and EnterSending change them under the
 * lock from StopPassAndLock, while EnterShutdown ends the thread before it closes anything.
 */
#include "platform/Format.h"
#include "protocol/Messages.h"
#include "session/TransferDlg.h"

namespace kv {

// The state is stored before the entry action runs, so everything called from there already sees
// the new one, and a further SetState made inside an entry action is not overwritten on the way
// back.
void CTransferDlg::SetState(SessionState state) {
    m_nState = state;
    switch (state) {
        case STATE_SHUTDOWN:
            return EnterShutdown();
        case STATE_READY:
            return EnterReady();
        case STATE_ASKING:
            return EnterAsking();
        case STATE_RECEIVING:
            return EnterReceiving();
        case STATE_SENDING:
            return EnterSending();
        case STATE_CLOSING:
            return EnterClosing();
        case STATE_PROMPT:
            return EnterPrompt();
        case STATE_WAITING:
            return EnterWaiting();
    }
}

// Can run twice in one run: OnCancel enters this state, and DestroyWindow enters it again once the
// modal loop has ended. Each step added here has to bear being repeated.
void CTransferDlg::EnterShutdown() {
    // The flag and the three events come before StopSenderThread, which waits a bounded time for
    // the thread. Set later, they would leave a waiting thread asleep until that time ran out, and
    // it would be detached instead of joined.
    m_job.bStop = true;
    m_shared->evQuit.Set();
    m_shared->evResume.Set();
    m_shared->evTcpPort.Set();
    StopSenderThread();
    m_sockTcpData.Close();
    m_sockTcpListen.Close();
    m_sockControl.Close();
    // The handle belonged to the control socket closed just above, and the system may give the
    // same number to the next descriptor opened.
    m_socketIo.Use(-1);
    StopAllTimers();
    // When the thread overstayed, StopSenderThread has already moved the stream into the shared
    // block, so this closes nothing that a detached thread may still read.
    CloseSendFile();
    CloseRecvFile();
    // What a stopped reception holds stays for the next one to resume: the program may end now.
    if (m_wide.store) m_wide.store->Commit();
}

void CTransferDlg::EnterReady() {
    SetWindowTitle("Kestrovan");
    m_strStatus = Format("Ready.. listening at %s : %d", kv::GetLocalIpText().c_str(),
                         static_cast<int>(m_nLocalPort));
    SetCaption(IDC_PASS, "Stats:");
    EnableControl(IDC_PASS, false);
    m_strEta.clear();
    m_strBytes.clear();
    m_strPercent.clear();
    SetProgressPos(0);
    // Captions and control states draw themselves, but the bound texts cleared above reach the
    // view only through UpdateData.
    UpdateData(false);
    StopAllTimers();
    m_nNextSeq = 0;
    m_nExpectSeq = 0;
    // NewSessionId draws again on 0, so this side's id never equals the value the peer's id is
    // cleared to.
    m_nSessionId = NewSessionId();
    m_nPeerSessionId = 0;
    m_outQueue.RemoveAll();
    EndFastLane();
    CloseRecvFile();
    {
        // The job points at the send stream and the range list, so both may go only once the pass
        // has stopped and the lock is held.
        auto lock = StopPassAndLock();
        CloseSendFile();
        m_ranges.RemoveAll();
        m_job.nSessionId = m_nSessionId;
        m_job.Transfer() = {};
    }
    m_transfer = {};
    // Only the TCP sockets belong to one session. The control socket stays open, on the port shown
    // in the status, for the next offer.
    m_sockTcpData.Close();
    m_sockTcpListen.Close();
    EnableControl(IDC_SEND, true);
    EnableControl(IDC_ADDRESS, true);
    EnableControl(IDC_ADDRLABEL, true);
    SetCaption(IDC_ADDRLABEL, "Send to IP:");
    SetCaption(IDC_RESET, "Reset");
    EnableControl(IDC_RESET, true);
    SetCaption(IDC_EXIT, "Exit");
    EnableControl(IDC_EXIT, true);
}

void CTransferDlg::EnterAsking() {
    EnableControl(IDC_SEND, false);
    EnableControl(IDC_ADDRESS, false);
    EnableControl(IDC_ADDRLABEL, false);
    EnableControl(IDC_PASS, true);
    m_strStatus = ASKING_TEXT;
    UpdateData(false);
    m_bPeerReached = false;
    StartNoAnswerTimer();
    // An earlier TCP session may have left the event set. Cleared here, it ends a wait only when
    // it is signalled anew.
    if (m_nTransport == TRANSPORT_TCP) m_shared->evTcpPort.Reset();
}

void CTransferDlg::EnterReceiving() {
    EnableControl(IDC_SEND, false);
    EnableControl(IDC_ADDRESS, false);
    EnableControl(IDC_ADDRLABEL, false);
    SetCaption(IDC_ADDRLABEL, "From IP:");
    m_strAddress = Format("%s:%d", m_strPeerHost.c_str(), m_nPeerPort);
    EnableControl(IDC_PASS, true);
    // UpdateStats below reckons the elapsed time from this moment, so it has to be set first.
    m_transfer.dwStartTime = m_clock();
    m_strStatus = (m_set.strShown.empty() ? Format("Receiving file %s...", m_strLocalPath.c_str())
                                          : "Receiving " + m_set.strShown + "...") +
                  FastLaneMark();
    UpdateStats();
    // With nowhere to store chunks, no pass is requested and no statistics timer is started.
    if (!SetupScratchFile()) return;
    // The files of a set already here as sent are found first, and not asked for.
    if (StartSetMatch()) return;
    AnnounceResume();
    RequestNextPass();
    StartStatsTimer();
}

void CTransferDlg::EnterSending() {
    m_set.bStating = false;
    m_transfer.dwStartTime = m_clock();
    m_strStatus = Format("Sending file %s...", m_strLocalPath.c_str()) + FastLaneMark();
    if (m_sealed) m_strStatus += " " + CheckCodeText("receiver");
    UpdateStats();
    {
        auto lock = StopPassAndLock();
        std::unique_ptr<std::istream> file;
        if (m_set.source)
            file = std::make_unique<kv::CSetStream>(m_set.source);
        else if (auto one = std::make_unique<std::ifstream>(m_strLocalPath, std::ios::binary);
                 one->is_open())
            file = std::move(one);
        // Both sources meet in this test: a set is read as one continuous stream, while a single
        // file that did not open leaves the pointer null.
        if (!file) {
            // The lock goes before the shutdown, which waits for the thread that may want it.
            lock.unlock();
            ShutDown("Could not open send file!");
            return;
        }
        // This destroys any earlier stream while the job may still point at it; the lock keeps the
        // thread away until the pointer is renewed below.
        m_pSendFile = std::move(file);
        m_ranges.RemoveAll();
        // The repairs have a mutex of their own, taken here inside the job lock. Code that needs
        // both must keep that order, or two threads can deadlock.
        std::lock_guard repairs(m_shared->mtxRepairs);
        m_shared->repairs.RemoveAll();
        m_job.pFile = m_pSendFile.get();
        m_job.pRanges = &m_ranges;
        m_job.nPacketSize = m_nPacketSize;
        m_job.offsets = Offsets();
    }
    StartFileDigest();
    // Starting the digest can move the session to another state, and a statistics timer started
    // after that would outlive the sending it belongs to.
    if (m_nState != STATE_SENDING) return;
    StartStatsTimer();
}

void CTransferDlg::EnterClosing() {
    m_strStatus = "Closing comms...";
    UpdateData(false);
    EnableControl(IDC_EXIT, false);
    if (m_bWantExit) {
        SetCaption(IDC_EXIT, "Exit NOW");
    } else {
        SetCaption(IDC_RESET, "Reset NOW");
    }
    StopTimer(m_nStatsTimer);
    SendClose();
}

void CTransferDlg::EnterPrompt() {
    m_strStatus = "Receive file?";
    UpdateData(false);
}

void CTransferDlg::EnterWaiting() {
    // Both sides have closed: a close of ours still unacknowledged, resent now, would reach the
    // peer's next session as its first word and end it.
    m_timerRetransmit.stop();
    EnableControl(IDC_RESET, false);
    EnableControl(IDC_EXIT, true);
    m_strStatus = "Waiting...";
    UpdateData(false);
    m_nWaitTimer = SetTimer(TIMER_WAIT, WaitMs());
    // The timer is what moves the session on from here, so failing to start it is fatal.
    if (!m_nWaitTimer) {
        ShutDown(TIMER_FAILED_TEXT);
    }
}

// On failure the session is already shut down when this returns false. EnterReceiving and
// EnterSending call it as their last step and so need not look at the result.
bool CTransferDlg::StartStatsTimer() {
    m_nStatsTimer = SetTimer(TIMER_STATS, STATS_PERIOD_MS);
    if (m_nStatsTimer) return true;
    ShutDown(TIMER_FAILED_TEXT);
    return false;
}

// The sender thread reads this stream through a plain pointer, so a caller first takes the job
// lock or ends the thread.
void CTransferDlg::CloseSendFile() {
    m_pSendFile.reset();
}

void CTransferDlg::CloseRecvFile() {
    m_pRecvFile.reset();
}

void CTransferDlg::SendClose() {
    uint8_t msg[kv::HEADER_SIZE];
    size_t len = kv::BuildHeaderOnly(msg, MSG_CLOSE);
    QueueReliable({msg, len});
}

}  // namespace kv
