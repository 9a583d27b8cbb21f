#pragma once
#include <cstdint>
#include <string>

namespace kv {

// The statistics display: fills the three texts and returns the percentage. Truncating
// divisions, in 64 bits so that files beyond 4 GiB count right; writing into the caller's
// strings reuses their storage.
int ComputeStats(uint32_t startMs, uint32_t nowMs, uint64_t bytesDone, uint64_t fileSize,
                 float rateKps, std::string& eta, std::string& bytes, std::string& percent);

}  // namespace kv
