// Sealing a batch on several cores: every piece done once, and records that open in order under
// the numbers the link hands out, whoever sealed them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TestKeys.h"
#include "protocol/Messages.h"
#include "protocol/Wire.h"
#include "transfer/SealPool.h"
#include "transfer/SealedLink.h"

namespace {

using namespace kv::seal;

TEST(SealPool, EveryPieceOfEveryBatchRunsOnceBeforeRunReturns) {
    for (const size_t workers : {size_t{0}, size_t{1}, size_t{3}}) {
        for (const size_t helpers : {size_t{0}, size_t{1}, SIZE_MAX}) {
            kv::CSealPool pool(workers);
            // Many batches back to back: a worker that wakes late must not run a piece of the
            // last, and one not asked to help may still find the next batch.
            for (int round = 0; round < 300; ++round) {
                const size_t count = static_cast<size_t>(round % 37);
                std::vector<std::atomic<int>> runs(count);
                std::mutex mutex;
                std::set<std::thread::id> threads;
                auto work = [&](size_t i) {
                    runs[i].fetch_add(1, std::memory_order_relaxed);
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                };
                pool.Run(count, work, helpers);
                for (size_t i = 0; i < count; ++i)
                    ASSERT_EQ(runs[i].load(), 1)
                        << workers << " workers, piece " << i << " of " << count;
                if (helpers == 0 || workers == 0) {
                    ASSERT_LE(threads.size(), 1u) << "work for the calling thread alone";
                    if (count > 0) {
                        ASSERT_EQ(*threads.begin(), std::this_thread::get_id());
                    }
                }
            }
        }
    }
}

// Pieces made ready are taken by the workers while the batch is still being laid out, and every
// piece runs once by the time Finish returns, however the batch was made ready.
TEST(SealPool, PiecesMadeReadyRunBeforeTheBatchEnds) {
    kv::CSealPool pool(3);
    for (int round = 0; round < 200; ++round) {
        const size_t count = 1 + static_cast<size_t>(round % 23);
        std::vector<std::atomic<int>> runs(count);
        auto work = [&](size_t i) { runs[i].fetch_add(1, std::memory_order_relaxed); };
        pool.Begin(work);
        const size_t ready = count / 2;
        for (size_t n = 1; n <= ready; ++n) pool.Ready(n);
        if (round % 10 == 0) {
            // The workers get to them without the caller.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            const auto done = [&] {
                for (size_t i = 0; i < ready; ++i)
                    if (runs[i].load() == 0) return false;
                return true;
            };
            while (!done() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ASSERT_TRUE(done()) << "round " << round;
        }
        pool.Finish(count);
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(runs[i].load(), 1) << "piece " << i << " of " << count;
    }
}

struct Links {
    kv::SealedLink sender;
    kv::SealedLink receiver;
};

Links MakeLinks() {
    const SessionKeys keys = TestKeys(1);
    return {kv::SealedLink(keys, true), kv::SealedLink(keys, false)};
}

std::vector<uint8_t> Messages(size_t size, size_t count) {
    std::vector<uint8_t> inner(size * count);
    for (size_t i = 0; i < inner.size(); ++i) inner[i] = static_cast<uint8_t>(i * 13 + i / 997);
    return inner;
}

TEST(SealBatch, RecordsOpenInOrderAndShareTheNumbersOfSingleSeals) {
    for (const size_t workers : {size_t{0}, size_t{3}}) {
        for (const bool stream : {false, true}) {
            Links links = MakeLinks();
            kv::CSealPool pool(workers);
            constexpr size_t SIZE = 1500;
            constexpr size_t COUNT = 40;
            const auto inner = Messages(SIZE, COUNT);
            constexpr size_t WIRE = SIZE + RECORD_OVERHEAD;
            std::vector<uint8_t> out(COUNT * WIRE);
            std::vector<uint8_t> opened(SIZE);
            std::vector<uint8_t> single(64);
            const std::vector<uint8_t> control(20, 0x42);
            // A control message before and after the batch, on the datagrams' numbers.
            const size_t before = links.sender.Seal(single, control, 9);
            ASSERT_GT(before, 0u);
            ASSERT_TRUE(links.receiver.Open({single.data(), before}, opened));
            for (int batch = 0; batch < 2; ++batch) {
                if (stream) {
                    // Made ready one by one as a reader lays them out, and a few at the end.
                    links.sender.BeginStream(out, inner, SIZE, 9, pool);
                    for (size_t n = 1; n <= COUNT - 5; ++n) links.sender.StreamReady(n);
                    ASSERT_EQ(links.sender.EndStream(COUNT), out.size());
                } else {
                    // Work handed in beside the batch runs once, with its count, before the
                    // batch returns.
                    std::atomic<size_t> besideCount{0}, besideCalls{0};
                    ASSERT_EQ(links.sender.SealBatch(out, inner, SIZE, 9, pool,
                                                     [&](size_t n) {
                                                         besideCount = n;
                                                         ++besideCalls;
                                                     }),
                              out.size());
                    EXPECT_EQ(besideCalls, 1u);
                    EXPECT_EQ(besideCount, COUNT);
                }
                for (size_t i = 0; i < COUNT; ++i) {
                    const std::span<const uint8_t> record{out.data() + i * WIRE, WIRE};
                    const auto open = [&] {
                        if (!stream) return links.receiver.Open(record, opened);
                        const auto ahead = links.receiver.OpenAhead(record, opened, true);
                        return ahead ? links.receiver.TakeStream(*ahead) : std::nullopt;
                    };
                    const auto got = open();
                    ASSERT_TRUE(got) << "record " << i << " of batch " << batch;
                    EXPECT_TRUE(std::equal(got->begin(), got->end(), inner.begin() + i * SIZE))
                        << "record " << i;
                    // Each number is taken once.
                    EXPECT_FALSE(open());
                }
            }
            const size_t after = links.sender.Seal(single, control, 9);
            EXPECT_TRUE(links.receiver.Open({single.data(), after}, opened))
                << "the batch spent numbers the next control message also took";
        }
    }
}

TEST(SealBatch, RefusesWhatDoesNotFitAndSpendsNoNumbers) {
    Links links = MakeLinks();
    kv::CSealPool pool(1);
    const auto inner = Messages(1000, 4);
    std::vector<uint8_t> shortOut(4 * (1000 + RECORD_OVERHEAD) - 1);
    EXPECT_EQ(links.sender.SealBatch(shortOut, inner, 1000, 1, pool), 0u);
    const auto tooBig = Messages(MAX_RECORD, 2);
    std::vector<uint8_t> room(2 * (MAX_RECORD + RECORD_OVERHEAD));
    EXPECT_EQ(links.sender.SealBatch(room, tooBig, MAX_RECORD, 1, pool), 0u);
    std::vector<uint8_t> out(1000 + RECORD_OVERHEAD);
    ASSERT_EQ(links.sender.SealBatch(out, {inner.data(), 1000}, 1000, 1, pool), out.size());
    // The refused batches spent no numbers: the first record is number 0.
    EXPECT_EQ(kv::WireReader(out).U64(kv::HEADER_SIZE), 0u);
}

// A stream batch made ready past what its buffers hold seals only what fits, writes nothing
// beyond them, and, refused at its end, spends no numbers.
TEST(SealBatch, AStreamBatchSealsOnlyWhatFits) {
    for (const size_t workers : {size_t{0}, size_t{3}}) {
        Links links = MakeLinks();
        kv::CSealPool pool(workers);
        const auto inner = Messages(1000, 4);
        constexpr size_t WIRE = 1000 + RECORD_OVERHEAD;
        std::vector<uint8_t> buf(4 * WIRE + 64, 0xEE);
        const std::span<uint8_t> out(buf.data(), 3 * WIRE);  // one record short
        links.sender.BeginStream(out, inner, 1000, 1, pool);
        links.sender.StreamReady(4);
        EXPECT_EQ(links.sender.EndStream(4), 0u);
        EXPECT_TRUE(std::all_of(buf.begin() + 3 * WIRE, buf.end(), [](uint8_t b) {
            return b == 0xEE;
        })) << "written past the records' room";
        links.sender.BeginStream(out, inner, 1000, 1, pool);
        links.sender.StreamReady(1);
        ASSERT_EQ(links.sender.EndStream(3), 3 * WIRE);
        std::vector<uint8_t> opened(1000);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(kv::WireReader(out).U64(i * WIRE + kv::HEADER_SIZE), i);
            const auto ahead = links.receiver.OpenAhead(out.subspan(i * WIRE, WIRE), opened, true);
            EXPECT_TRUE(ahead && links.receiver.TakeStream(*ahead));
        }
    }
}

}  // namespace
