#include "options/Stats.h"
#include "platform/Format.h"
#include "session/TransferDlg.h"

void CTransferDlg::UpdateStats() {
    int percent = kv::ComputeStats(m_dwStartTime, m_clock(), m_nBytesDone, m_nFileSize, m_fRateKps,
                                   m_strEta, m_strBytes, m_strPercent);
    m_ui.nProgress = percent;
    UpdateData(false);
    if (m_view.IsMinimized()) SetWindowTitle(kv::Format("%d%%-Kestrovan", percent));
}
