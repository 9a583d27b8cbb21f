#include "platform/Format.h"
#include "session/TransferDlg.h"

namespace kv {

namespace {
constexpr int PEER_CHECK_PERIOD_MS = 1000;

// The states in which the session waits on its peer; in STATE_PROMPT it waits on its own user.
bool WaitsOnPeer(SessionState s) {
    return s == STATE_ASKING || s == STATE_RECEIVING || s == STATE_SENDING || s == STATE_CLOSING;
}
}  // namespace

void CTransferDlg::StartPeerTimeout() {
    if (m_settings.cmd.nTimeoutS <= 0) return;
    connect(&m_timerPeer, &EngineTimer::timeout, this, [this] { OnPeerTimeoutTick(); });
    m_timerPeer.start(PEER_CHECK_PERIOD_MS);
}

void CTransferDlg::NotePeerDatagram() {
    m_nSilenceSession = m_nSessionId;
    m_dwSilenceSince = m_clock();
}

// The silence is counted per session, so that a wait never inherits the last datagram of an
// earlier session, and restarts when the session goes back to waiting on its peer.
void CTransferDlg::OnPeerTimeoutTick() {
    if (!WaitsOnPeer(m_nState)) {
        m_nSilenceSession = 0;
        return;
    }
    uint32_t now = m_clock();
    if (m_nSilenceSession != m_nSessionId) {
        m_nSilenceSession = m_nSessionId;
        m_dwSilenceSince = now;
        return;
    }
    const int limitS = m_settings.cmd.nTimeoutS;
    if (now - m_dwSilenceSince < static_cast<uint32_t>(limitS) * 1000u) return;
    m_nSilenceSession = 0;
    // Should the peer only have paused, it learns at once that the session is over.
    SendCloseNow();
    if (!WaitsOnPeer(m_nState)) return;  // the send failed, which ended the session already
    EndTransfer(kv::Format("No answer from remote site for %d seconds! Session ended.", limitS));
}

}  // namespace kv
