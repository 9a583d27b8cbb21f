#include <cstring>
#include <filesystem>

#include "options/Stats.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "protocol/Messages.h"
#include "scratch/ScratchFile.h"
#include "session/TransferDlg.h"

namespace kv {

CTransferDlg::Resumed CTransferDlg::SetupResumeKV() {
    CloseRecvFile();
    kv::ResumeOutcome outcome =
        kv::ResumeScratch(m_strScratchPath, static_cast<uint32_t>(m_nFileSize), m_ranges);
    switch (outcome.result) {
        case kv::ResumeResult::NoMatch:
            return Resumed::NoLog;
        case kv::ResumeResult::Resumed:
            m_pRecvFile = std::move(outcome.file);
            m_transfer.nBytesDone = outcome.nBytesFound;
            m_transfer.nBytesResumed = m_transfer.nBytesDone;
            return Resumed::Yes;
        default:
            ShutDown(kv::ResumeFailureText(outcome.result));
            return Resumed::ShutDown;
    }
}

bool CTransferDlg::KnitTransFile(const std::string& scratchPath, const std::string& outputPath) {
    // The log's last records may reach the disk only as it closes: a failure there is a failed
    // write, and knitting a log that lacks them would make a wrong file.
    const bool logWritten = !m_pRecvFile || m_pRecvFile->Close();
    CloseRecvFile();
    if (!logWritten) {
        ShutDown("RecvFile.good() returned false!");
        return false;
    }
    kv::KnitResult result = kv::KnitScratch(scratchPath, outputPath);
    if (result == kv::KnitResult::Ok) return true;
    if (result == kv::KnitResult::OkWithGaps) {
        Box(kv::Format("Probable errors in knitted output file: %s !", outputPath.c_str()));
        return true;
    }
    ShutDown(kv::KnitFailureText(result));
    return false;
}

std::string CTransferDlg::ScratchPathFor(const std::string& savedName) const {
    return kv::JoinPath(kv::JoinPath(g_strWorkDir, "scratch"), kv::ScratchFileName(savedName));
}

// Read before the save path is chosen: the fast lane's partial file lies beside the target its
// log was written for, so it is taken up only when the file is saved there again.
std::string CTransferDlg::ResumeHint(const std::string& offeredName, const std::string& savedName,
                                     uint64_t size) const {
    const std::string log = ScratchPathFor(savedName);
    if (m_wide.offered) {
        const auto part = kv::FindHeldPart(log, {offeredName, size, m_wide.offered->nMtimeNs});
        if (!part || part->nBytes == 0) return "";
        return kv::ResumeText(part->nBytes, size) + ", if saved in " +
               std::filesystem::path(part->strPartial).parent_path().string();
    }
    const uint32_t held = kv::ScratchHeldBytes(log, static_cast<uint32_t>(size));
    return held ? kv::ResumeText(held, size) : "";
}

// The status line says what a reception takes up again, so that a user can tell: a log of the
// base format was written for a file of this name and size, whichever it was.
void CTransferDlg::AnnounceResume() {
    if (m_transfer.nBytesResumed == 0) return;
    m_strStatus += " " + kv::ResumeText(m_transfer.nBytesResumed, m_nFileSize);
    UpdateData(false);
}

// The scratch-file steps of entering the receiving state; false when they ended the entry.
bool CTransferDlg::SetupScratchFile() {
    if (WideFiles()) return SetupStore();
    const Resumed resumed = SetupResumeKV();
    if (resumed == Resumed::NoLog) {
        m_pRecvFile = kv::CreateScratchLog(m_strScratchPath);
        if (!m_pRecvFile) {
            int err = errno;
            ShutDown(kv::Format("Could not open scratch receive file: %d!\n%s: %s", err,
                                m_strScratchPath.c_str(), std::strerror(err)));
            return false;
        }
        kv::WriteScratchHeader(*m_pRecvFile, static_cast<uint32_t>(m_nFileSize));
        m_ranges.RemoveAll();
        m_ranges.AddRange(0, m_nFileSize);
        return true;
    }
    if (resumed == Resumed::ShutDown) return false;
    if (!m_ranges.IsEmpty()) return true;
    // A resumed log that already holds every byte.
    CompleteReception(BoxIcon::None);
    return false;
}

}  // namespace kv
