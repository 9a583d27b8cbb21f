// Sealed records: what opens, what does not, and the replay window.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/Record.h"
#include "crypto/Sodium.h"
#include "protocol/Messages.h"

namespace {

using namespace kv::seal;

Key KeyOf(uint8_t fill) {
    Key key;
    key.fill(fill);
    return key;
}

std::vector<uint8_t> Inner(size_t size) {
    std::vector<uint8_t> msg(size);
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
    return msg;
}

std::vector<Cipher> Ciphers() {
    kv::EnsureSodium();
    std::vector<Cipher> ciphers{Cipher::ChaCha20Poly1305};
    if (AesAvailable()) ciphers.push_back(Cipher::Aes256Gcm);
    return ciphers;
}

TEST(Record, OpensWhatWasSealedAndNothingChanged) {
    for (const Cipher cipher : Ciphers()) {
        const RecordKey key(KeyOf(1), cipher);
        for (const size_t size : {size_t{11}, size_t{1024}, MAX_RECORD - RECORD_OVERHEAD}) {
            const auto inner = Inner(size);
            std::vector<uint8_t> record(size + RECORD_OVERHEAD);
            ASSERT_EQ(key.Seal(record, inner, 0xABCD, 77), record.size());
            std::vector<uint8_t> out(MAX_RECORD);
            const auto opened = key.Open(record, out);
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->pn, 77u);
            EXPECT_TRUE(
                std::equal(inner.begin(), inner.end(), opened->inner.begin(), opened->inner.end()));
            // The inner bytes do not show.
            EXPECT_EQ(std::search(record.begin(), record.end(), inner.begin(), inner.begin() + 11),
                      record.end());
        }
    }
}

TEST(Record, AnyChangeKeepsTheRecordShut) {
    for (const Cipher cipher : Ciphers()) {
        const RecordKey key(KeyOf(1), cipher);
        const auto inner = Inner(300);
        std::vector<uint8_t> record(inner.size() + RECORD_OVERHEAD);
        key.Seal(record, inner, 5, 9);
        std::vector<uint8_t> out(MAX_RECORD);
        // Every byte, header and packet number included.
        for (size_t at = 0; at < record.size(); ++at) {
            auto bad = record;
            bad[at] ^= 0x01;
            EXPECT_FALSE(key.Open(bad, out)) << at;
        }
        auto cut = record;
        cut.pop_back();
        auto longer = record;
        longer.push_back(0);
        EXPECT_FALSE(key.Open(cut, out));
        EXPECT_FALSE(key.Open(longer, out));
        EXPECT_FALSE(key.Open({record.data(), 10}, out));
        EXPECT_FALSE(RecordKey(KeyOf(2), cipher).Open(record, out));
        std::vector<uint8_t> small(inner.size() - 1);
        EXPECT_FALSE(key.Open(record, small));
    }
}

TEST(Record, SealRefusesWhatDoesNotFit) {
    const RecordKey key(KeyOf(1), Cipher::ChaCha20Poly1305);
    const auto inner = Inner(MAX_RECORD - RECORD_OVERHEAD + 1);
    std::vector<uint8_t> record(MAX_RECORD + 100);
    EXPECT_EQ(key.Seal(record, inner, 1, 1), 0u);
    std::vector<uint8_t> small(50);
    EXPECT_EQ(key.Seal(small, Inner(20), 1, 1), 0u);
}

TEST(ReplayWindow, TakesEachNumberOnceWithinTheWindow) {
    struct Step {
        uint64_t pn;
        bool fresh;
    };
    const uint64_t W = ReplayWindow::SIZE;
    const std::vector<Step> steps = {
        {0, true},          {0, false},         {5, true},         {3, true},      {5, false},
        {3, false},         {W + 4, true},      {6, true},         {4, false},  // 4 is now too old
        {W + 4, false},     {10 * W, true},     {9 * W + 1, true}, {9 * W, false},  // 9W: too old
        {10 * W - 1, true}, {10 * W - 1, false}};
    ReplayWindow window;
    for (size_t i = 0; i < steps.size(); ++i) {
        const bool fresh = window.Fresh(steps[i].pn);
        EXPECT_EQ(fresh, steps[i].fresh) << "step " << i << " pn " << steps[i].pn;
        if (fresh) window.Mark(steps[i].pn);
    }
}

}  // namespace
