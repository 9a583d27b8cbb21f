// Sealing a batch on several cores: every piece done once, and records that open in order under
// the numbers the link hands out, whoever sealed them.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "crypto/Sodium.h"
#include "protocol/Messages.h"
#include "protocol/Wire.h"
#include "transfer/SealPool.h"
#include "transfer/SealedLink.h"

namespace {

using namespace kv::seal;

TEST(SealPool, EveryPieceOfEveryBatchRunsOnceBeforeRunReturns) {
    for (const size_t workers : {size_t{0}, size_t{1}, size_t{3}}) {
        kv::CSealPool pool(workers);
        // Many batches back to back: a worker that wakes late must not run a piece of the last.
        for (int round = 0; round < 300; ++round) {
            const size_t count = static_cast<size_t>(round % 37);
            std::vector<std::atomic<int>> runs(count);
            auto work = [&](size_t i) { runs[i].fetch_add(1, std::memory_order_relaxed); };
            pool.Run(count, work);
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(runs[i].load(), 1)
                    << workers << " workers, piece " << i << " of " << count;
        }
    }
}

struct Links {
    kv::SealedLink sender;
    kv::SealedLink receiver;
};

Links MakeLinks() {
    kv::EnsureSodium();
    SessionKeys keys{AesAvailable() ? Cipher::Aes256Gcm : Cipher::ChaCha20Poly1305, {}, {}, {}, 7};
    keys.toReceiver.fill(1);
    keys.toSender.fill(2);
    keys.stream.fill(3);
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
                ASSERT_EQ(links.sender.SealBatch(out, inner, SIZE, 9, stream, pool), out.size());
                for (size_t i = 0; i < COUNT; ++i) {
                    const std::span<const uint8_t> record{out.data() + i * WIRE, WIRE};
                    const auto got = stream ? links.receiver.OpenStream(record, opened)
                                            : links.receiver.Open(record, opened);
                    ASSERT_TRUE(got) << "record " << i << " of batch " << batch;
                    EXPECT_TRUE(std::equal(got->begin(), got->end(), inner.begin() + i * SIZE))
                        << "record " << i;
                    // Each number is taken once.
                    EXPECT_FALSE(stream ? links.receiver.OpenStream(record, opened)
                                        : links.receiver.Open(record, opened));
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
    EXPECT_EQ(links.sender.SealBatch(shortOut, inner, 1000, 1, false, pool), 0u);
    const auto tooBig = Messages(MAX_RECORD, 2);
    std::vector<uint8_t> room(2 * (MAX_RECORD + RECORD_OVERHEAD));
    EXPECT_EQ(links.sender.SealBatch(room, tooBig, MAX_RECORD, 1, false, pool), 0u);
    std::vector<uint8_t> out(1000 + RECORD_OVERHEAD);
    ASSERT_EQ(links.sender.SealBatch(out, {inner.data(), 1000}, 1000, 1, false, pool), out.size());
    // The refused batches spent no numbers: the first record is number 0.
    EXPECT_EQ(kv::WireReader(out).U64(kv::HEADER_SIZE), 0u);
}

}  // namespace
