// Any bytes as a scratch log: knitting and the resume scan must neither crash nor hang.
// Input: the offered file size (uint32, little-endian), then the log's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch/ScratchFile.h"

namespace {

struct TempFiles {
    TempFiles() {
        const auto dir = std::filesystem::temp_directory_path();
        const std::string tag = "kv_fuzz_resume_" + std::to_string(::getpid());
        scratch = (dir / (tag + ".kv")).string();
        output = (dir / (tag + ".out")).string();
    }
    ~TempFiles() {
        std::filesystem::remove(scratch);
        std::filesystem::remove(output);
    }
    std::string scratch;
    std::string output;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TempFiles files;
    uint32_t offered = 0;
    const size_t sizeBytes = size < 4 ? size : 4;
    for (size_t i = 0; i < sizeBytes; ++i) offered |= uint32_t(data[i]) << (8 * i);
    {
        std::ofstream log(files.scratch, std::ios::binary | std::ios::trunc);
        log.write(reinterpret_cast<const char*>(data + sizeBytes),
                  std::streamsize(size - sizeBytes));
    }

    kv::KnitScratch(files.scratch, files.output);
    std::filesystem::remove(files.output);  // a far record leaves a large sparse file

    kv::CRangeList ranges;
    kv::ResumeScratch(files.scratch, offered, ranges);
    return 0;
}
