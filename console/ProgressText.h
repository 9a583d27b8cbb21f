#pragma once
#include <cstdint>
#include <string>

#include "options/Stats.h"

namespace kv {

// "31.25 MB/s": decimal megabytes, as transfer tools show rates.
std::string FormatRate(double bytesPerSecond);
// "1:02:03": hours are not wrapped at 24.
std::string FormatDuration(uint64_t nSeconds);

// The progress line: "  976.6 KiB of 2.9 MiB   33%    1.25 MB/s  eta 0:00:01".
std::string ProgressLine(uint64_t nBytesDone, uint64_t nFileSize, double bytesPerSecond);
// What the progress line adds for a set: "  12 of 1,234 files"; nothing for a single file.
std::string FilesProgress(uint64_t nFilesDone, uint64_t nFiles);

struct TransferSummary {
    bool bComplete = false;
    bool bSending = false;
    uint64_t nBytesDone = 0;  // what the receiver holds
    uint64_t nFileSize = 0;
    uint64_t nBytesResumed = 0;  // what it held before the transfer began
    uint64_t nDataUs = 0;        // from the first data byte to the last
    int nPasses = 0;
    std::string strKeptPath;     // a stopped reception: the file kept to resume it
    uint64_t nFiles = 0;         // of a set; 0 for a single file
    uint64_t nFilesSkipped = 0;  // of a set, left out by the sender
};

// "Received 2.86 MiB in 0:00:03.00, 1.00 MB/s average, 1 pass", or "Stopped at ... after ..."
// ("Sent 2.86 MiB, 3 files, 1 left out, in ..." for a set)
// for a transfer that did not go through. The average is of the bytes carried this time; a
// resumed transfer says what it carried and what was already there, a stopped reception which
// file keeps what it holds.
std::string SummaryLine(const TransferSummary& s);

}  // namespace kv
