// Sealed records: what opens, what does not, and the replay window.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "crypto/EvpAesGcm.h"
#include "crypto/Record.h"
#include "crypto/Sodium.h"
#include "protocol/BigFileMessages.h"
#include "protocol/Messages.h"

namespace {

using namespace kv::seal;

// The same fill gives the same key and another fill a different one, so a test can make a matching
// or a wrong key from one number.
Key KeyOf(uint8_t fill) {
    Key key;
    key.fill(fill);
    return key;
}

// The bytes depend only on the position, so two calls with one size agree. They start 7, 38, 69
// and wrap at 256: position 9 gives 286, stored as 30. As 31 is odd, the pattern repeats only
// after 256 bytes.
std::vector<uint8_t> Inner(size_t size) {
    std::vector<uint8_t> msg(size);
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
    return msg;
}

// ChaCha20-Poly1305 is in the list on every machine. Where AES is not available, the tests that
// loop over this list still run, with one cipher fewer.
std::vector<Cipher> Ciphers() {
    // libsodium has to be initialised before its other functions are used, so this comes before
    // the question about AES.
    kv::EnsureSodium();
    std::vector<Cipher> ciphers{Cipher::ChaCha20Poly1305};
    if (AesAvailable()) ciphers.push_back(Cipher::Aes256Gcm);
    return ciphers;
}

TEST(Record, OpensWhatWasSealedAndNothingChanged) {
    for (const Cipher cipher : Ciphers()) {
        const RecordKey key(KeyOf(1), cipher);
        // The smallest size is 11 because the search at the end of the loop takes the first 11
        // bytes. The largest fills a record to exactly MAX_RECORD.
        for (const size_t size : {size_t{11}, size_t{1024}, MAX_RECORD - RECORD_OVERHEAD}) {
            const auto inner = Inner(size);
            std::vector<uint8_t> record(size + RECORD_OVERHEAD);
            ASSERT_EQ(key.Seal(record, inner, 0xABCD, 77), record.size());
            // The buffer is larger than most of the messages, so the length has to come from
            // opened->inner. The four-iterator std::equal below fails on a wrong length as well as
            // on a wrong byte.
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
            // A new copy for each position keeps the damage to a single flipped bit; changes would
            // otherwise pile up from one round to the next.
            auto bad = record;
            bad[at] ^= 0x01;
            EXPECT_FALSE(key.Open(bad, out)) << at;
        }
        // The length counts too: one byte missing and one byte too many are both refused, though
        // the other bytes are as sealed.
        const std::vector<uint8_t> cut(record.begin(), record.end() - 1);
        auto longer = record;
        longer.push_back(0);
        EXPECT_FALSE(key.Open(cut, out));
        EXPECT_FALSE(key.Open(longer, out));
        EXPECT_FALSE(key.Open({record.data(), 10}, out));
        EXPECT_FALSE(RecordKey(KeyOf(2), cipher).Open(record, out));
        // The record itself is intact here. With room for one byte less than the message, Open
        // refuses instead of giving back a shortened one.
        std::vector<uint8_t> small(inner.size() - 1);
        EXPECT_FALSE(key.Open(record, small));
    }
}

// A data datagram's message as the sender thread lays it out.
std::vector<uint8_t> Data64(size_t size, uint32_t session) {
    // The pattern goes in first and the two writers then overwrite the front, so the bytes behind
    // them stay predictable. The size must be at least DATA64_HEAD_SIZE + 8, or the unsigned
    // subtraction below wraps, and it must fit in 16 bits.
    auto msg = Inner(size);
    kv::WriteData64Header(msg, static_cast<uint16_t>(size), session);
    kv::WriteData64Chunk(msg, 123456789012, static_cast<uint16_t>(size - kv::DATA64_HEAD_SIZE - 8));
    return msg;
}

// A data record leaves the header out and opens to the whole message again, with the session id
// the receiver gives; it opens only where one is given, and nothing of it may change.
TEST(Record, ADataRecordOpensToTheWholeMessageAndNothingChanged) {
    for (const Cipher cipher : Ciphers()) {
        const RecordKey key(KeyOf(1), cipher);
        const auto message = Data64(1458, 0xABCD);
        std::vector<uint8_t> record(1472);
        // The record is 14 bytes longer than the message, 1472 against 1458: what sealing adds,
        // less the header that is left out.
        ASSERT_EQ(key.SealData(record, message, 77), record.size());
        EXPECT_EQ(record[0], MSG_SEALED_DATA);
        std::vector<uint8_t> out(MAX_RECORD);
        // This has to be the session Data64 wrote into the header, or the rebuilt message would
        // differ from the original in those bytes.
        const auto opened = key.Open(record, out, 0xABCD);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->pn, 77u);
        EXPECT_TRUE(
            std::equal(message.begin(), message.end(), opened->inner.begin(), opened->inner.end()));
        // The part of the data head that follows the common header does travel in the record, and
        // must not be readable there.
        EXPECT_EQ(std::search(record.begin(), record.end(), message.begin() + kv::HEADER_SIZE,
                              message.begin() + kv::DATA64_HEAD_SIZE),
                  record.end());
        EXPECT_FALSE(key.Open(record, out)) << "opened without data records agreed";
        for (size_t at = 0; at < record.size(); ++at) {
            auto bad = record;
            bad[at] ^= 0x01;
            EXPECT_FALSE(key.Open(bad, out, 0xABCD)) << at;
        }
        EXPECT_FALSE(key.Open({record.data(), record.size() - 1}, out, 0xABCD));
        // Both ciphers have a 16-byte tag, so a head and 15 bytes are one byte short of holding
        // even an empty message.
        EXPECT_FALSE(key.Open({record.data(), DATA_RECORD_HEAD_SIZE + 15}, out, 0xABCD));
        // One byte less than the message is still more than the record carries encrypted, so the
        // check on room has to count the header that is put back.
        std::vector<uint8_t> small(message.size() - 1);
        EXPECT_FALSE(key.Open(record, small, 0xABCD));
    }
}

