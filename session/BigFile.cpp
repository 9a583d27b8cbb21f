// Files of any size between two copies in the fast lane: 64-bit offsets on the wire, the data
// written once in place into a partial file beside the target, and the sender's digest of the
// whole file checked before the received file takes its name.
#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/Format.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/Messages.h"
#include "protocol/Wire.h"
#include "session/TransferDlg.h"

using kv::Format;

namespace {

namespace fl = kv::fastlane;

constexpr uint32_t WIDE_FEATURES = fl::FEATURE_SIZE64 | fl::FEATURE_DIGEST | fl::FEATURE_FEEDBACK;
constexpr int DIGEST_POLL_MS = 20;

bool IsWideType(uint8_t type) {
    return type >= kv::MSG_FILE_DIGEST && type <= kv::MSG_RATE_REPORT64;
}

bool WideLengthOk(std::span<const uint8_t> msg) {
    switch (msg[0]) {
        case kv::MSG_FILE_DIGEST:
            return kv::ReadFileDigest(msg).has_value();
        case kv::MSG_DATA64:
            return kv::ReadData64(msg).has_value();
        case kv::MSG_CHUNK_REQUEST64:
            return msg.size() >= kv::CHUNK_REQUEST64_HEAD_SIZE &&
                   *kv::WireReader(msg).U32(kv::HEADER_SIZE) == kv::ReadRangeCount64(msg);
        case kv::MSG_RATE_REPORT64:
            return msg.size() == kv::RATE_REPORT64_SIZE;
        default:
            return false;
    }
}

}  // namespace

bool CTransferDlg::WideFiles() const {
    return (m_nFastFeatures & WIDE_FEATURES) == WIDE_FEATURES;
}

// The size to show and to receive: the file block's when the offer will be taken with it.
uint64_t CTransferDlg::OfferedFileSize(std::span<const uint8_t> request, uint32_t size32) {
    m_offeredFile.reset();
    if (m_settings.cmd.bClassic) return size32;
    const auto offer = fl::TakeOffer(request, m_nOfferNonce);
    if (offer && (offer->features & WIDE_FEATURES) == WIDE_FEATURES)
        m_offeredFile = kv::ReadOfferedFile(request);
    return m_offeredFile ? m_offeredFile->nFileSize : size32;
}

// Types a base session drops unread, as it drops every type it does not know.
void CTransferDlg::DispatchWide(std::span<const uint8_t> msg, const std::string& fromHost,
                                uint16_t fromPort) {
    if (!WideFiles() || !IsWideType(msg[0])) return;
    const uint8_t type = msg[0];
    const bool toReceiver = type == kv::MSG_FILE_DIGEST || type == kv::MSG_DATA64;
    const SessionState wanted = toReceiver ? STATE_RECEIVING : STATE_SENDING;
    if (!WideLengthOk(msg)) {
        if (m_nState == wanted) EndTransferOnError("Bad datagram, transfer terminated.");
        return;
    }
    if (m_nState != wanted) {
        // A repeat whose acknowledgement was lost, after this side moved on.
        if (const uint32_t seq = kv::ReadHeader(msg)->nSeq;
            seq != kv::SEQ_UNSEQUENCED && seq < m_nExpectSeq)
            AckAndFilter(msg, fromHost, fromPort);
        return;
    }
    if (!AckAndFilter(msg, fromHost, fromPort)) return;
    switch (type) {
        case kv::MSG_FILE_DIGEST:
            return OnFileDigest(msg);
        case kv::MSG_DATA64:
            return OnData64(msg);
        case kv::MSG_CHUNK_REQUEST64:
            return OnChunkRequest(msg);
        default:
            return OnRateReport(msg);
    }
}

void CTransferDlg::OnData64(std::span<const uint8_t> msg) {
    const auto chunk = kv::ReadData64(msg.first(kv::ReadHeader(msg)->wLength));
    if (!chunk) return;
    const bool inside = chunk->nOffset + chunk->wChunkLen <= m_nFileSize;
    NoteDataDatagram(chunk->trailer, chunk->nOffset, chunk->wChunkLen, inside);
    if (inside && m_ranges.Overlaps(chunk->nOffset, chunk->nOffset + chunk->wChunkLen))
        StoreChunk({}, chunk->data, chunk->nOffset);
}

