// Opening a batch's records on several cores ahead of their turn: what each record came to, and
// the replay window taken in turn, as if each had been opened alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Sodium.h"
#include "platform/Net.h"
#include "protocol/Messages.h"
#include "protocol/Wire.h"
#include "transfer/OpenAhead.h"
#include "transfer/SealedLink.h"

namespace {

using namespace kv::seal;

SessionKeys Keys(uint8_t seed) {
    kv::EnsureSodium();
    SessionKeys keys{AesAvailable() ? Cipher::Aes256Gcm : Cipher::ChaCha20Poly1305, {}, {}, {}, 7};
    keys.toReceiver.fill(seed);
    keys.toSender.fill(static_cast<uint8_t>(seed + 1));
    keys.stream.fill(static_cast<uint8_t>(seed + 2));
    return keys;
}

// A record of the sender's, sealed under number pn, with message bytes that tell it apart.
std::vector<uint8_t> Record(const SessionKeys& keys, uint64_t pn, size_t size) {
    const RecordKey key(keys.toReceiver, keys.cipher);
    std::vector<uint8_t> inner(size, static_cast<uint8_t>(pn * 7 + 1));
    std::vector<uint8_t> out(size + RECORD_OVERHEAD);
    EXPECT_EQ(key.Seal(out, inner, 9, pn), out.size());
    return out;
}

struct Arrival {
    std::vector<uint8_t> bytes;
    bool taken;  // opens and takes its number in its turn
};

// Runs the datagrams through a real socket, opens the batch ahead and takes each in turn.
void ExpectTurns(const std::vector<Arrival>& arrivals, const std::string& what) {
    SCOPED_TRACE(what);
    const SessionKeys keys = Keys(1);
    auto link = std::make_shared<SealedLink>(keys, false);
    kv::Fd receiver = kv::OpenUdpOn("127.0.0.1", 0);
    kv::Fd sender = kv::OpenUdpOn("127.0.0.1", 0);
    const auto port = static_cast<uint16_t>(kv::LocalPort(receiver.Get()));
    for (const Arrival& a : arrivals)
        ASSERT_EQ(kv::SendTo(sender.Get(), a.bytes.data(), a.bytes.size(), "127.0.0.1", port),
                  static_cast<long>(a.bytes.size()));
    kv::DatagramBatch batch(16, 4096);
    ASSERT_EQ(batch.Receive(receiver.Get()), static_cast<int>(arrivals.size()));
    std::vector<uint8_t> room(batch.Room());
    COpenAhead ahead(16);
    ahead.Open(link, batch, arrivals.size(), room.data());
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const COpenAhead::Opening* opening = ahead.For(i, link.get());
        ASSERT_NE(opening, nullptr) << i;
        const auto inner = *opening ? link->Take(**opening) : std::nullopt;
        ASSERT_EQ(inner.has_value(), arrivals[i].taken) << "datagram " << i;
        if (!inner) continue;
        // Opened where the datagram lies in the batch, and only its own bytes.
        EXPECT_EQ(inner->data(), room.data() + batch.Position(i));
        const auto pn = *kv::WireReader(arrivals[i].bytes).U64(kv::HEADER_SIZE);
        EXPECT_EQ(inner->size(), arrivals[i].bytes.size() - RECORD_OVERHEAD);
        EXPECT_TRUE(std::all_of(inner->begin(), inner->end(),
                                [&](uint8_t b) { return b == static_cast<uint8_t>(pn * 7 + 1); }));
    }
}

TEST(OpenAhead, EachRecordIsTakenInItsTurnOnlyOnceItOpened) {
    const SessionKeys keys = Keys(1);
    const SessionKeys strangers = Keys(40);
    auto flipped = [&](uint64_t pn) {
        auto r = Record(keys, pn, 300);
        r[r.size() / 2] ^= 1;
        return r;
    };
    // A forgery of the genuine record's header, under a number far ahead: it must not move the
    // window, or every genuine record after it would be refused as old.
    auto ahead = Record(keys, 1'000'000, 300);
    ahead.back() ^= 0x80;
    std::vector<Arrival> many;
    for (uint64_t pn = 0; pn < 14; ++pn) many.push_back({Record(keys, pn, 100 + pn * 200), true});
    ExpectTurns(many, "a full batch of records of many sizes");
    ExpectTurns({{Record(keys, 5, 300), true}, {Record(keys, 5, 300), false}},
                "a record twice in one batch is taken once");
    ExpectTurns({{flipped(5), false}, {Record(keys, 5, 300), true}, {flipped(5), false}},
                "a flipped record takes no number: the genuine one after it still counts");
    ExpectTurns({{ahead, false}, {Record(keys, 2, 300), true}, {Record(keys, 3, 300), true}},
                "a forged far number leaves the window where it was");
    ExpectTurns({{Record(strangers, 1, 300), false},
                 {std::vector<uint8_t>(40, 63), false},
                 {{}, false},
                 {Record(keys, 1, 300), true}},
                "another key's record, garbage and an empty datagram open to nothing");
    ExpectTurns({{Record(keys, 5000, 300), true},
                 {Record(keys, 1, 300), false},
                 {Record(keys, 4999, 300), true}},
                "a number older than the window is refused, a recent one taken");
}

TEST(OpenAhead, NothingIsOpenedAheadForAnotherLinkOrNone) {
    const SessionKeys keys = Keys(1);
    auto link = std::make_shared<SealedLink>(keys, false);
    auto next = std::make_shared<SealedLink>(keys, false);
    kv::Fd receiver = kv::OpenUdpOn("127.0.0.1", 0);
    kv::Fd sender = kv::OpenUdpOn("127.0.0.1", 0);
    const auto port = static_cast<uint16_t>(kv::LocalPort(receiver.Get()));
    const auto record = Record(keys, 0, 200);
    for (int i = 0; i < 2; ++i)
        ASSERT_GT(kv::SendTo(sender.Get(), record.data(), record.size(), "127.0.0.1", port), 0);
    kv::DatagramBatch batch(4, 4096);
    ASSERT_EQ(batch.Receive(receiver.Get()), 2);
    std::vector<uint8_t> room(batch.Room());
    COpenAhead ahead(4);
    ahead.Open(link, batch, 2, room.data());
    ASSERT_NE(ahead.For(1, link.get()), nullptr);
    EXPECT_EQ(ahead.For(2, link.get()), nullptr) << "past the batch";
    // Keys that replaced the batch's link open its records themselves, under their own window.
    EXPECT_EQ(ahead.For(0, next.get()), nullptr);
    EXPECT_EQ(ahead.For(0, nullptr), nullptr);
    ahead.Open(nullptr, batch, 2, room.data());
    EXPECT_EQ(ahead.For(0, link.get()), nullptr) << "a batch that came with no keys";
}

}  // namespace
