/*
 * Turns the transfer's counters into the progress bar and statistics texts, at once or, for
 * frequent changes, held back by a timer.
 */
#include "options/Stats.h"
#include "platform/Format.h"
#include "session/TransferDlg.h"

namespace kv {

void CTransferDlg::UpdateStats() {
    int percent =
        kv::ComputeStats(m_transfer.dwStartTime, m_clock(), m_transfer.nBytesDone, m_nFileSize,
                         m_transfer.fRateKps, m_strEta, m_strBytes, m_strPercent);
    m_ui.nProgress = percent;
    m_dwStatsDrawn = m_clock();
    m_timerRedraw.stop();
    UpdateData(false);
    if (m_view.IsMinimized()) SetWindowTitle(kv::Format("%d%%-Kestrovan", percent));
}

void CTransferDlg::UpdateStatsSoon() {
    if (kv::MsSince(m_dwStatsDrawn, m_clock()) >= STATS_REDRAW_MS) return UpdateStats();
    // A running timer is left alone: restarted at each change, it would put the drawing off while
    // data keeps flowing.
    if (!m_timerRedraw.isActive()) m_timerRedraw.start(STATS_REDRAW_MS);
}

}  // namespace kv
