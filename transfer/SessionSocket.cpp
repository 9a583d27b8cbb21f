/*
 * Turns readiness of a non-blocking descriptor into calls on the owning dialog, with the role
 * given to SetOwner choosing which. Until an owner is set, notifications are dropped.
 */
#include "transfer/SessionSocket.h"

#include <fcntl.h>

#include "app/TransferDlg.h"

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
        if (m_nRole == ROLE_TCP_LISTEN) {
            OnAccept(0);
        } else {
            OnReceive(0);
        }
    });
}

void CSessionSocket::Close() {
    if (m_notifier) {
        // The socket may be closed from inside its own notification.
        m_notifier->setEnabled(false);
        // deleteLater keeps the notifier alive until control is back in the event loop, so an
        // activated signal still on the stack returns into a live object.
        m_notifier.release()->deleteLater();
    }
    // Closed after its notifier is disabled, so Qt does not go on watching a closed number.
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
