#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "platform/ZeroedBytes.h"

namespace {

// Buffers of every size class start zeroed, also where freed memory that held other bytes is
// handed out again.
TEST(ZeroedBytes, StartsZeroedWhateverTheAllocatorHadThere) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{100000}, size_t{1} << 20}) {
        for (int round = 0; round < 2; ++round) {
            { std::vector<uint8_t> used(size, 0x5A); }
            kv::ZeroedBytes bytes(size);
            ASSERT_EQ(bytes.size(), size);
            const std::span<const uint8_t> view = bytes;
            EXPECT_EQ(view.size(), size);
            EXPECT_TRUE(std::all_of(view.begin(), view.end(), [](uint8_t b) { return b == 0; }))
                << size;
            std::memset(bytes.data(), 0xFF, bytes.size());
        }
    }
}

}  // namespace
