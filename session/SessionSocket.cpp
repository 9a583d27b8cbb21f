#include "session/SessionSocket.h"

#include <fcntl.h>
#include <poll.h>

#include "session/TransferDlg.h"

namespace kv {

void CSessionSocket::SetOwner(CTransferDlg* owner, int role) {
    m_pOwner = owner;
    m_nRole = role;
}

void CSessionSocket::Attach(kv::Fd fd) {
    Close();
    m_fd = std::move(fd);
    ::fcntl(m_fd.Get(), F_SETFL, ::fcntl(m_fd.Get(), F_GETFL) | O_NONBLOCK);
    m_notifier = std::make_unique<QSocketNotifier>(m_fd.Get(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        if (m_nRole == ROLE_TCP_LISTEN) return OnAccept(0);
        // The control socket takes a whole batch of datagrams per notification.
        if (m_nRole == ROLE_CONTROL) return OnReceive(0);
        // Stream data arrives in bursts: a few notifications per wake-up save a trip through
        // the event loop for each one.
        for (int i = 0; i < NOTIFICATIONS_PER_WAKEUP; ++i) {
            OnReceive(0);
            if (!m_fd.IsOpen() || !Readable()) break;
        }
    });
}

bool CSessionSocket::Readable() const {
    pollfd p{m_fd.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void CSessionSocket::Close() {
    if (m_notifier) {
        // The socket may be closed from inside its own notification.
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
    }
    m_fd.Close();
}

void CSessionSocket::OnReceive(int) {
    if (!m_pOwner) return;
    if (m_nRole == ROLE_CONTROL) {
        m_pOwner->OnControlReceive();
    } else if (m_nRole == ROLE_TCP_DATA) {
        m_pOwner->OnTcpDataReceive();
    }
}

void CSessionSocket::OnAccept(int) {
    if (m_pOwner && m_nRole == ROLE_TCP_LISTEN) m_pOwner->OnTcpAccept();
}

}  // namespace kv