// The receiving side's store; false when setting it up ended the entry.
bool CTransferDlg::SetupStore() {
    const kv::FileFingerprint file{m_strOfferedName, m_nFileSize, m_nFileMtimeNs};
    kv::StoreOutcome outcome =
        kv::OpenReceiveStore(m_strScratchPath, m_strLocalPath, file, m_ranges);
    if (outcome.result == kv::StoreOpen::OldLog) {
        // A log of the base format does not say which file it was written for.
        outcome.oldLog.reset();
        kv::RemoveFile(m_strScratchPath);
        outcome = kv::OpenReceiveStore(m_strScratchPath, m_strLocalPath, file, m_ranges);
    }
    // What the offer asked for may be more than this side can hold: only the transfer ends.
    if (outcome.result == kv::StoreOpen::Failed) {
        EndTransferOnError(Format("Could not set up the reception in %s: %s.",
                                  outcome.strFailedPath.c_str(), std::strerror(outcome.nErrno)));
        return false;
    }
    m_store = std::move(outcome.store);
    m_nBytesDone = m_store->BytesHeld();
    m_nBytesResumed = m_nBytesDone;
    if (!m_ranges.IsEmpty()) return true;
    CompleteReception(BoxIcon::None);
    return false;
}

// Sending side: the digest is made beside the first pass and goes out when it is ready.
void CTransferDlg::StartFileDigest() {
    // A set states every file's digest before the question.
    if (!WideFiles() || m_set.source) return;
    if (!m_digest.Start(m_strLocalPath)) {
        const int err = errno;
        EndTransferOnError(Format("Could not read the send file for its digest: %d!", err));
        return;
    }
    m_timerDigest.start(DIGEST_POLL_MS);
}

void CTransferDlg::OnDigestTick() {
    if (m_set.placer) return OnSetCheckTick();
    const auto result = m_digest.Poll();
    if (!result) return;
    m_timerDigest.stop();
    if (result->status != kv::CFileDigest::Status::Done) {
        const char* what = m_nState == STATE_SENDING ? "send" : "received";
        EndTransferOnError(
            Format("Could not read the %s file for its digest: %d!", what, result->nErrno));
        return;
    }
    if (m_nState == STATE_SENDING) {
        if (result->nBytes != m_nFileSize) {
            EndTransferOnError("The send file changed while it was being sent.");
            return;
        }
        uint8_t msg[kv::FILE_DIGEST_SIZE];
        QueueReliable({msg, kv::BuildFileDigest(msg, {kv::DIGEST_XXH3_128, result->digest.nLow,
                                                      result->digest.nHigh})});
        return;
    }
    if (m_nState != STATE_RECEIVING || !m_bChecking) return;
    m_ownDigest = result->digest;
    if (m_peerDigest) FinishCheck();
}

void CTransferDlg::OnFileDigest(std::span<const uint8_t> msg) {
    const kv::FileDigestMsg d = *kv::ReadFileDigest(msg);
    if (d.bAlgorithm != kv::DIGEST_XXH3_128) {
        EndTransferOnError("The remote site checks files in a way this copy does not know.");
        return;
    }
    m_peerDigest = kv::Digest{d.nLow, d.nHigh};
    if (m_ownDigest) FinishCheck();
}

// Every byte is in the partial file: it is made durable and checked before it is named.
void CTransferDlg::BeginCheck(BoxIcon icon) {
    UpdateStats();
    if (!m_store->Seal()) {
        ShutDown("RecvFile.good() returned false!");
        return;
    }
    m_bChecking = true;
    m_checkIcon = icon;
    m_strStatus = "Checking the received file..." + FastLaneMark();
    UpdateData(false);
    if (!m_digest.Start(m_store->PartialPath(), m_store->TakeInOrderDigest())) {
        const int err = errno;
        ShutDown(Format("Could not read the received file for its digest: %d!", err));
        return;
    }
    m_timerDigest.start(DIGEST_POLL_MS);
}

void CTransferDlg::FinishCheck() {
    m_bChecking = false;
    if (*m_ownDigest != *m_peerDigest) {
        m_store->Discard();
        m_store.reset();
        EndTransferOnError(
            "The file received differs from the file sent (digest mismatch); nothing was kept.");
        return;
    }
    if (!m_store->Place()) {
        const int err = errno;
        ShutDown(Format("Could not give the received file its name: %d!", err));
        return;
    }
    m_store.reset();
    FinishReception(m_checkIcon);
}

// What a session leaves of it: a store not yet placed keeps what it committed, for a resume.
void CTransferDlg::EndWideFiles() {
    m_job.bWide = false;
    m_digest.Cancel();
    m_timerDigest.stop();
    if (m_store) m_store->Commit();
    m_store.reset();
    m_offeredFile.reset();
    m_peerDigest.reset();
    m_ownDigest.reset();
    m_bChecking = false;
    m_nFileMtimeNs = 0;
}
