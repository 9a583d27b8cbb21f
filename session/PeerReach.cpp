// Whether the peer a file is offered to is there at all: what the network says of the offer's
// datagrams, and what to check when nothing comes back. None of it reaches the peer.
#include "platform/Format.h"
#include "session/TransferDlg.h"

namespace kv {

namespace {
constexpr int NO_ANSWER_MS = 10000;
constexpr uint8_t ICMP_DEST_UNREACH = 3;

// Why an ICMP "destination unreachable" says the peer cannot answer; nullptr for the codes that
// say nothing of the peer (a path's MTU, for one).
const char* UnreachableReason(uint8_t code) {
    switch (code) {
        case 3:
            return "nothing is listening there (port unreachable)";
        case 1:
        case 7:
        case 12:
            return "the host cannot be reached (host unreachable)";
        case 0:
        case 6:
        case 11:
            return "its network cannot be reached (network unreachable)";
        case 9:
        case 10:
        case 13:
            return "a firewall refuses the datagrams (administratively prohibited)";
        default:
            return nullptr;
    }
}
}  // namespace

void CTransferDlg::StartNoAnswerTimer() {
    m_timerNoAnswer.start(NO_ANSWER_MS);
}

void CTransferDlg::TakeNetErrors() {
    for (size_t i = 0; i < DATAGRAMS_PER_WAKEUP; ++i) {
        const std::optional<kv::NetError> e = kv::TakeNetError(m_sockControl.Handle());
        if (!e) return;
        if (m_nState != STATE_ASKING || m_bPeerReached || e->nType != ICMP_DEST_UNREACH ||
            e->strHost != m_strPeerHost || e->nPort != static_cast<uint32_t>(m_nPeerPort))
            continue;
        const char* reason = UnreachableReason(e->nCode);
        if (!reason) continue;
        m_strStatus = kv::Format("No answer from %s:%d: %s.", m_strPeerHost.c_str(),
                                 static_cast<int>(m_nPeerPort), reason);
        UpdateData(false);
    }
}

// Said only over the plain asking text: what the network told is more precise.
void CTransferDlg::OnNoAnswer() {
    if (m_nState != STATE_ASKING || m_bPeerReached) return;
    // A copy that takes folders answers at once, before its user is asked.
    if (m_set.source && m_set.source->bFolder) return DropSet();
    if (m_strStatus != ASKING_TEXT) return;
    m_strStatus = kv::Format(
        "No answer from %s:%d yet: check the address and the port, that Kestrovan runs there, "
        "and that no firewall drops UDP.",
        m_strPeerHost.c_str(), static_cast<int>(m_nPeerPort));
    UpdateData(false);
}

}  // namespace kv
