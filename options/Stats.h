#pragma once
#include <cstdint>
#include <string>

namespace kv {

// "1,234,567": a count with its thousands set apart.
std::string GroupedCount(uint64_t n);
// "512 B", "976.6 KiB", "2.9 MiB", "3.99 GiB".
std::string FormatSize(uint64_t nBytes);
// "Resuming: 72.50 MiB of 200.00 MiB already here": what a reception takes up again.
std::string ResumeText(uint64_t nBytesHeld, uint64_t nFileSize);

// The statistics display: fills the three texts and returns the percentage. Truncating
// divisions, in 64 bits so that files beyond 4 GiB count right; writing into the caller's
// strings reuses their storage.
int ComputeStats(uint32_t startMs, uint32_t nowMs, uint64_t bytesDone, uint64_t fileSize,
                 float rateKps, std::string& eta, std::string& bytes, std::string& percent);

}  // namespace kv
