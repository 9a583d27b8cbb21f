#include <strings.h>
#include <sys/types.h>

#include <algorithm>
#include <limits>

#include "crypto/Record.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/FileNames.h"
#include "protocol/Messages.h"
#include "session/TransferDlg.h"

namespace kv {

namespace {
// The largest file an offset of the file system can reach.
constexpr uint64_t MAX_RECEIVABLE = uint64_t(std::numeric_limits<off_t>::max());

bool Holds(const std::vector<std::string>& list, const std::string& address) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) {
        return strcasecmp(e.c_str(), address.c_str()) == 0;
    });
}
}  // namespace

void CTransferDlg::AddToHistory(const std::string& address) {
    if (!Holds(m_ui.history, address) && m_ui.history.size() < HISTORY_MAX) {
        m_ui.history.push_back(address);
        Render();
    }
}

// The first word of the peer in a session this side asked for: the address is worth keeping
// for the next run, and nothing needs checking.
void CTransferDlg::OnPeerReached() {
    m_bPeerReached = true;
    m_timerNoAnswer.stop();
    // A word about a missing peer no longer holds.
    if (m_strStatus != ASKING_TEXT) {
        m_strStatus = ASKING_TEXT;
        UpdateData(false);
    }
    if (!m_strAddress.empty() && !Holds(m_ui.kept, m_strAddress) &&
        m_ui.kept.size() < HISTORY_MAX) {
        m_ui.kept.push_back(m_strAddress);
        Render();
    }
}

// The peer's host and port from the address text, the host resolved; why not, when it cannot be.
std::optional<std::string> CTransferDlg::TakePeerAddress() {
    if (m_strAddress.empty()) return "no address given: " + m_view.AddressHint();
    // An IPv6 address has colons of its own, which would be taken for the port's.
    if (m_strAddress.front() == '[' ||
        std::count(m_strAddress.begin(), m_strAddress.end(), ':') > 1)
        return m_strAddress + ": IPv6 addresses are not supported yet";
    auto colon = m_strAddress.find(':');
    if (colon != std::string::npos) {
        m_nPeerPort = kv::AtoiLike(m_strAddress.substr(colon + 1));
        m_strPeerHost = m_strAddress.substr(0, colon);
    } else {
        m_nPeerPort = DEFAULT_PORT;
        m_strPeerHost = m_strAddress;
    }
    std::string why;
    auto dotted = kv::ResolveIpv4(m_strPeerHost, &why);
    if (!dotted) return m_strPeerHost + ": " + why;
    m_strPeerHost = *dotted;
    return std::nullopt;
}

void CTransferDlg::OnSendFile() {
    SendChosen(false);
}

void CTransferDlg::OnSendFolder() {
    SendChosen(true);
}

void CTransferDlg::SendChosen(bool folder) {
    if (m_nState != STATE_READY) return;
    UpdateData(true);
    AddToHistory(m_strAddress);

    if (auto why = TakePeerAddress()) {
        EndTransfer("Could not resolve domain name.\n" + *why);
        return;
    }

    const std::optional<std::string> chosen = ChoosePath(folder);
    if (!chosen) return;
    const std::string& path = *chosen;
    if (!PrepareSet(path)) return;
    const bool folderSet = m_set.source && kv::IsDirectory(path);
    if (kv::IsDirectory(path) && !folderSet) {
        m_strCmdFile.clear();
        EndTransfer(FolderRefusal(path));
        return;
    }
    const std::string name = SetRequestName(path);
    if (!m_strCmdFile.empty() && (name.empty() || name.size() >= kv::FILE_NAME_FIELD)) {
        ShutDown("Bad filename passed on command line.");
        return;
    }
    m_strLocalPath = path;

    {
        std::lock_guard lock(m_shared->mtxJob);
        m_job.strPeerHost = m_strPeerHost;
        m_job.nPeerPort = m_nPeerPort;
    }

    // Only a regular file is offered: a FIFO would block here, and a directory has no size.
    m_wide.nMtimeNs = 0;
    const std::optional<uint64_t> size =
        folderSet ? m_set.source->manifest.nBytes
                  : kv::ReadableFileSize(m_strLocalPath, &m_wide.nMtimeNs);
    if (!size) {
        ShutDown("Could not open file!\n" + m_strLocalPath + ": " + kv::UnreadableReason(errno));
        return;
    }
    if (*size == 0) {
        EndTransfer("Cannot send 0 byte files.");
        return;
    }
    SendRequest(name, *size);
}