// The two kinds share the numbers and the key, so neither may pass for the other: a whole
// record with its head rewritten as a data record's, or the other way round, stays shut.
TEST(Record, NeitherKindOfRecordPassesForTheOther) {
    const RecordKey key(KeyOf(1), Cipher::ChaCha20Poly1305);
    const auto message = Data64(600, 5);
    std::vector<uint8_t> whole(message.size() + RECORD_OVERHEAD);
    ASSERT_GT(key.Seal(whole, message, 5, 9), 0u);
    std::vector<uint8_t> out(MAX_RECORD);
    // Starting at the last byte of the header leaves one byte in front of the packet number, and
    // the next line turns it into the data record's type.
    std::vector<uint8_t> asData(whole.begin() + kv::HEADER_SIZE - 1, whole.end());
    asData[0] = MSG_SEALED_DATA;
    EXPECT_FALSE(key.Open(asData, out, 5));
    std::vector<uint8_t> data(message.size() + DATA_RECORD_OVERHEAD);
    ASSERT_GT(key.SealData(data, message, 9), 0u);
    std::vector<uint8_t> asWhole(kv::HEADER_SIZE - 1 + data.size());
    std::copy(data.begin(), data.end(), asWhole.begin() + kv::HEADER_SIZE - 1);
    asWhole[0] = MSG_SEALED;
    // The length goes in low byte first. Here 614 bytes of data record behind 10 more make 624, or
    // 0x0270, stored as 0x70 and 0x02.
    asWhole[1] = static_cast<uint8_t>(asWhole.size());
    asWhole[2] = static_cast<uint8_t>(asWhole.size() >> 8);
    // This comes after the copy because the data record's type byte landed on the last byte of the
    // header, where the stamp belongs.
    kv::StampSeqSession(asWhole, kv::SEQ_UNSEQUENCED, 5);
    EXPECT_FALSE(key.Open(asWhole, out, 5));
    // Only a MSG_DATA64 goes in a data record.
    std::vector<uint8_t> other = message;
    // Size and all other bytes stay as they were in the message that sealed above, so only the
    // type can be the reason for the 0.
    other[0] = kv::MSG_FILE_DIGEST;
    EXPECT_EQ(key.SealData(data, other, 10), 0u);
}

TEST(Record, SealRefusesWhatDoesNotFit) {
    const RecordKey key(KeyOf(1), Cipher::ChaCha20Poly1305);
    // One byte over the limit. The record buffer has 100 bytes to spare, so it is MAX_RECORD that
    // stops this one, while the second case fails for want of room in the buffer.
    const auto inner = Inner(MAX_RECORD - RECORD_OVERHEAD + 1);
    std::vector<uint8_t> record(MAX_RECORD + 100);
    EXPECT_EQ(key.Seal(record, inner, 1, 1), 0u);
    std::vector<uint8_t> small(50);
    EXPECT_EQ(key.Seal(small, Inner(20), 1, 1), 0u);
}

// Takes two digits at a time, "0a" giving 10. A last digit without a partner is ignored, and
// std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> Hex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(
            static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The AES-256 case with associated data from the GCM specification's test vectors.
TEST(EvpAesGcm, GivesTheKnownAnswer) {
    const auto key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto nonce = Hex("cafebabefacedbaddecaf888");
    const auto plain = Hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
        "49a6b525b16aedf5aa0de657ba637b39");
    const auto ad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const auto expected = Hex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
        "56828838c5f61e6393ba7a0abcc9f662");
    const auto expectedTag = Hex("76fc6ece0f4e1768cddf8853bb2d551b");
    // The span has a fixed extent of 32, so the vector must hold at least that many bytes; the 64
    // digits above give exactly 32.
    const EvpAesGcm aes(std::span<const uint8_t, 32>(key.data(), 32));
    std::vector<uint8_t> cipher(plain.size()), tag(16), opened(plain.size());
    ASSERT_EQ(aes.Seal(cipher.data(), tag.data(), plain, ad, nonce.data()),
              EvpAesGcm::Result::Done);
    EXPECT_EQ(cipher, expected);
    EXPECT_EQ(tag, expectedTag);
    ASSERT_EQ(aes.Open(opened.data(), cipher, tag.data(), ad, nonce.data()),
              EvpAesGcm::Result::Done);
    EXPECT_EQ(opened, plain);
    // The buffer still holds the plaintext from the successful Open. The zeros expected below
    // therefore show that a failed Open wipes it, not merely that it wrote nothing.
    tag[3] ^= 0x10;
    EXPECT_EQ(aes.Open(opened.data(), cipher, tag.data(), ad, nonce.data()),
              EvpAesGcm::Result::Failed);
    EXPECT_EQ(opened, std::vector<uint8_t>(plain.size(), 0));  // nothing of it left
}

