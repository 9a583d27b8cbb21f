/*
 * Compares the exact text of the progress and summary helpers, and the rate RateWindow works out,
 * with tables of known answers. The text tests pass plain numbers in and match whole strings, so a
 * changed space or rounding step fails them. RateWindow holds state: timed readings go in through
 * Add, oldest first, and BytesPerSecond is asked afterwards.
 */
#include <gtest/gtest.h>

#include "console/ProgressText.h"
#include "console/RateWindow.h"

namespace {

using kv::TransferSummary;

TEST(ProgressText, SizesTakeTheLargestBinaryUnitBelow1024) {
    // The rounded text decides the unit, not the raw count: 1048524 bytes are 1023.949 KiB and
    // stay there as 1023.9, while 1048575 would round up to 1024.0 and move on to MiB.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1000000, "976.6 KiB"},
        {1048524, "1023.9 KiB"},
        {1048575, "1.00 MiB"},  // would print as 1024.0 KiB
        {3000000, "2.86 MiB"},
        {100u << 20, "100.00 MiB"},
        {4294967295u, "4.00 GiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(kv::FormatSize(bytes), text) << bytes;
}

// Rates divide by 1,000,000, so 1024 * 100 bytes per second are 0.1024 and print as 0.10. Hours
// are not folded into days: 90000 s stay 25 hours.
TEST(ProgressText, RatesAreDecimalMegabytesAndDurationsHoursMinutesSeconds) {
    EXPECT_EQ(kv::FormatRate(0), "0.00 MB/s");
    EXPECT_EQ(kv::FormatRate(31250000), "31.25 MB/s");
    EXPECT_EQ(kv::FormatRate(1024 * 100), "0.10 MB/s");
    EXPECT_EQ(kv::FormatDuration(0), "0:00:00");
    EXPECT_EQ(kv::FormatDuration(250), "0:04:10");
    EXPECT_EQ(kv::FormatDuration(90000), "25:00:00");
}

struct LineCase {
    uint64_t done;
    uint64_t size;
    double rate;
    const char* line;
};

// With no files the text is empty, not a count of zero. The two leading spaces belong to the
// result.
TEST(ProgressText, ASetCountsItsWholeFilesOnTheProgressLine) {
    EXPECT_EQ(kv::FilesProgress(0, 0), "");
    EXPECT_EQ(kv::FilesProgress(12, 1234), "  12 of 1,234 files");
    EXPECT_EQ(kv::GroupedCount(1234567), "1,234,567");
    EXPECT_EQ(kv::GroupedCount(999), "999");
}

TEST(ProgressText, ProgressLineShowsSizesPercentRateAndEta) {
    // The eta is the bytes left over the rate: 2000000 at 1e6 gives 2 s, and 4294967295 at
    // 123.45e6 gives 34.8 s, shown as 35. Bytes left at rate 0 give dashes; with nothing left the
    // eta is zero whatever the rate. A size of 0 counts as 100%.
    const LineCase cases[] = {
        {0, 3000000, 0, "        0 B of 2.86 MiB    0%     0.00 MB/s  eta -:--:--"},
        {1000000, 3000000, 1e6, "  976.6 KiB of 2.86 MiB   33%     1.00 MB/s  eta 0:00:02"},
        {3000000, 3000000, 2.5e6, "   2.86 MiB of 2.86 MiB  100%     2.50 MB/s  eta 0:00:00"},
        // Counted duplicates pass the size: the figures stop at the whole file.
        {3100000, 3000000, 0, "   2.96 MiB of 2.86 MiB  100%     0.00 MB/s  eta 0:00:00"},
        {5, 0, 0, "        5 B of 0 B  100%     0.00 MB/s  eta 0:00:00"},
        {0, 4294967295u, 123.45e6, "        0 B of 4.00 GiB    0%   123.45 MB/s  eta 0:00:35"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::ProgressLine(c.done, c.size, c.rate), c.line);
}

TEST(ProgressText, SummaryLineSaysWhatWentThroughHowLongAndHowFast) {
    struct Case {
        TransferSummary summary;
        const char* line;
    };
    constexpr uint64_t MiB = 1 << 20;
    // By position: finished, sent from here, bytes reached, full size, bytes resumed,
    // microseconds, passes, kept path, files, files left out. The average covers only what moved
    // this time: 200 - 72 = 128 MiB in 7 s is 19.17 MB/s. A finished transfer counts its full
    // size, so the second row averages 3000000 bytes over 2.5 s.
    const Case cases[] = {
        {{true, false, 3000000, 3000000, 0, 3000000, 1, ""},
         "Received 2.86 MiB in 0:00:03.00, 1.00 MB/s average, 1 pass"},
        // The sender's last report fell short of the whole file, which went through.
        {{true, true, 2000000, 3000000, 0, 2500000, 2, ""},
         "Sent 2.86 MiB in 0:00:02.50, 1.20 MB/s average, 2 passes"},
        {{true, false, 200 * MiB, 200 * MiB, 0, 370000, 1, ""},
         "Received 200.00 MiB in 0:00:00.37, 566.80 MB/s average, 1 pass"},
        {{true, false, 200 * MiB, 200 * MiB, 72 * MiB, 7000000, 2, ""},
         "Received 200.00 MiB (128.00 MiB this time, 72.00 MiB resumed) in 0:00:07.00, 19.17 "
         "MB/s average, 2 passes"},
        {{false, false, 53 * MiB, 200 * MiB, 0, 3200000, 1, "/s/.big.bin.kvpart"},
         "Stopped at 53.00 MiB of 200.00 MiB after 0:00:03.20, 17.37 MB/s average, 1 pass; kept "
         "/s/.big.bin.kvpart (53.00 MiB) to resume"},
        {{false, true, 100 * MiB, 200 * MiB, 72 * MiB, 125000000, 1, ""},
         "Stopped at 100.00 MiB of 200.00 MiB (28.00 MiB this time, 72.00 MiB resumed) after "
         "0:02:05.00, 0.23 MB/s average, 1 pass"},
        // A resumed file that was already whole: nothing moved, no pass, no time to average.
        {{true, false, 3000000, 3000000, 3000000, 0, 0, ""},
         "Received 2.86 MiB (0 B this time, 2.86 MiB resumed) in 0:00:00.00, 0 passes"},
        // Nothing stored: nothing kept worth naming.
        {{false, false, 0, 3000000, 0, 0, 1, "/s/.a.bin.kvpart"},
         "Stopped at 0 B of 2.86 MiB after 0:00:00.00, 1 pass"},
        // A set says how many files it held, and how many the sender left out.
        {{true, true, 3000000, 3000000, 0, 3000000, 1, "", 1234, 2},
         "Sent 2.86 MiB, 1,234 files, 2 left out, in 0:00:03.00, 1.00 MB/s average, 1 pass"},
        {{true, false, 3000000, 3000000, 1000000, 2000000, 1, "", 1, 0},
         "Received 2.86 MiB (1.91 MiB this time, 976.6 KiB resumed), 1 file, in 0:00:02.00, 1.00 "
         "MB/s average, 1 pass"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::SummaryLine(c.summary), c.line);
}

// Samples pair a clock in milliseconds with the running byte total, not with the bytes since the
// last sample.
struct RateCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> samples;
    double rate;
};

TEST(RateWindow, RateIsTakenOverTheLastFewSecondsOfReadings) {
    std::vector<std::pair<uint32_t, uint64_t>> steady, burst, wrap;
    for (uint32_t i = 0; i <= 40; ++i) steady.push_back({1000 + i * 200, i * 200000ull});
    // Fast for 5 s, then nothing for 3 s: the window has forgotten the fast part.
    for (uint32_t i = 0; i <= 25; ++i) burst.push_back({i * 200, i * 1000000ull});
    // Starts at 1 because the loop above already gave the reading at 5000 ms. The total then
    // stands still until 8000 ms, so any older reading left in the window would make the rate more
    // than 0.
    for (uint32_t i = 1; i <= 15; ++i) burst.push_back({5000 + i * 200, 25000000});
    for (uint32_t i = 0; i <= 20; ++i) wrap.push_back({0xFFFFF000u + i * 200, i * 1000ull});
    // A rate needs two readings with time between them; otherwise it is 0.
    const RateCase cases[] = {
        {"none", {}, 0},
        {"one", {{5, 100}}, 0},
        {"no time between", {{5, 0}, {5, 100}}, 0},
        {"two", {{1000, 0}, {1200, 200000}}, 1e6},
        {"steady", steady, 1e6},
        {"burst then silence", burst, 0},
        {"clock wraps", wrap, 5000},
    };
    for (const auto& c : cases) {
        kv::RateWindow window;
        for (auto [t, b] : c.samples) window.Add(t, b);
        EXPECT_DOUBLE_EQ(window.BytesPerSecond(), c.rate) << c.name;
    }
    // The window spans about SPAN_MS: readings older than that no longer count.
    kv::RateWindow window;
    window.Add(0, 0);
    window.Add(200, 0);
    // Were the reading at 200 ms still the oldest at 3400 ms, 6000000 bytes over 3.2 s would give
    // 1875000 instead of 0.
    for (uint32_t t = 400; t <= 3400; t += 200) window.Add(t, 6000000);
    EXPECT_DOUBLE_EQ(window.BytesPerSecond(), 0) << "the jump at 400 ms is 3 s old";
}

}  // namespace