// The file given on the command line, else the one or more the user picks; the first is sent
// now, the rest are queued.
std::optional<std::string> CTransferDlg::ChoosePath(bool folder) {
    if (!m_strCmdFile.empty()) return m_strCmdFile;
    std::vector<std::string> chosen;
    if (!folder) {
        chosen = m_view.AskOpenFiles("Select file to send");
    } else if (auto picked = m_view.AskOpenFolder("Select folder to send")) {
        chosen.push_back(*picked);
    }
    if (chosen.empty()) return std::nullopt;
    m_filesQueued.assign(chosen.begin() + 1, chosen.end());
    m_bSetRefused = false;
    m_nFilesGiven = m_nFilesSent + chosen.size();
    return chosen.front();
}

// The request for a file of name and size that passed the checks of its choice, with the fast
// lane's offer and the sealing in it where they go.
void CTransferDlg::SendRequest(const std::string& name, uint64_t size) {
    m_sealedName.reset();
    if (SealsName()) m_sealedName = kv::SealedName{m_wide.nMtimeNs, name};
    const std::string requestName = m_sealedName ? kv::NEUTRAL_NAME : name;
    // Sizes travel as 32-bit counts: a larger file goes only to a copy that takes 64-bit sizes,
    // offered in the fast lane's file block.
    if (size > kv::MAX_FILE_SIZE &&
        (m_settings.cmd.bClassic || requestName.size() > kv::fastlane::MAX_NAME_WITH_FILE_BLOCK)) {
        EndTransfer("Cannot send files of 4 GB or more.");
        return;
    }
    // The receiver ignores a name it could not store as a plain file name, and the request would
    // go unanswered for ever.
    if (name.find_first_of("\\:") != std::string::npos || name.size() >= kv::FILE_NAME_FIELD) {
        EndTransfer("Cannot send a file whose name holds a backslash or a colon, or is too long.");
        return;
    }
    m_nFileSize = size;
    m_nTransport = m_bTcpFallback ? TRANSPORT_TCP : TRANSPORT_UDP;
    m_job.nTransport = m_nTransport;

    const uint32_t size32 = kv::Size32(m_nFileSize);
    uint8_t msg[kv::SEND_REQUEST_SIZE];
    size_t len =
        kv::BuildSendRequest(msg, size32, static_cast<uint32_t>(m_nTransport),
                             static_cast<uint32_t>(m_job.nLocalDataPort.load()), requestName);
    OfferFastLane({msg, len});
    if (m_set.source && !(m_lane.nOfferedFeatures & kv::fastlane::FEATURE_SET)) {
        DropSet();
        if (m_nState != STATE_READY) return;
    }
    if (MustSeal() && !(m_lane.nOfferedFeatures & kv::fastlane::FEATURE_SEALED)) {
        EndTransfer(
            "Cannot seal this request (/classic, or a name too long for the offer); "
            "nothing was sent.");
        return;
    }
    StartSenderSealing({msg, len}, m_nNextSeq);
    QueueReliable({msg, len});
    // An offer leaves at once rather than at the first tick; a base peer gets the same bytes,
    // only sooner, and the ticks resend it as usual.
    if (m_lane.nOfferNonce && !m_outQueue.IsEmpty() && !SendHead()) return;
    SetState(STATE_ASKING);
    m_strCmdFile.clear();
}

void CTransferDlg::OnSendRequest(std::span<const uint8_t> msg, const std::string& fromHost,
                                 uint16_t fromPort) {
    SetState(STATE_PROMPT);
    if (!AckAndFilter(msg, fromHost, fromPort)) return;
    if (StartReceiverSealing(msg, fromHost, fromPort)) return;
    if (MustSeal()) {
        RefuseOffer(msg, fromHost, fromPort,
                    kv::Format("Refused a file from %s: its request was not sealed, and this side "
                               "takes only sealed ones (/code: or /sealed).",
                               fromHost.c_str()));
        return;
    }
    AnswerOffer(msg, fromHost, fromPort);
}