// Records sealed by OpenSSL open with libsodium and the other way round, so copies that seal
// through either library understand each other.
TEST(EvpAesGcm, AgreesWithLibsodium) {
    kv::EnsureSodium();
    if (!AesAvailable()) GTEST_SKIP() << "no AES-GCM on this processor";
    const Key key = KeyOf(9);
    const EvpAesGcm aes(key);
    crypto_aead_aes256gcm_state state;
    // Expands the key once; the encrypt and decrypt calls below both work from this state.
    crypto_aead_aes256gcm_beforenm(&state, key.data());
    const auto nonce = Hex("000000000000000000000102");
    const auto ad = Inner(RECORD_HEAD_SIZE);
    // With blocks of 16 bytes these are a partial block, one block and a byte, 88 whole blocks,
    // and a long message that ends in half a block.
    for (const size_t size : {size_t{1}, size_t{17}, size_t{1408}, size_t{65000}}) {
        const auto plain = Inner(size);
        std::vector<uint8_t> evp(size), sodium(size), evpTag(16), sodiumTag(16), out(size);
        ASSERT_EQ(aes.Seal(evp.data(), evpTag.data(), plain, ad, nonce.data()),
                  EvpAesGcm::Result::Done);
        // GCM has no randomness of its own: the same key, nonce, associated data and plaintext
        // must give the same bytes and tag in both libraries.
        crypto_aead_aes256gcm_encrypt_detached_afternm(sodium.data(), sodiumTag.data(), nullptr,
                                                       plain.data(), size, ad.data(), ad.size(),
                                                       nullptr, nonce.data(), &state);
        EXPECT_EQ(evp, sodium) << size;
        EXPECT_EQ(evpTag, sodiumTag) << size;
        EXPECT_EQ(crypto_aead_aes256gcm_decrypt_detached_afternm(out.data(), nullptr, evp.data(),
                                                                 size, evpTag.data(), ad.data(),
                                                                 ad.size(), nonce.data(), &state),
                  0);
    }
}

// More threads than the key lends contexts: those left without one seal through libsodium, and
// every record opens.
TEST(Record, ManyThreadsSealAndOpenWithOneKey) {
    for (const Cipher cipher : Ciphers()) {
        const RecordKey key(KeyOf(3), cipher);
        std::vector<std::thread> threads;
        std::vector<int> opened(16, 0);
        for (size_t t = 0; t < opened.size(); ++t) {
            // The index is captured by value because the loop goes on changing it. Each thread has
            // its own buffers and writes only its own element of opened, so the key is the one
            // object they work on together.
            threads.emplace_back([&, t] {
                const auto inner = Inner(1000 + t);
                std::vector<uint8_t> record(inner.size() + RECORD_OVERHEAD), out(inner.size());
                for (uint64_t pn = 0; pn < 200; ++pn) {
                    key.Seal(record, inner, 1, pn);
                    const auto back = key.Open(record, out);
                    opened[t] += back && back->pn == pn &&
                                 std::equal(inner.begin(), inner.end(), back->inner.begin());
                }
            });
        }
        // The counts may be read only once every thread has finished; each must then have had all
        // 200 of its records back.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(opened, std::vector<int>(opened.size(), 200));
    }
}

TEST(ReplayWindow, TakesEachNumberOnceWithinTheWindow) {
    struct Step {
        uint64_t pn;
        bool fresh;
    };
    const uint64_t W = ReplayWindow::SIZE;
    // A number is in the window while it is above the highest taken minus W. After W + 4 that
    // means above 4, so 6 is fresh and 4 is not; after 10W, 9W + 1 still passes and 9W does not.
    // The steps share one window, so their order matters.
    const std::vector<Step> steps = {
        {0, true},          {0, false},         {5, true},         {3, true},      {5, false},
        {3, false},         {W + 4, true},      {6, true},         {4, false},  // 4 is now too old
        {W + 4, false},     {10 * W, true},     {9 * W + 1, true}, {9 * W, false},  // 9W: too old
        {10 * W - 1, true}, {10 * W - 1, false}};
    ReplayWindow window;
    for (size_t i = 0; i < steps.size(); ++i) {
        const bool fresh = window.Fresh(steps[i].pn);
        EXPECT_EQ(fresh, steps[i].fresh) << "step " << i << " pn " << steps[i].pn;
        // Marking is what makes a later step with the same number come out as not fresh. Refused
        // numbers are not marked.
        if (fresh) window.Mark(steps[i].pn);
    }
}

}  // namespace
