/*
 * Turns byte counts and clock readings into the texts shown to the user. The functions keep no
 * state: ResumeText builds on FormatSize, while ComputeStats works out its figures in whole
 * numbers and prints the rate just as the caller gives it.
 */
#include "options/Stats.h"

#include <cstdio>
#include <iterator>

#include "platform/Format.h"

namespace kv {

std::string GroupedCount(uint64_t n) {
    std::string count = std::to_string(n);
    // The variable digits counts what is left of the last insertion point, so commas already
    // placed to the right do not shift it: "1234567" becomes "1234,567", then "1,234,567".
    for (size_t digits = count.size(); digits > 3; digits -= 3) count.insert(digits - 3, ",");
    return count;
}

std::string FormatSize(uint64_t nBytes) {
    if (nBytes < 1024) return Format("%u B", static_cast<unsigned>(nBytes));
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(nBytes) / 1024.0;
    size_t unit = 0;
    // Moves up before the rounding would print "1024.0".
    while (value >= 1023.95 && unit + 1 < std::size(UNITS)) {
        // For example, 1048575 bytes are 1023.999 KiB, so they move up and print as "1.00 MiB".
        value /= 1024.0;
        ++unit;
    }
    return Format(unit == 0 ? "%.1f %s" : "%.2f %s", value, UNITS[unit]);
}

int ComputeStats(uint32_t startMs, uint32_t nowMs, uint64_t bytesDone, uint64_t fileSize,
                 float rateKps, std::string& eta, std::string& bytes, std::string& percent) {
    uint32_t elapsedMs = nowMs > startMs ? nowMs - startMs : startMs - nowMs;
    uint32_t elapsedS = elapsedMs / 1000;
    // The average since the start; in the first second it is 0, which gives an eta of 0 instead of
    // a division by zero. With 3000000 of 10000000 bytes done after 2500 ms: 2 whole seconds,
    // 1500000 bytes a second, 4 s left, 30 %.
    uint64_t bytesPerSec = elapsedS ? bytesDone / elapsedS : 0;
    // Duplicates count as done, so done can pass the size: nothing is left to wait for then.
    uint64_t left = bytesDone < fileSize ? fileSize - bytesDone : 0;
    auto etaS = static_cast<uint32_t>(bytesPerSec ? left / bytesPerSec : 0);
    uint64_t pct = bytesDone * 100 / (fileSize ? fileSize : 1);

    char buf[128];
    std::snprintf(buf, sizeof buf, "eta: %uh %um %us, elapsed: %uh %um %us", etaS / 3600,
                  etaS % 3600 / 60, etaS % 60, elapsedS / 3600, elapsedS % 3600 / 60,
                  elapsedS % 60);
    eta = buf;
    std::snprintf(buf, sizeof buf, "bytes transferred: %lluK of %lluK (%.2f K/s)",
                  static_cast<unsigned long long>(bytesDone / 1024),
                  static_cast<unsigned long long>(fileSize / 1024), double(rateKps));
    bytes = buf;
    std::snprintf(buf, sizeof buf, "%u%% complete", static_cast<unsigned>(pct));
    percent = buf;
    return static_cast<int>(pct);
}

std::string ResumeText(uint64_t nBytesHeld, uint64_t nFileSize) {
    return Format("Resuming: %s of %s already here", FormatSize(nBytesHeld).c_str(),
                  FormatSize(nFileSize).c_str());
}

}  // namespace kv
