#include <strings.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QTimer>
#include <cerrno>
#include <system_error>
#include <vector>

#include "crypto/EvpAesGcm.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "session/TransferDlg.h"

namespace kv {

namespace {
constexpr int WORKER_READY_TIMEOUT_MS = 10000;
constexpr int WORKER_END_TIMEOUT_MS = 3000;
}  // namespace

bool CTransferDlg::OnInitDialog() {
    UpdateData(false);  // the template's texts give way to the (empty) bound strings
    // OpenSSL's set-up takes milliseconds; begun now, a key agreement on a short path waits less.
    if (!m_settings.cmd.bClassic) kv::seal::PrepareAesGcm();
    m_rand.Seed(m_clock());
    ApplyCommandLine();
    if (!OpenControlSocket()) return FailStartUp("Could not create server socket.");
    m_nLocalPort = static_cast<uint32_t>(kv::LocalPort(m_sockControl.Handle()));
    const int rcvbuf = kv::SetReceiveBuffer(m_sockControl.Handle(), CONTROL_RCVBUF);
    if (rcvbuf < 0) return FailStartUp("Could not setsockopt!");
    // Drops at this socket tell the rate control that the sender outran this copy.
    kv::DatagramBatch::WatchDrops(m_sockControl.Handle());
    // A run of datagrams from a fast sender comes up in one buffer, for a fraction of the calls.
    kv::DatagramBatch::CoalesceReceives(m_sockControl.Handle());
    // Once, where a user can see it: a buffer the system kept small loses data under load.
    m_view.Notice(Format("UDP receive buffer: %d KiB", rcvbuf / 1024) +
                  (rcvbuf < CONTROL_RCVBUF ? " (limited by net.core.rmem_max)" : ""));
    m_sockTcpData.SetOwner(this, ROLE_TCP_DATA);
    m_sockTcpListen.SetOwner(this, ROLE_TCP_LISTEN);
    // "Cound" is the original text's spelling, kept on purpose.
    if (!StartSenderThread()) return FailStartUp("Cound not create worker thread!");
    if (!m_shared->evWorkerReady.Wait(WORKER_READY_TIMEOUT_MS))
        return FailStartUp("Thread init timed out!");
    if (int err = kv::MakeDirectory(kv::JoinPath(g_strWorkDir, "scratch")))
        return FailStartUp(Format("Create directory failed: %d", err));
    SetState(STATE_READY);
    const CommandLine& cmd = m_settings.cmd;
    if (!cmd.strSendIp.empty()) {
        // A history kept from an earlier run may hold the address already: it moves to the top.
        std::erase_if(m_ui.history, [&](const std::string& e) {
            return strcasecmp(e.c_str(), cmd.strSendIp.c_str()) == 0;
        });
        m_ui.history.insert(m_ui.history.begin(), cmd.strSendIp);
        if (m_ui.history.size() > HISTORY_MAX) m_ui.history.pop_back();
        m_ui.strAddress = cmd.strSendIp;
        Render();
    }
    if (cmd.cmdFiles.empty() && !cmd.strOpenFile.empty() && cmd.strSendIp.empty()) {
        // Opened with this program: the file waits for the address and the Send File command.
        m_strStatus = Format("Send %s: type the address and press Send File.",
                             kv::FileTitle(m_strCmdFile).c_str());
        UpdateData(false);
    } else if (cmd.bSelect || !m_strCmdFile.empty()) {
        PostSendFileClick();
    }
    if (cmd.bSelect) m_strCmdFile.clear();
    return true;
}

bool CTransferDlg::FailStartUp(const std::string& text) {
    ShutDown(text);
    return false;
}

void CTransferDlg::ApplyCommandLine() {
    const CommandLine& cmd = m_settings.cmd;
    if (!cmd.cmdFiles.empty()) {
        m_strCmdFile = cmd.cmdFiles.front();
        m_filesQueued.assign(cmd.cmdFiles.begin() + 1, cmd.cmdFiles.end());
        m_nFilesGiven = cmd.cmdFiles.size();
    } else if (!cmd.strOpenFile.empty()) {
        m_strCmdFile = cmd.strOpenFile;
        m_nFilesGiven = 1;
    }
    m_strAutoAccept = cmd.strAutoAccept;
    if (!m_strAutoAccept.empty()) {
        if (auto dotted = kv::ResolveIpv4(m_strAutoAccept)) {
            m_strAutoAccept = *dotted;
        } else {
            Box("Could not resolve auto accept domain name.");
            m_strAutoAccept.clear();
        }
    }
    m_bWantExit = cmd.bWantExit || m_settings.options.bWantExit;
    StartPeerTimeout();
}

bool CTransferDlg::OpenControlSocket() {
    m_sockControl.SetOwner(this, ROLE_CONTROL);
    std::vector<uint16_t> ports;
    if (auto wanted = static_cast<uint16_t>(m_settings.cmd.nPort); wanted != 0)
        ports.push_back(wanted);
    ports.push_back(DEFAULT_PORT);
    ports.push_back(0);  // a free port, the last resort
    for (uint16_t port : ports) {
        kv::Fd fd = kv::OpenUdp(port);
        if (fd.IsOpen()) {
            // Without it, an offer to a closed port goes unanswered in silence.
            kv::EnableNetErrors(fd.Get());
            m_sockControl.Attach(std::move(fd));
            m_socketIo.Use(m_sockControl.Handle());
            return true;
        }
    }
    return false;
}

bool CTransferDlg::StartSenderThread() {
    // A posted event, like a posted window message: Qt hands it over under its own lock and
    // drops it if the dialog is gone before it is delivered.
    m_shared->link.Connect([this](int code, const std::string& text) {
        QCoreApplication::postEvent(this, new WorkerNotifyEvent(code, text));
    });
    {
        std::lock_guard lock(m_shared->mtxJob);
        m_job.pFile = nullptr;
        m_job.pRanges = nullptr;
    }
    if (m_senderStart) {
        m_senderStart(m_shared);
        m_bWorkerRunning = true;
        return true;
    }
    try {
        m_worker = std::thread(kv::SenderThreadProc, m_shared);
    } catch (const std::system_error&) {
        return false;
    }
    m_bWorkerRunning = true;
    return true;
}

// Ends the sender thread: it is woken from every wait, a TCP send it may be blocked in is
// broken off, and it gets a bounded time. A thread that overstays is left running on the shared
// block, which it keeps alive, so it never reaches freed state.
void CTransferDlg::StopSenderThread() {
    if (!m_bWorkerRunning) return;
    m_bWorkerRunning = false;
    // Steps run by a simulation end there, on its schedule.
    if (m_senderStart) return;
    int tcp = m_shared->nTcpFd.load();
    if (tcp >= 0) ::shutdown(tcp, SHUT_RDWR);
    if (m_shared->evEnded.Wait(WORKER_END_TIMEOUT_MS)) {
        m_worker.join();
    } else {
        m_worker.detach();
        m_shared->orphanFile = std::move(m_pSendFile);
    }
}

bool CTransferDlg::event(QEvent* e) {
    // Qt's own hand-over of a posted event is not visible to the language's memory model.
    m_shared->link.Synchronize();
    if (e->type() != WorkerNotifyEvent::Type()) return QObject::event(e);
    auto* notify = static_cast<WorkerNotifyEvent*>(e);
    OnWorkerNotify(notify->nCode, notify->strText);
    return true;
}

void CTransferDlg::OnWorkerNotify(int code, const std::string& text) {
    // Once shut down, the session is over: a late report from the thread changes nothing.
    if (m_nState == STATE_SHUTDOWN) return;
    switch (code) {
        case NOTIFY_FATAL:
            ShutDown(text);
            break;
        case NOTIFY_ERROR:
            EndTransferOnError(text);
            break;
        default:
            OnWorkerPassDone();
            break;
    }
}

void CTransferDlg::PostSendFileClick() {
    QTimer::singleShot(0, this, [this] { OnSendFile(); });
}

bool CTransferDlg::SendNextQueuedFile() {
    if (m_filesQueued.empty()) return false;
    m_strCmdFile = std::move(m_filesQueued.front());
    m_filesQueued.pop_front();
    SetState(STATE_READY);
    PostSendFileClick();
    return true;
}

uint32_t CTransferDlg::NewSessionId() {
    uint32_t id = 0;
    while (id == 0) id = kv::RandomU32();
    return id;
}

void CTransferDlg::OnCancel() {
    TellPeerOnError();
    SetState(STATE_SHUTDOWN);
    EndDialog(IDCANCEL);
}

void CTransferDlg::OnEscape() {
    SetState(STATE_SHUTDOWN);
    EndDialog(IDCANCEL);
}

void CTransferDlg::DestroyWindow() {
    SetState(STATE_SHUTDOWN);
    m_shared->link.Disconnect();
}

}  // namespace kv
