/*
 * Builds the text for a running transfer and for its closing summary out of plain numbers. Nothing
 * is kept between calls, so a line depends on its arguments alone. FormatRate and FormatDuration
 * make the pieces that ProgressLine and SummaryLine join with sizes and counts.
 */
#include "console/ProgressText.h"

#include <algorithm>

#include "platform/Format.h"

namespace kv {

std::string FormatRate(double bytesPerSecond) {
    return Format("%.2f MB/s", bytesPerSecond / 1e6);
}

std::string FormatDuration(uint64_t nSeconds) {
    return Format("%llu:%02u:%02u", static_cast<unsigned long long>(nSeconds / 3600),
                  static_cast<unsigned>(nSeconds % 3600 / 60),
                  static_cast<unsigned>(nSeconds % 60));
}

std::string ProgressLine(uint64_t nBytesDone, uint64_t nFileSize, double bytesPerSecond) {
    // Duplicates are counted as done, so the count can pass the size.
    uint64_t percent = std::min<uint64_t>(100, nBytesDone * 100 / std::max<uint64_t>(nFileSize, 1));
    uint64_t left = nFileSize > nBytesDone ? nFileSize - nBytesDone : 0;
    std::string eta = "-:--:--";
    // Tested before the rate, so a finished transfer shows 0:00:00 even when the rate is 0. Under
    // 1 byte per second the dashes stay, which also keeps a zero rate out of the division.
    if (left == 0) {
        eta = FormatDuration(0);
    } else if (bytesPerSecond >= 1.0) {
        // Adding 0.5 rounds to the nearest second: 3,000,000 bytes left at 2,000,000 per second
        // give 1.5, then 2.0, shown as 0:00:02.
        eta = FormatDuration(static_cast<uint64_t>(double(left) / bytesPerSecond + 0.5));
    }
    return Format("%11s of %s %4u%% %13s  eta %s", FormatSize(nBytesDone).c_str(),
                  FormatSize(nFileSize).c_str(), static_cast<unsigned>(percent),
                  FormatRate(bytesPerSecond).c_str(), eta.c_str());
}

std::string FilesProgress(uint64_t nFilesDone, uint64_t nFiles) {
    if (nFiles == 0) return "";
    return "  " + GroupedCount(nFilesDone) + " of " + GroupedCount(nFiles) + " files";
}

std::string SummaryLine(const TransferSummary& s) {
    const uint64_t done = s.bComplete ? s.nFileSize : s.nBytesDone;
    std::string line =
        s.bComplete ? Format("%s %s", s.bSending ? "Sent" : "Received", FormatSize(done).c_str())
                    : Format("Stopped at %s of %s", FormatSize(done).c_str(),
                             FormatSize(s.nFileSize).c_str());
    // Clamped at 0, since the unsigned subtraction would wrap if less is done than was resumed.
    const uint64_t carried = done > s.nBytesResumed ? done - s.nBytesResumed : 0;
    if (s.nBytesResumed > 0) {
        line += Format(" (%s this time, %s resumed)", FormatSize(carried).c_str(),
                       FormatSize(s.nBytesResumed).c_str());
    }
    if (s.nFiles > 0) {
        line += ", " + GroupedCount(s.nFiles) + (s.nFiles == 1 ? " file" : " files");
        if (s.nFilesSkipped > 0) line += ", " + GroupedCount(s.nFilesSkipped) + " left out";
        line += ",";
    }
    // Hundredths are cut, not rounded: 61,234,567 us give 61 seconds and 6123 % 100, so
    // 0:01:01.23.
    line += Format(" %s %s.%02u", s.bComplete ? "in" : "after",
                   FormatDuration(s.nDataUs / 1000000).c_str(),
                   static_cast<unsigned>(s.nDataUs / 10000 % 100));
    // A transfer of one chunk, or none, took no time to average over.
    if (s.nDataUs > 0) {
        line += ", " + FormatRate(double(carried) * 1e6 / double(s.nDataUs)) + " average";
    }
    line += Format(", %d %s", s.nPasses, s.nPasses == 1 ? "pass" : "passes");
    if (!s.bComplete && !s.strKeptPath.empty() && done > 0) {
        line += Format("; kept %s (%s) to resume", s.strKeptPath.c_str(), FormatSize(done).c_str());
    }
    return line;
}

}  // namespace kv
