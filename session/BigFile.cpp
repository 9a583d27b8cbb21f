// Files of any size between two copies in the fast lane: 64-bit offsets on the wire, the data
// written once in place into a partial file beside the target, and the sender's digest of the
// whole file checked before the received file takes its name.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/Files.h"
#include "platform/Format.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/Messages.h"
#include "protocol/Wire.h"
#include "session/TransferDlg.h"

namespace kv {

namespace {

namespace fl = kv::fastlane;

constexpr int DIGEST_POLL_MS = 20;

}  // namespace

bool CTransferDlg::WideFiles() const {
    return (m_lane.nFeatures & fl::FEATURES_WIDE_FILES) == fl::FEATURES_WIDE_FILES;
}

// The size to show and to receive: the file block's when the offer will be taken with it.
uint64_t CTransferDlg::OfferedFileSize(std::span<const uint8_t> request, uint32_t size32) {
    m_wide.offered.reset();
    if (m_settings.cmd.bClassic) return size32;
    const auto offer = fl::TakeOffer(request, m_lane.nOfferNonce);
    if (offer && (offer->features & fl::FEATURES_WIDE_FILES) == fl::FEATURES_WIDE_FILES)
        m_wide.offered = kv::ReadOfferedFile(request);
    return m_wide.offered ? m_wide.offered->nFileSize : size32;
}

// The receiving side's store; false when setting it up ended the entry.
bool CTransferDlg::SetupStore() {
    const kv::FileFingerprint file{m_wide.strOfferedName, m_nFileSize, m_wide.nMtimeNs};
    kv::StoreOutcome outcome =
        m_set.stated ? kv::OpenSetReceiveStore(m_strScratchPath, m_set.strFolder, file,
                                               m_set.stated, m_ranges)
                     : kv::OpenReceiveStore(m_strScratchPath, m_strLocalPath, file, m_ranges);
    // What the offer asked for may be more than this side can hold: only the transfer ends.
    if (outcome.result == kv::StoreOpen::Failed) {
        EndTransferOnError(Format("Could not set up the reception in %s: %s.",
                                  outcome.strFailedPath.c_str(), std::strerror(outcome.nErrno)));
        return false;
    }
    m_wide.store = std::move(outcome.store);
    m_transfer.nBytesDone = m_wide.store->BytesHeld();
    m_transfer.nBytesResumed = m_transfer.nBytesDone;
    if (!m_ranges.IsEmpty()) return true;
    CompleteReception(BoxIcon::None);
    return false;
}

// Sending side: a first pass over the whole file hashes what it sends, and the digest goes out as
// that pass ends; otherwise the file is read for it beside the pass. A receiver that already holds
// every byte starts no pass at all: its reports say so, and the file is read for it then.
void CTransferDlg::StartFileDigest() {
    if (!WideFiles()) return;
    if (m_set.source) return StartSetDigests();
    std::lock_guard lock(m_shared->mtxJob);
    m_job.pDigest = std::make_unique<kv::CDigestStream>();
    m_wide.bDigestAsSent = true;
}

void CTransferDlg::ReadSendDigest() {
    if (!std::exchange(m_wide.bDigestAsSent, false)) return;
    std::unique_ptr<kv::CDigestStream> stream;
    {
        std::lock_guard lock(m_shared->mtxJob);
        stream = std::move(m_job.pDigest);
    }
    if (!m_digest.Start(m_strLocalPath, std::move(stream))) {
        const int err = errno;
        EndTransferOnError(Format("Could not read the send file for its digest: %d!", err));
        return;
    }
    m_timerDigest.start(DIGEST_POLL_MS);
}

void CTransferDlg::OnDigestTick() {
    // The end of a run already read, or given up, may still be told.
    if (!m_timerDigest.isActive()) return;
    if (!m_set.strFolder.empty()) return OnSetCheckTick();
    if (m_set.hasher) return OnSetHashTick();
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
    if (m_nState != STATE_RECEIVING || !m_wide.bChecking) return;
    m_wide.ownDigest = result->digest;
    if (m_wide.peerDigest) FinishCheck();
}

void CTransferDlg::OnFileDigest(std::span<const uint8_t> msg) {
    const kv::FileDigestMsg d = *kv::ReadFileDigest(msg);
    if (d.bAlgorithm != kv::DIGEST_XXH3_128) {
        EndTransferOnError("The remote site checks files in a way this copy does not know.");
        return;
    }
    m_wide.peerDigest = kv::Digest{d.nLow, d.nHigh};
    if (m_wide.ownDigest) FinishCheck();
}

// Every byte is in the partial file: it is made durable and checked before it is named.
void CTransferDlg::BeginCheck(BoxIcon icon) {
    UpdateStats();
    if (!m_wide.store->Seal()) {
        ShutDown("RecvFile.good() returned false!");
        return;
    }
    m_wide.bChecking = true;
    m_wide.checkIcon = icon;
    m_strStatus = (m_set.strFolder.empty() ? "Checking the received file..."
                                           : "Checking the received files...") +
                  FastLaneMark();
    UpdateData(false);
    // Each file of a set is checked as it comes; the tick names them and ends the reception.
    if (!m_set.strFolder.empty()) return WaitForSetNames();
    if (!m_digest.Start(m_wide.store->PartialPath(), m_wide.store->TakeInOrderDigest())) {
        const int err = errno;
        ShutDown(Format("Could not read the received file for its digest: %d!", err));
        return;
    }
    m_timerDigest.start(DIGEST_POLL_MS);
}

void CTransferDlg::FinishCheck() {
    m_wide.bChecking = false;
    if (*m_wide.ownDigest != *m_wide.peerDigest) {
        m_wide.store->Discard();
        m_wide.store.reset();
        EndTransferOnError(
            "The file received differs from the file sent (digest mismatch); nothing was kept.");
        return;
    }
    if (!m_wide.store->Place()) {
        const int err = errno;
        ShutDown(Format("Could not give the received file its name: %d!", err));
        return;
    }
    m_wide.store.reset();
    FinishReception(m_wide.checkIcon);
}

// What a session leaves of it: a store not yet placed keeps what it committed, for a resume.
void CTransferDlg::EndWideFiles() {
    m_digest.Cancel();
    m_timerDigest.stop();
    if (m_wide.store) m_wide.store->Commit();
    m_wide = {};
}

}  // namespace kv
