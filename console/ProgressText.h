#pragma once
#include <cstdint>
#include <string>

namespace kv {

// "512 B", "976.6 KiB", "2.9 MiB", "3.99 GiB".
std::string FormatSize(uint64_t nBytes);
// "31.25 MB/s": decimal megabytes, as transfer tools show rates.
std::string FormatRate(double bytesPerSecond);
// "1:02:03": hours are not wrapped at 24.
std::string FormatDuration(uint64_t nSeconds);

// The progress line: "  976.6 KiB of 2.9 MiB   33%    1.25 MB/s  eta 0:00:01".
std::string ProgressLine(uint64_t nBytesDone, uint64_t nFileSize, double bytesPerSecond);

struct TransferSummary {
    bool bComplete = false;
    bool bSending = false;
    uint64_t nBytesDone = 0;
    uint64_t nFileSize = 0;
    uint32_t nElapsedMs = 0;
    uint64_t nBytesMoved = 0;  // stored or put on the wire during the transfer
    int nPasses = 0;
};

// "Received 2.9 MiB in 0:00:03, 1.02 MB/s average, 1 pass", or "Stopped at ... after ..." for
// a transfer that did not go through.
std::string SummaryLine(const TransferSummary& s);

}  // namespace kv
