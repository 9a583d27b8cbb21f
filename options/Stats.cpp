#include "options/Stats.h"

#include <cstdio>

namespace kv {

int ComputeStats(uint32_t startMs, uint32_t nowMs, uint64_t bytesDone, uint64_t fileSize,
                 float rateKps, std::string& eta, std::string& bytes, std::string& percent) {
    uint32_t elapsedMs = nowMs > startMs ? nowMs - startMs : startMs - nowMs;
    uint32_t elapsedS = elapsedMs / 1000;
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

}  // namespace kv
