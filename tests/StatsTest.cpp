/*
 * Feeds one table of clock readings, byte counts and rates to kv::ComputeStats and compares the
 * three texts it fills in and the percentage it returns. The expected strings fix the rounding:
 * milliseconds, kilobytes and percentages are all cut down, not rounded.
 */
#include <gtest/gtest.h>

#include "options/Stats.h"

TEST(StatsTest, Table) {
    struct Case {
        uint32_t start, now, done, size;
        float rate;
        const char* eta;
        const char* bytes;
        int percent;
    };
    // First row: 130500 - 5000 = 125500 ms, cut to 125 s, or 2m 5s. With 1000000 bytes done and
    // 2000000 left, the eta is 125 * 2 = 250 s, or 4m 10s. It follows from the bytes and the time;
    // the rate is only printed.
    const Case cases[] = {
        {5000, 130500, 1000000, 3000000, 100.0f, "eta: 0h 4m 10s, elapsed: 0h 2m 5s",
         "bytes transferred: 976K of 2929K (100.00 K/s)", 33},
        {5000, 5999, 500, 1000, 0.0f, "eta: 0h 0m 0s, elapsed: 0h 0m 0s",
         "bytes transferred: 0K of 0K (0.00 K/s)", 50},
        {0, 10000, 0, 5000, 0.0f, "eta: 0h 0m 0s, elapsed: 0h 0m 10s",
         "bytes transferred: 0K of 4K (0.00 K/s)", 0},
        {0, 10000, 50000000, 100000000, 1.5f, "eta: 0h 0m 10s, elapsed: 0h 0m 10s",
         "bytes transferred: 48828K of 97656K (1.50 K/s)", 50},
        {0, 90000000, 0, 10, 0.0f, "eta: 0h 0m 0s, elapsed: 25h 0m 0s",
         "bytes transferred: 0K of 0K (0.00 K/s)", 0},
        // A clock reading below the start is taken as the distance between the two.
        {0xFFFFF000u, 0x1000u, 0, 10, 0.0f, "eta: 0h 0m 0s, elapsed: 1193h 2m 39s",
         "bytes transferred: 0K of 0K (0.00 K/s)", 0},
        // More done than the file holds (duplicates count): nothing left, eta 0.
        {0, 10000, 3000, 2000, 0.0f, "eta: 0h 0m 0s, elapsed: 0h 0m 10s",
         "bytes transferred: 2K of 1K (0.00 K/s)", 150},
        // A size of 0 counts as 1.
        {0, 0, 0, 0, 0.0f, "eta: 0h 0m 0s, elapsed: 0h 0m 0s",
         "bytes transferred: 0K of 0K (0.00 K/s)", 0},
        // The percentage does not overflow 32 bits.
        {0, 1000, 4000000000u, 4000000000u, 0.0f, "eta: 0h 0m 0s, elapsed: 0h 0m 1s",
         "bytes transferred: 3906250K of 3906250K (0.00 K/s)", 100},
    };
    for (const Case& c : cases) {
        // Two rows share the same eta text, so a failure there is told apart by its bytes text.
        SCOPED_TRACE(c.eta);
        std::string eta, bytes, percent;
        int pct = kv::ComputeStats(c.start, c.now, c.done, c.size, c.rate, eta, bytes, percent);
        EXPECT_EQ(eta, c.eta);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(pct, c.percent);
        EXPECT_EQ(percent, std::to_string(c.percent) + "% complete");
    }
}
