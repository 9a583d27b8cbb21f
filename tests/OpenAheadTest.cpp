// Opening a run of records on several cores ahead of their turn: what each record came to, and
// the replay check taken in turn, as if each had been opened alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TestKeys.h"
#include "protocol/Messages.h"
#include "protocol/Wire.h"
#include "transfer/OpenAhead.h"
#include "transfer/SealedLink.h"

namespace {

using namespace kv::seal;
using kv::COpenAhead;
using kv::CSealPool;
using kv::SealedLink;

// A record of the sender's, on the datagrams' key or the stream's, sealed under number pn, with
// message bytes that tell it apart.
std::vector<uint8_t> Record(const SessionKeys& keys, bool stream, uint64_t pn, size_t size) {
    const RecordKey key(stream ? keys.stream : keys.toReceiver, keys.cipher);
    std::vector<uint8_t> inner(size, static_cast<uint8_t>(pn * 7 + 1));
    std::vector<uint8_t> out(size + RECORD_OVERHEAD);
    EXPECT_EQ(key.Seal(out, inner, 9, pn), out.size());
    return out;
}

struct Arrival {
    std::vector<uint8_t> bytes;
    bool taken;  // opens and takes its number in its turn
};

// Lays the records end to end, opens them ahead on the pool, each where it lies in a buffer laid
// out alike, and takes each in turn.
void ExpectTurns(bool stream, const std::vector<Arrival>& arrivals, const std::string& what) {
    SCOPED_TRACE(what);
    auto link = std::make_shared<SealedLink>(TestKeys(1), false);
    std::vector<uint8_t> wire;
    std::vector<size_t> at;
    for (const Arrival& a : arrivals) {
        at.push_back(wire.size());
        wire.insert(wire.end(), a.bytes.begin(), a.bytes.end());
    }
    std::vector<uint8_t> room(wire.size());
    CSealPool pool(3);
    COpenAhead ahead(arrivals.size(), pool);
    ahead.Open(
        link, stream, arrivals.size(),
        [&](size_t i) {
            return std::span<const uint8_t>(wire).subspan(at[i], arrivals[i].bytes.size());
        },
        [&](size_t i, size_t size) { return std::span<uint8_t>(room).subspan(at[i], size); });
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const COpenAhead::Opening* opening = ahead.For(i, link.get());
        ASSERT_NE(opening, nullptr) << i;
        std::optional<std::span<const uint8_t>> inner;
        if (*opening) inner = stream ? link->TakeStream(**opening) : link->Take(**opening);
        ASSERT_EQ(inner.has_value(), arrivals[i].taken) << "record " << i;
        if (!inner) continue;
        // Opened where the record lies, and only its own bytes.
        EXPECT_EQ(inner->data(), room.data() + at[i]);
        const auto pn = *kv::WireReader(arrivals[i].bytes).U64(kv::HEADER_SIZE);
        EXPECT_EQ(inner->size(), arrivals[i].bytes.size() - RECORD_OVERHEAD);
        EXPECT_TRUE(std::all_of(inner->begin(), inner->end(),
                                [&](uint8_t b) { return b == static_cast<uint8_t>(pn * 7 + 1); }));
    }
}

TEST(OpenAhead, EachRecordIsTakenInItsTurnOnlyOnceItOpened) {
    const SessionKeys keys = TestKeys(1);
    const SessionKeys strangers = TestKeys(40);
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "datagrams");
        auto record = [&](uint64_t pn) { return Record(keys, stream, pn, 300); };
        auto flipped = [&](uint64_t pn) {
            auto r = record(pn);
            r[r.size() / 2] ^= 1;
            return r;
        };
        // A forgery under a number far ahead must not move the check on, or every genuine
        // record after it would be refused as old.
        auto farAhead = record(1'000'000);
        farAhead.back() ^= 0x80;
        std::vector<Arrival> many;
        for (uint64_t pn = 0; pn < 40; ++pn)
            many.push_back({Record(keys, stream, pn, 100 + pn * 1600), true});
        ExpectTurns(stream, many, "a run of records of many sizes");
        ExpectTurns(stream, {{record(5), true}, {record(5), false}},
                    "a record twice in one run is taken once");
        ExpectTurns(stream, {{flipped(5), false}, {record(5), true}, {flipped(6), false}},
                    "a flipped record takes no number: the genuine one after it still counts");
        ExpectTurns(stream, {{farAhead, false}, {record(2), true}, {record(3), true}},
                    "a forged far number leaves the check where it was");
        ExpectTurns(stream,
                    {{Record(strangers, stream, 1, 300), false},
                     {Record(keys, !stream, 1, 300), false},
                     {std::vector<uint8_t>(40, MSG_SEALED), false},
                     {record(1), true}},
                    "another key's record and garbage open to nothing");
    }
    ExpectTurns(false,
                {{Record(keys, false, 5000, 300), true},
                 {Record(keys, false, 1, 300), false},
                 {Record(keys, false, 4999, 300), true}},
                "datagrams: a number older than the window is refused, a recent one taken");
    ExpectTurns(true,
                {{Record(keys, true, 7, 300), true},
                 {Record(keys, true, 6, 300), false},
                 {Record(keys, true, 9, 300), true}},
                "the stream: only a later number is taken");
}

TEST(OpenAhead, NothingIsOpenedAheadForAnotherLinkOrNone) {
    const SessionKeys keys = TestKeys(1);
    auto link = std::make_shared<SealedLink>(keys, false);
    auto next = std::make_shared<SealedLink>(keys, false);
    const auto record = Record(keys, false, 0, 200);
    std::vector<uint8_t> room(record.size());
    CSealPool pool(1);
    COpenAhead ahead(4, pool);
    auto open = [&](const std::shared_ptr<SealedLink>& with) {
        ahead.Open(
            with, false, 2, [&](size_t) { return std::span<const uint8_t>(record); },
            [&](size_t, size_t size) { return std::span<uint8_t>(room).first(size); });
    };
    open(link);
    ASSERT_NE(ahead.For(1, link.get()), nullptr);
    EXPECT_EQ(ahead.For(2, link.get()), nullptr) << "past the run";
    // Keys that replaced the run's link open nothing of what came before them.
    EXPECT_EQ(ahead.For(0, next.get()), nullptr);
    EXPECT_EQ(ahead.For(0, nullptr), nullptr);
    open(nullptr);
    EXPECT_EQ(ahead.For(0, link.get()), nullptr) << "a run that came with no keys";
}

}  // namespace
