// Several files or a whole folder in one session, between two copies that agreed on sets in a
// sealed fast lane: the sender states the set before the question, the files travel as one byte
// space through the machinery of a single file, each written in place in the tree and named as
// soon as it is whole and checked. A base peer sees a request it takes as the first of several
// files, or, for a folder, one whose name it ignores.
#include <xxhash.h>

#include <algorithm>

#include "options/Stats.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "protocol/FastLane.h"
#include "protocol/Messages.h"
#include "protocol/SetMessages.h"
#include "session/TransferDlg.h"

namespace kv {

namespace {

namespace fl = kv::fastlane;

constexpr int SET_POLL_MS = 20;
// While the first pass or the end of the reception waits for the threads: about the time of a
// few files, against a poll's 20 ms, which would be a tenth of a small set.
constexpr int SET_WAIT_POLL_MS = 2;
// The statement's pieces: messages the reliable queue holds, sealed, within what the path takes.
constexpr size_t MAX_PART_MESSAGE = 16384;
constexpr size_t MIN_PART_MESSAGE = 1024;
constexpr const char* SET_SUFFIX = ".kvset";

// The name the set goes by: its first entry's top folder or file.
std::string SetName(const kv::Manifest& manifest) {
    const std::string& first = manifest.entries.front().path;
    return first.substr(0, first.find('/'));
}

// Whether the set is one folder with everything else inside it.
bool IsOneFolder(const kv::Manifest& manifest) {
    const kv::ManifestEntry& top = manifest.entries.front();
    if (top.kind != kv::EntryKind::Folder || top.path.find('/') != std::string::npos) return false;
    return std::all_of(
        manifest.entries.begin() + 1, manifest.entries.end(),
        [&](const kv::ManifestEntry& e) { return e.path.starts_with(top.path + "/"); });
}

std::vector<uint64_t> FileEnds(const kv::Manifest& manifest) {
    std::vector<uint64_t> ends;
    ends.reserve(manifest.nFiles);
    uint64_t at = 0;
    for (const kv::ManifestEntry& e : manifest.entries)
        if (e.kind == kv::EntryKind::File) ends.push_back(at += e.nSize);
    return ends;
}

std::string Count(uint64_t n, const char* one, const char* many) {
    return kv::GroupedCount(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool CTransferDlg::PrepareSet(const std::string& path) {
    m_set = {};
    const bool folder = kv::IsDirectory(path);
    if (m_settings.cmd.bClassic || m_bSetRefused || (!folder && m_filesQueued.empty())) return true;
    std::vector<std::string> paths{path};
    paths.insert(paths.end(), m_filesQueued.begin(), m_filesQueued.end());
    std::string why;
    auto set = kv::BuildSet(paths, why);
    if (set && kv::WriteManifest(set->manifest).size() > kv::MAX_SET_STATEMENT)
        why = "they are too many to offer in one session";
    if (!set || !why.empty()) {
        m_strCmdFile.clear();
        m_filesQueued.clear();
        EndTransfer("Cannot send the files chosen: " + why + ".");
        return false;
    }
    m_set.source = std::make_shared<const kv::SetSource>(std::move(*set));
    m_set.nFilesSkipped = m_set.source->skipped.size();
    return true;
}

// The name the request carries: a base peer takes a set that begins with a file as an offer of
// that file, and ignores a name with a slash in it, as that of a set beginning with a folder.
std::string CTransferDlg::SetRequestName(const std::string& path) const {
    if (!m_set.source || !kv::IsDirectory(path)) return kv::FileTitle(path);
    return SetName(m_set.source->manifest) + "/";
}

// Sending: the peer's word on the offer, once it has agreed on the lane.
void CTransferDlg::OnSetAgreed() {
    if (!m_set.source) return;
    if (!(m_lane.nFeatures & fl::FEATURE_SET)) return DropSet();
    const kv::SetSource& source = *m_set.source;
    m_nFileSize = source.manifest.nBytes;
    m_wide.nMtimeNs = 0;
    // The files chosen with the first one travel in this session.
    m_filesQueued.clear();
    m_nFilesGiven = m_nFilesSent + 1;
    m_set.fileEnds = FileEnds(source.manifest);
    const std::vector<uint8_t> statement = kv::WriteManifest(source.manifest);
    const size_t room = SetMessageSize() - kv::SET_STATEMENT_HEAD_SIZE;
    std::vector<uint8_t> part(SetMessageSize());
    m_set.bStating = true;
    for (size_t at = 0; at < statement.size(); at += room) {
        const size_t n = std::min(room, statement.size() - at);
        QueueReliable({part.data(), kv::BuildSetStatementPart(
                                        part, static_cast<uint32_t>(statement.size()),
                                        static_cast<uint32_t>(at), {statement.data() + at, n})});
    }
}

// The set's messages that come in pieces: sealed, within what the path takes.
size_t CTransferDlg::SetMessageSize() const {
    const size_t sealing = m_sealed ? kv::seal::RECORD_OVERHEAD : 0;
    return std::clamp<size_t>(size_t(m_job.DataPacketSize()) - sealing, MIN_PART_MESSAGE,
                              MAX_PART_MESSAGE - sealing);
}

// Sending: the files are hashed beside the first pass, and each digest goes once it is made.
void CTransferDlg::StartSetDigests() {
    m_set.hasher = std::make_unique<kv::CSetHasher>(m_set.source);
    m_set.bDigesting = true;
    m_timerDigest.start(SET_POLL_MS);
}

void CTransferDlg::OnSetHashTick() {
    std::vector<kv::Digest> made;
    const auto status = m_set.hasher->Take(made);
    if (status == kv::CSetHasher::Status::Failed) {
        m_timerDigest.stop();
        EndTransferOnError("Could not read a file sent: " + m_set.hasher->Why() + "!");
        return;
    }
    const size_t most = (SetMessageSize() - kv::SET_DIGESTS_HEAD_SIZE) / kv::SET_DIGEST_SIZE;
    std::vector<uint8_t> msg(SetMessageSize());
    std::vector<uint8_t> packed(most * kv::DIGEST_SIZE);
    size_t first = m_set.hasher->Taken() - made.size();
    for (size_t at = 0; at < made.size(); at += most) {
        const size_t n = std::min(most, made.size() - at);
        for (size_t i = 0; i < n; ++i)
            kv::WriteDigest(std::span<uint8_t, kv::DIGEST_SIZE>(packed.data() + i * kv::DIGEST_SIZE,
                                                                kv::DIGEST_SIZE),
                            made[at + i]);
        QueueReliable({msg.data(), kv::BuildSetDigests(msg, static_cast<uint32_t>(first),
                                                       {packed.data(), n * kv::DIGEST_SIZE})});
        first += n;
    }
    // The wide window stays until the last digest is acknowledged.
    if (status != kv::CSetHasher::Status::Done || !m_outQueue.IsEmpty()) return;
    m_timerDigest.stop();
    m_set.bDigesting = false;
}

// Sending: the peer takes no sets, so the paths go one after another, and a folder not at all.
void CTransferDlg::DropSet() {
    m_set = {};
    m_bSetRefused = true;
    if (!kv::IsDirectory(m_strLocalPath)) return;
    m_strCmdFile.clear();
    EndTransfer(FolderRefusal(m_strLocalPath));
}

size_t CTransferDlg::ControlWindow() const {
    const bool digests =
        m_set.bDigesting || (m_set.stated && !m_set.strFolder.empty() &&
                             m_set.stated->digests.Known() < m_set.stated->digests.Files());
    return m_set.bStating || m_set.bAwaiting || digests ? kv::STATEMENT_WINDOW : kv::FAST_WINDOW;
}

bool CTransferDlg::SetOffered(std::span<const uint8_t> request) const {
    if (m_settings.cmd.bClassic || !kv::ReadSendRequestAnyName(request)) return false;
    const auto offer = fl::TakeOffer(request, m_lane.nOfferNonce);
    constexpr uint32_t needed = fl::FEATURE_SET | fl::FEATURE_SEALED | fl::FEATURE_SIZE64;
    return offer && (offer->features & needed) == needed;
}

// Receiving: the question waits for the sender's statement of the set.
void CTransferDlg::AwaitSetStatement(std::span<const uint8_t> request, const std::string& fromHost,
                                     uint16_t fromPort) {
    m_set = {};
    m_set.bAwaiting = true;
    m_set.request.assign(request.begin(), request.end());
    m_strPeerHost = fromHost;
    m_nPeerPort = fromPort;
    OfferedFileSize(request, 0);
}

void CTransferDlg::OnSetStatementPart(std::span<const uint8_t> msg) {
    if (!m_set.bAwaiting) return;
    const auto part = kv::ReadSetStatementPart(msg);
    const bool first = m_set.statement.empty();
    if (!part || part->nOffset != m_set.statement.size() ||
        (!first && part->nTotalLen != m_set.nTotalLen)) {
        EndTransferOnError("Bad datagram, transfer terminated.");
        return;
    }
    m_set.nTotalLen = part->nTotalLen;
    m_set.statement.insert(m_set.statement.end(), part->bytes.begin(), part->bytes.end());
    if (m_set.statement.size() == m_set.nTotalLen) AnswerSetOffer();
}

// Why the set cannot be received into folder, naming the first entry that cannot be saved.
std::optional<std::string> CTransferDlg::NoRoomForSet(const std::string& folder) const {
    const kv::Manifest& manifest = m_set.stated->manifest;
    if (auto bad = kv::FirstBadEntry(manifest, kv::NameRulesOf(folder))) return bad;
    if (auto blocked = kv::FirstBlockedEntry(folder, manifest)) return blocked;
    const std::string name = SetName(manifest);
    return NoRoomFor(kv::VisibleName(name), manifest.nBytes,
                     kv::JoinPath(folder, kv::SavedName(name) + SET_SUFFIX));
}

void CTransferDlg::AnswerSetOffer() {
    const std::vector<uint8_t> request = m_set.request;
    const std::string host = m_strPeerHost;
    const auto port = static_cast<uint16_t>(m_nPeerPort);
    const std::span<const uint8_t> statement(m_set.statement);
    auto manifest = kv::ReadManifest(statement);
    if (!manifest || manifest->entries.empty() || manifest->nBytes == 0) {
        RefuseOffer(request, host, port,
                    "The files offered cannot be saved: their list is damaged.");
        return;
    }
    m_set.bAwaiting = false;
    // The log of the byte space resumes only for the very same statement.
    m_wide.nMtimeNs = XXH3_64bits(statement.data(), statement.size());
    m_set.statement = {};
    m_set.stated = std::make_shared<kv::StatedSet>(std::move(*manifest));
    const kv::Manifest& set = m_set.stated->manifest;
    const std::string name = SetName(set);

    const auto known = m_view.SaveFolder();
    if (auto why = known ? NoRoomForSet(*known) : kv::FirstBadEntry(set, kv::NameRules{})) {
        RefuseOffer(request, host, port, *why);
        return;
    }
    bool accepted = AutoAccepts(host);
    if (!accepted) {
        accepted =
            m_view.AskSetOffer(SetQuestion(IsOneFolder(set) ? kv::VisibleName(name) : "",
                                           set.nFiles, set.nBytes, host, CheckCodeText("sender")));
        if (m_nState != STATE_PROMPT) return;
    }
    if (!accepted) return DeclineOffer();
    const auto folder = m_view.AskSaveFolder();
    if (m_nState != STATE_PROMPT) return;
    if (!folder) return DeclineOffer();
    if (auto why = NoRoomForSet(*folder)) {
        RefuseOffer(request, host, port, *why);
        return;
    }
    const kv::SendRequest fields = *kv::ReadSendRequestAnyName(request);
    m_set.strFolder = *folder;
    m_set.strShown = (IsOneFolder(set) ? "folder " + kv::VisibleName(name)
                                       : Count(set.nFiles, "file", "files")) +
                     " into " + *folder;
    m_nPeerDataPort = static_cast<int32_t>(fields.nDataPort);
    m_nTransport = static_cast<int32_t>(fields.nTransport);
    m_wide.strOfferedName = kv::SavedName(name) + SET_SUFFIX;
    m_strLocalPath = kv::JoinPath(*folder, m_wide.strOfferedName);
    m_strScratchPath = ScratchPathFor(m_wide.strOfferedName);
    m_nFileSize = set.nBytes;
    m_set.fileEnds = FileEnds(set);
    AcceptOffer(request);
}

// Receiving: the sender's digests, in order, from the first file whose digest is not yet here.
void CTransferDlg::OnSetDigests(std::span<const uint8_t> msg) {
    static_assert(kv::SET_DIGEST_SIZE == kv::DIGEST_SIZE);
    const auto part = kv::ReadSetDigests(msg);
    kv::CSetDigests* digests =
        m_set.stated && !m_set.strFolder.empty() ? &m_set.stated->digests : nullptr;
    if (!part || !digests || part->nFirst != digests->Known() || !digests->Add(part->digests))
        EndTransferOnError("Bad datagram, transfer terminated.");
}

// Receiving: whether the files already in place are being looked for; the first pass waits.
// The same tick then names the files as the store's namer takes them.
bool CTransferDlg::StartSetMatch() {
    if (m_set.strFolder.empty()) return false;
    m_set.matcher = std::make_unique<kv::CSetMatcher>(m_set.strFolder, m_set.stated);
    m_timerDigest.start(SET_WAIT_POLL_MS);
    return true;
}

void CTransferDlg::OnSetMatchTick() {
    if (!m_set.matcher->Done()) return;
    std::vector<std::pair<uint64_t, uint64_t>> inPlace;
    m_set.matcher->TakeInPlace(inPlace);
    m_set.matcher.reset();
    m_timerDigest.start(SET_POLL_MS);
    m_wide.store->SetFiles()->InPlace(inPlace);
    for (const auto& [start, end] : inPlace) m_ranges.RemoveRange(start, end);
    uint64_t missing = 0;
    for (const kv::RangeNode* node = m_ranges.GetHead(); node; node = node->pNext)
        missing += node->nEnd - node->nStart;
    m_transfer.nBytesDone = m_nFileSize - missing;
    m_transfer.nBytesResumed = m_transfer.nBytesDone;
    AnnounceResume();
    if (m_ranges.IsEmpty()) return CompleteReception(BoxIcon::None);
    RequestNextPass();
    StartStatsTimer();
}

void CTransferDlg::SetFigures(TransferFigures& figures) const {
    if (m_set.fileEnds.empty() && !m_set.source) return;
    figures.nFiles = m_set.fileEnds.size();
    figures.nFilesSkipped = m_set.nFilesSkipped;
    // The files whole in the byte space's order: below the first byte missing, or as far as the
    // receiver's reports tell; then those placed.
    const bool sender = m_pSendFile != nullptr;
    const uint64_t held = sender ? m_transfer.nBytesDone
                                 : (m_ranges.IsEmpty() ? m_nFileSize : m_ranges.GetHead()->nStart);
    figures.nFilesDone =
        static_cast<uint64_t>(std::upper_bound(m_set.fileEnds.begin(), m_set.fileEnds.end(), held) -
                              m_set.fileEnds.begin());
}

// The sender's end box: what went, and what was left out.
std::string CTransferDlg::SetSentText() const {
    if (!m_set.source) return "";
    const kv::SetSource& source = *m_set.source;
    std::string text = "\n" + Count(source.manifest.nFiles, "file", "files") + " sent";
    if (source.skipped.empty()) return text + ".";
    constexpr size_t LISTED = 10;
    text += "; " + Count(source.skipped.size(), "link or special file", "links and special files") +
            " left out: ";
    for (size_t i = 0; i < std::min(LISTED, source.skipped.size()); ++i)
        text += (i ? ", " : "") + kv::VisibleName(source.skipped[i]);
    if (source.skipped.size() > LISTED) text += ", ...";
    return text + ".";
}

// Every byte is here: the tick now waits for the last names only.
void CTransferDlg::WaitForSetNames() {
    m_timerDigest.start(SET_WAIT_POLL_MS);
}

void CTransferDlg::OnSetCheckTick() {
    if (!m_wide.store) return m_timerDigest.stop();
    if (m_set.matcher) return OnSetMatchTick();
    kv::CSetFiles& files = *m_wide.store->SetFiles();
    const auto status = files.Poll();
    files.TakeNamed(m_set.named);
    if (!m_set.named.empty()) {
        std::vector<std::string> paths;
        paths.reserve(m_set.named.size());
        for (const size_t entry : m_set.named)
            paths.push_back(kv::JoinPath(
                m_set.strFolder, kv::SavedName(m_set.stated->manifest.entries[entry].path)));
        m_view.FilesNamed(paths);
    }
    if (status == kv::CSetFiles::Status::Failed) {
        m_timerDigest.stop();
        const std::string why = files.Why();
        m_wide.bChecking = false;
        m_wide.store->Discard();
        m_wide.store.reset();
        return EndTransferOnError(why);
    }
    // Done only once every byte is sealed, so that the log is not wanted again.
    if (status != kv::CSetFiles::Status::Done || !m_wide.bChecking) return;
    m_timerDigest.stop();
    m_wide.bChecking = false;
    m_wide.store->Place();
    m_wide.store.reset();
    FinishReception(m_wide.checkIcon,
                    "Files received: " + Count(m_set.stated->manifest.nFiles, "file", "files") +
                        " in " + m_set.strFolder + ".");
}

}  // namespace kv
