#pragma once
#include <cstdint>
#include <string>

namespace kv {

// The statistics display: fills the three texts and returns the percentage. Unsigned 32-bit
// arithmetic with truncating divisions; writing into the caller's strings reuses their storage.
int ComputeStats(uint32_t startMs, uint32_t nowMs, uint32_t bytesDone, uint32_t fileSize,
                 float rateKps, std::string& eta, std::string& bytes, std::string& percent);

}  // namespace kv