void CTransferDlg::AnswerOffer(std::span<const uint8_t> msg, const std::string& fromHost,
                               uint16_t fromPort) {
    if (SetOffered(msg)) return AwaitSetStatement(msg, fromHost, fromPort);
    kv::SendRequest request = *kv::ReadSendRequest(msg);
    const std::string offeredName = OfferedName(request);
    if (!kv::IsPlainFileName(offeredName)) {
        EndTransferOnError("Bad datagram, transfer terminated.");
        return;
    }
    const uint64_t size = OfferedFileSize(msg, request.nFileSize);
    if (m_sealedName && m_wide.offered) m_wide.offered->nMtimeNs = m_sealedName->nMtimeNs;
    // A control byte in a saved or shown name would split a line of whatever lists it.
    const std::string savedName = kv::SavedName(offeredName);
    const std::string shownName = kv::VisibleName(offeredName);
    // A file that cannot be saved is refused before anyone is asked; the folder is known here
    // only where the front end does not ask for it.
    const auto folder = m_view.SaveFolder();
    if (auto why =
            NoRoomFor(shownName, size,
                      folder ? std::optional(kv::JoinPath(*folder, savedName)) : std::nullopt)) {
        RefuseOffer(msg, fromHost, fromPort, *why);
        return;
    }

    bool accepted = AutoAccepts(fromHost);
    if (!accepted) {
        accepted =
            m_view.AskOffer(shownName, size, fromHost, ResumeHint(offeredName, savedName, size),
                            CheckCodeText("sender"));
        if (m_nState != STATE_PROMPT) return;
    }
    m_strPeerHost = fromHost;
    m_nPeerPort = fromPort;
    if (!accepted) {
        DeclineOffer();
        return;
    }
    m_nPeerDataPort = static_cast<int32_t>(request.nDataPort);
    m_nTransport = static_cast<int32_t>(request.nTransport);
    m_strLocalPath = savedName;
    m_strScratchPath = ScratchPathFor(savedName);
    m_nFileSize = size;
    m_wide.nMtimeNs = m_wide.offered ? m_wide.offered->nMtimeNs : 0;
    m_wide.strOfferedName = offeredName;

    auto path = m_view.AskSaveFile(savedName);
    if (m_nState != STATE_PROMPT) return;
    if (!path) {
        DeclineOffer();
        return;
    }
    if (auto why = NoRoomFor(shownName, size, *path)) {
        RefuseOffer(msg, fromHost, fromPort, *why);
        return;
    }
    m_strLocalPath = *path;
    AcceptOffer(msg);
}

void CTransferDlg::AcceptOffer(std::span<const uint8_t> request) {
    uint8_t reply[kv::SEND_REPLY_SIZE];
    const size_t replyLength = kv::BuildSendReply(reply, true);
    TakeFastLane(request, reply);
    QueueReliable({reply, replyLength});
    SetState(STATE_RECEIVING);
    if (m_nTransport == TRANSPORT_TCP && m_nState == STATE_RECEIVING) OpenTcpListener();
}

// Why the offered file cannot be received into target, or anywhere when no target is known yet;
// nothing when it can (a folder that cannot be looked at is left to the reception to report).
std::optional<std::string> CTransferDlg::NoRoomFor(const std::string& name, uint64_t size,
                                                   const std::optional<std::string>& target) const {
    if (target) {
        const std::string folder = kv::FolderOf(*target);
        if (const auto free = kv::FreeSpaceIn(folder)) {
            // A partial file of this reception, gone on with or replaced, gives its space to it.
            const uint64_t room =
                *free + (m_wide.offered ? kv::OwnFileSpace(kv::PartialPathFor(*target)) : 0);
            if (size > room)
                return kv::Format(
                    "Cannot receive %s: it needs %llu bytes, and %s has %llu bytes free.",
                    name.c_str(), static_cast<unsigned long long>(size), folder.c_str(),
                    static_cast<unsigned long long>(room));
        }
    }
    if (size > MAX_RECEIVABLE)
        return kv::Format("Cannot receive %s: %llu bytes are more than a file can hold.",
                          name.c_str(), static_cast<unsigned long long>(size));
    return std::nullopt;
}

// Whether /accept: names the peer: its one offer is taken without asking.
bool CTransferDlg::AutoAccepts(const std::string& host) {
    if (m_strAutoAccept.empty() || m_strAutoAccept != host) return false;
    m_strAutoAccept.clear();
    return true;
}

void CTransferDlg::DeclineOffer() {
    uint8_t reply[kv::SEND_REPLY_SIZE];
    QueueReliable({reply, kv::BuildSendReply(reply, false)});
    SetState(STATE_CLOSING);
}

