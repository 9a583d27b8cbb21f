// The TCP stream's messages cut in groups: a sealed group opens on the pool and needs the
// stream's bytes no more, so the next read may reuse them before the group is taken.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "TestKeys.h"
#include "protocol/Messages.h"
#include "transfer/StreamGroups.h"

namespace {

using namespace kv::seal;
using Bytes = std::vector<uint8_t>;
using Result = kv::TcpFramer::Result;

// The stream record numbered pn, its message bytes telling it apart.
Bytes Record(const SessionKeys& keys, uint64_t pn, size_t size = 1000) {
    const RecordKey key(keys.stream, keys.cipher);
    Bytes inner(size, static_cast<uint8_t>(pn * 7 + 1));
    Bytes out(size + RECORD_OVERHEAD);
    EXPECT_EQ(key.Seal(out, inner, 9, pn), out.size());
    return out;
}

// A plain message of size bytes, filled with fill.
Bytes Plain(size_t size, uint8_t fill) {
    Bytes m(size, fill);
    m[0] = MSG_DATA;
    m[1] = static_cast<uint8_t>(size);
    m[2] = static_cast<uint8_t>(size >> 8);
    return m;
}

void Read(kv::TcpFramer& framer, const Bytes& bytes) {
    const auto space = framer.Space();
    ASSERT_GE(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    framer.Filled(bytes.size());
}

Bytes Join(const std::vector<Bytes>& parts, size_t from = 0, size_t to = SIZE_MAX) {
    Bytes all;
    for (size_t i = from; i < std::min(to, parts.size()); ++i)
        all.insert(all.end(), parts[i].begin(), parts[i].end());
    return all;
}

// Takes the oldest group's next record, which must have opened as record pn.
void ExpectOpened(kv::CStreamGroups& groups, const kv::SealedLink* link, uint64_t pn) {
    ASSERT_GT(groups.Queued(), 0u);
    const auto r = groups.Front();
    EXPECT_EQ(r.link, link);
    ASSERT_TRUE(r.opening && *r.opening) << "record " << pn;
    EXPECT_EQ((*r.opening)->pn, pn);
    const std::span<const uint8_t> inner = (*r.opening)->inner;
    EXPECT_EQ(Bytes(inner.begin(), inner.end()), Bytes(1000, static_cast<uint8_t>(pn * 7 + 1)));
    groups.Pop();
}

TEST(StreamGroups, AnOpenedGroupOutlivesTheReadThatReusesItsBytes) {
    for (size_t workers : {0, 1, 3}) {
        SCOPED_TRACE(workers);
        const SessionKeys keys = TestKeys(1);
        auto link = std::make_shared<kv::SealedLink>(keys, false);
        std::vector<Bytes> records;
        for (uint64_t pn = 0; pn < 7; ++pn) records.push_back(Record(keys, pn));
        const size_t wire = records[0].size();
        // Room for three and a half: the fourth moves to the front, over the first three.
        kv::TcpFramer framer(wire * 3 + wire / 2 + wire / 4, wire);
        kv::CSealPool pool(workers);
        kv::CStreamGroups groups(framer.Capacity(), pool);
        const Bytes stream = Join(records);
        const size_t first = wire * 3 + wire / 2;
        Read(framer, {stream.begin(), stream.begin() + first});
        EXPECT_EQ(groups.Cut(framer, link), Result::NeedMore);
        groups.Finish();
        EXPECT_EQ(groups.Queued(), 1u);
        EXPECT_EQ(groups.Detached(), 1u);
        EXPECT_EQ(groups.Held(), 3 * wire);
        const Bytes rest(stream.begin() + first, stream.begin() + first + wire * 3 - wire / 2);
        Read(framer, rest);  // the cut half of the fourth and the next two, over the first group
        // The next group opens while the first is taken.
        EXPECT_EQ(groups.Cut(framer, link), Result::NeedMore);
        for (uint64_t pn = 0; pn < 3; ++pn) ExpectOpened(groups, link.get(), pn);
        groups.Finish();
        for (uint64_t pn = 3; pn < 6; ++pn) ExpectOpened(groups, link.get(), pn);
        EXPECT_EQ(groups.Queued(), 0u);
        EXPECT_EQ(groups.Held(), 0u);
    }
}

TEST(StreamGroups, WhatAGroupHoldsAndWhenItIsCut) {
    const SessionKeys keys = TestKeys(1);
    auto link = std::make_shared<kv::SealedLink>(keys, false);
    kv::CSealPool pool(3);
    kv::TcpFramer framer(256 * 1024, 2000);
    kv::CStreamGroups groups(framer.Capacity(), pool);

    // Plain messages are the framer's bytes: taken before the next read.
    const Bytes a = Plain(40, 1);
    const Bytes b = Plain(30, 2);
    Read(framer, Join({a, b}));
    EXPECT_EQ(groups.Cut(framer, nullptr), Result::NeedMore);
    groups.Finish();
    EXPECT_EQ(groups.Detached(), 0u);
    for (const Bytes& m : {a, b}) {
        const auto r = groups.Front();
        EXPECT_EQ(Bytes(r.msg.begin(), r.msg.end()), m);
        EXPECT_EQ(r.opening, nullptr);
        EXPECT_EQ(r.link, nullptr);
        groups.Pop();
    }

    // Each record opens or not on its own: altered, another key's, a plain message.
    Bytes altered = Record(keys, 1);
    altered[40] ^= 1;
    const std::vector<Bytes> mixed = {Record(keys, 0), altered, Record(TestKeys(5), 2),
                                      Plain(100, 3), Record(keys, 4)};
    Read(framer, Join(mixed));
    EXPECT_EQ(groups.Cut(framer, link), Result::NeedMore);
    groups.Finish();
    ExpectOpened(groups, link.get(), 0);
    for (int i = 0; i < 3; ++i) {
        const auto r = groups.Front();
        ASSERT_NE(r.opening, nullptr);
        EXPECT_FALSE(*r.opening) << "record " << i + 1;
        groups.Pop();
    }
    ExpectOpened(groups, link.get(), 4);

    // A group holds at most RECORDS; with two waiting, nothing more is cut and the framer keeps it.
    std::vector<Bytes> many;
    for (uint64_t pn = 0; pn < 2 * kv::CStreamGroups::RECORDS + 3; ++pn)
        many.push_back(Record(keys, pn));
    Read(framer, Join(many));
    EXPECT_EQ(groups.Cut(framer, link), Result::Message);
    groups.Finish();
    EXPECT_EQ(groups.Cut(framer, link), Result::Message);
    groups.Finish();
    EXPECT_EQ(groups.Queued(), 2u);
    EXPECT_EQ(groups.Detached(), 2u);
    EXPECT_EQ(groups.Cut(framer, link), Result::NeedMore);
    EXPECT_EQ(groups.Queued(), 2u);
    EXPECT_EQ(framer.Held(), 3 * many[0].size());
    for (uint64_t pn = 0; pn < kv::CStreamGroups::RECORDS + 1; ++pn)
        ExpectOpened(groups, link.get(), pn);
    EXPECT_EQ(groups.Queued(), 1u);
    EXPECT_EQ(groups.Cut(framer, link), Result::NeedMore);
    groups.Finish();
    for (uint64_t pn = kv::CStreamGroups::RECORDS + 1; pn < many.size(); ++pn)
        ExpectOpened(groups, link.get(), pn);

    // A new stream forgets every group.
    Read(framer, Join({Record(keys, 0), Record(keys, 1)}));
    EXPECT_EQ(groups.Cut(framer, link), Result::NeedMore);
    groups.Clear();
    EXPECT_EQ(groups.Queued(), 0u);
    EXPECT_EQ(groups.Held(), 0u);
}

}  // namespace
