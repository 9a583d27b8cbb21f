#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/Messages.h"
#include "protocol/TcpFramer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Result = kv::TcpFramer::Result;

// A message of `length` bytes whose header claims `wLength` and whose payload is its index.
Bytes Message(size_t length, uint8_t index, size_t wLength = SIZE_MAX) {
    Bytes m(length, index);
    const size_t claimed = wLength == SIZE_MAX ? length : wLength;
    m[0] = MSG_DATA;
    m[1] = static_cast<uint8_t>(claimed);
    m[2] = static_cast<uint8_t>(claimed >> 8);
    return m;
}

struct Outcome {
    std::vector<Bytes> messages;
    Result last = Result::NeedMore;
};

// Feeds the stream in reads of at most `slice` bytes and takes every message after each read.
Outcome Feed(kv::TcpFramer& framer, const Bytes& stream, size_t slice) {
    Outcome out;
    size_t pos = 0;
    while (pos < stream.size()) {
        auto space = framer.Space();
        const size_t n = std::min({slice, space.size(), stream.size() - pos});
        if (n == 0) break;
        std::memcpy(space.data(), stream.data() + pos, n);
        framer.Filled(n);
        pos += n;
        std::span<const uint8_t> msg;
        while ((out.last = framer.Next(msg)) == Result::Message)
            out.messages.emplace_back(msg.begin(), msg.end());
        if (out.last != Result::NeedMore) break;
    }
    return out;
}

TEST(TcpFramer, MessagesComeOutWholeWhateverTheReadsCutThem) {
    struct Case {
        size_t capacity;
        size_t maxMessage;
        std::vector<size_t> lengths;
    };
    const Case cases[] = {
        {8192, kv::MAX_MESSAGE, {11, 1041, 17, 4096, 300, 11, 2048}},
        {256 * 1024, 65535, {65535, 11, 40000, 65535, 65535, 17, 65535, 4097}},
    };
    for (const Case& c : cases) {
        Bytes stream;
        std::vector<Bytes> sent;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            sent.push_back(Message(c.lengths[i], static_cast<uint8_t>(i)));
            stream.insert(stream.end(), sent.back().begin(), sent.back().end());
        }
        for (size_t slice : {size_t{1}, size_t{2}, size_t{10}, size_t{11}, size_t{12}, size_t{1000},
                             size_t{4097}, size_t{65536}, stream.size()}) {
            kv::TcpFramer framer(c.capacity, kv::MAX_MESSAGE);
            framer.SetMaxMessage(c.maxMessage);
            const Outcome out = Feed(framer, stream, slice);
            EXPECT_EQ(out.messages, sent) << "reads of " << slice << ", limit " << c.maxMessage;
            EXPECT_EQ(out.last, Result::NeedMore) << "reads of " << slice;
            EXPECT_EQ(framer.Held(), 0u) << "reads of " << slice;
        }
    }
}

// A partly held message stays where it is while a whole one still fits behind it: a stream of
// large messages is copied once, not once more for every read that cuts one.
TEST(TcpFramer, PartMessageMovesOnlyWhenRoomForAWholeOneRunsOut) {
    kv::TcpFramer framer(200, 100);
    const Bytes a = Message(60, 1);
    const Bytes b = Message(80, 2);
    const Bytes c = Message(90, 3);
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), c.begin(), c.end());
    size_t pos = 0;
    auto read = [&](size_t n) {
        auto space = framer.Space();
        ASSERT_GE(space.size(), n);
        std::memcpy(space.data(), stream.data() + pos, n);
        framer.Filled(n);
        pos += n;
    };
    std::span<const uint8_t> msg;
    read(90);  // a, and b cut after 30 bytes
    ASSERT_EQ(framer.Next(msg), Result::Message);
    EXPECT_EQ(framer.Next(msg), Result::NeedMore);
    EXPECT_EQ(framer.Space().size(), 110u);  // room for a whole one: b stays where it is
    read(90);                                // the rest of b, and c cut after 40 bytes
    ASSERT_EQ(framer.Next(msg), Result::Message);
    EXPECT_EQ(Bytes(msg.begin(), msg.end()), b);
    EXPECT_EQ(framer.Next(msg), Result::NeedMore);
    EXPECT_EQ(framer.Space().size(), 160u);  // 20 left behind c: it moves to the front
    read(50);
    ASSERT_EQ(framer.Next(msg), Result::Message);
    EXPECT_EQ(Bytes(msg.begin(), msg.end()), c);
    EXPECT_EQ(framer.Space().size(), 200u);  // nothing held: all the room again
}

TEST(TcpFramer, ALengthThatCannotBeTakenStopsTheStreamThere) {
    struct Case {
        size_t wLength;
        Result expected;
    };
    const Case cases[] = {
        {0, Result::BadLength},  {1, Result::BadLength},   {10, Result::BadLength},
        {4097, Result::TooLong}, {65535, Result::TooLong},
    };
    for (const Case& c : cases) {
        const Bytes good = Message(100, 1);
        Bytes stream = good;
        const Bytes bad = Message(20, 2, c.wLength);
        stream.insert(stream.end(), bad.begin(), bad.end());
        stream.insert(stream.end(), good.begin(), good.end());
        kv::TcpFramer framer(8192, kv::MAX_MESSAGE);
        const Outcome out = Feed(framer, stream, stream.size());
        EXPECT_EQ(out.messages, std::vector<Bytes>{good}) << "wLength " << c.wLength;
        EXPECT_EQ(out.last, c.expected) << "wLength " << c.wLength;
        // Nothing of the bad message is consumed: asking again gives the same answer.
        std::span<const uint8_t> msg;
        EXPECT_EQ(framer.Next(msg), c.expected);
        EXPECT_EQ(framer.Held(), bad.size() + good.size());
    }
}

TEST(TcpFramer, HeldMessagesMoveToTheFrontWhenRoomIsAskedFor) {
    kv::TcpFramer framer(64, kv::MAX_MESSAGE);
    const Bytes a = Message(40, 1);
    const Bytes b = Message(30, 2);
    auto space = framer.Space();
    ASSERT_EQ(space.size(), 64u);
    std::memcpy(space.data(), a.data(), a.size());
    std::memcpy(space.data() + a.size(), b.data(), 24);  // b cut after 24 bytes
    framer.Filled(64);
    EXPECT_TRUE(framer.Space().empty());  // full, and nothing taken yet
    std::span<const uint8_t> msg;
    ASSERT_EQ(framer.Next(msg), Result::Message);
    EXPECT_EQ(Bytes(msg.begin(), msg.end()), a);
    EXPECT_EQ(framer.Next(msg), Result::NeedMore);
    space = framer.Space();
    EXPECT_EQ(space.size(), 64u - 24u);
    std::memcpy(space.data(), b.data() + 24, 6);
    framer.Filled(6);
    ASSERT_EQ(framer.Next(msg), Result::Message);
    EXPECT_EQ(Bytes(msg.begin(), msg.end()), b);
    framer.Clear();
    EXPECT_EQ(framer.Held(), 0u);
}

}  // namespace