// Declines an offer this side cannot take and says why; a copy of our kind hears it at once.
void CTransferDlg::RefuseOffer(std::span<const uint8_t> request, const std::string& fromHost,
                               uint16_t fromPort, const std::string& why) {
    m_strPeerHost = fromHost;
    m_nPeerPort = fromPort;
    DeclineOffer();
    if (!m_settings.cmd.bClassic && kv::fastlane::TakeOffer(request, m_lane.nOfferNonce))
        SendHead();
    Box(why);
}

void CTransferDlg::OnSendReply(std::span<const uint8_t> msg) {
    if (m_nState != STATE_ASKING) return;
    // A plain answer to a sealing offer: the peer does not seal, or someone took the key
    // agreement out of the way; without /code: or /sealed the session goes on unsealed, as the
    // status line shows.
    if (!m_sealed && MustSeal()) {
        EndTransferOnError("The remote site does not seal; nothing was sent.");
        return;
    }
    if (kv::ReadSendReplyAccepted(msg) == 1) {
        SealDataRecords(msg);
        if (m_lane.nOfferNonce && !FastLane()) {
            if (auto agreed =
                    kv::fastlane::ReadReply(msg, *m_lane.nOfferNonce, m_lane.nOfferedFeatures))
                AgreeFastLane(*agreed);
        }
        if (m_set.source && !(m_lane.nFeatures & kv::fastlane::FEATURE_SET)) {
            DropSet();
            if (m_nState != STATE_ASKING) return;
        }
        if (m_nFileSize > kv::MAX_FILE_SIZE && !WideFiles()) {
            EndTransferOnError(
                "Cannot send files of 4 GB or more: the remote site cannot take them.");
            return;
        }
        SetState(STATE_SENDING);
        return;
    }
    SetState(STATE_CLOSING);
    Box("Remote site refused file.");
}

void CTransferDlg::OnTcpPort(std::span<const uint8_t> msg) {
    m_job.nPeerTcpPort = static_cast<int>(*kv::ReadTcpPort(msg));
    m_shared->evTcpPort.Set();
}

void CTransferDlg::OnSetTransport(std::span<const uint8_t> msg) {
    kv::SetTransport change = *kv::ReadSetTransport(msg);
    m_nTransport = static_cast<int32_t>(change.nTransport);
    m_nPeerDataPort = static_cast<int32_t>(change.nDataPort);
    if (change.nTransport == TRANSPORT_UDP) {
        m_sockTcpData.Close();
        m_sockTcpListen.Close();
    } else if (change.nTransport == TRANSPORT_TCP) {
        OpenTcpListener();
    }
}

void CTransferDlg::OpenTcpListener() {
    m_sockTcpData.Close();
    m_sockTcpListen.Close();
    kv::Fd fd = kv::OpenTcpListenSocket();
    if (!fd.IsOpen()) {
        EndTransferOnError("Could not create tcp data socket.");
        return;
    }
    int port = kv::LocalPort(fd.Get());
    if (port < 0) {
        EndTransferOnError("Could not GetSockName on tcp data socket.");
        return;
    }
    if (!kv::Listen(fd.Get(), 1)) {
        EndTransferOnError("Could not Listen on tcp data socket.");
        return;
    }
    m_sockTcpListen.Attach(std::move(fd));
    uint8_t msg[kv::TCP_PORT_SIZE];
    QueueReliable({msg, kv::BuildTcpPort(msg, static_cast<uint32_t>(port))});
}

void CTransferDlg::OnTcpAccept() {
    m_sockTcpData.Close();
    kv::Fd fd = kv::AcceptConnection(m_sockTcpListen.Handle());
    if (!fd.IsOpen()) {
        // A connection that went away before it was taken leaves nothing to accept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return;
        EndTransferOnError("Accept on tcp socket failed.");
        return;
    }
    auto peer = kv::PeerAddress(fd.Get());
    if (!peer) {
        EndTransferOnError("Could not GetPeerName on tcp data socket.");
        return;
    }
    if (*peer != m_strPeerHost) return;  // fd closes here: a stranger's connection
    m_sockTcpData.Attach(std::move(fd));
    m_tcpFramer.Clear();
    ClearTcpGroups();
    const size_t sealing = m_sealed ? kv::seal::RECORD_OVERHEAD : 0;
    m_tcpFramer.SetMaxMessage(std::max(m_lane.nStreamMessageMin, kv::MAX_MESSAGE + sealing));
}

}  // namespace kv
