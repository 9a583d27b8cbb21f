// Any bytes as an offered manifest: the reader and the path rules must neither crash nor hang,
// and what the reader takes must be written back to the very same bytes.
// Input: a byte whose low bits set the longest name the receiving side takes (1 to 128) and
// whose top bit whether it folds case, then the manifest.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/Manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const kv::NameRules rules{size_t{data[0] & 0x7Fu} + 1, (data[0] & 0x80u) != 0};
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const auto manifest = kv::ReadManifest(bytes);
    if (!manifest) return 0;
    const auto again = kv::WriteManifest(*manifest);
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
    if (kv::MakeManifest(manifest->entries) != *manifest) std::abort();
    (void)kv::FirstBadEntry(*manifest, rules);
    return 0;
}
