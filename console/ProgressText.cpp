#include "console/ProgressText.h"

#include <algorithm>

#include "platform/Format.h"

namespace kv {

std::string FormatSize(uint64_t nBytes) {
    if (nBytes < 1024) return Format("%u B", static_cast<unsigned>(nBytes));
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(nBytes) / 1024.0;
    size_t unit = 0;
    // Moves up before the rounding would print "1024.0".
    while (value >= 1023.95 && unit + 1 < std::size(UNITS)) {
        value /= 1024.0;
        ++unit;
    }
    return Format(unit == 0 ? "%.1f %s" : "%.2f %s", value, UNITS[unit]);
}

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
    if (left == 0) {
        eta = FormatDuration(0);
    } else if (bytesPerSecond >= 1.0) {
        eta = FormatDuration(static_cast<uint64_t>(double(left) / bytesPerSecond + 0.5));
    }
    return Format("%11s of %s %4u%% %13s  eta %s", FormatSize(nBytesDone).c_str(),
                  FormatSize(nFileSize).c_str(), static_cast<unsigned>(percent),
                  FormatRate(bytesPerSecond).c_str(), eta.c_str());
}

std::string SummaryLine(const TransferSummary& s) {
    double seconds = s.nElapsedMs / 1000.0;
    double average = s.nElapsedMs == 0 ? 0.0 : double(s.nBytesMoved) / seconds;
    std::string time = FormatDuration((s.nElapsedMs + 500) / 1000);
    std::string tail = Format(", %s average, %d %s", FormatRate(average).c_str(), s.nPasses,
                              s.nPasses == 1 ? "pass" : "passes");
    if (s.bComplete) {
        return Format("%s %s in %s", s.bSending ? "Sent" : "Received",
                      FormatSize(s.nFileSize).c_str(), time.c_str()) +
               tail;
    }
    return Format("Stopped at %s of %s after %s", FormatSize(s.nBytesDone).c_str(),
                  FormatSize(s.nFileSize).c_str(), time.c_str()) +
           tail;
}

}  // namespace kv
