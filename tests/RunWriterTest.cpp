// Chunks gathered into runs on the caller's thread and written on the writer's, a gathering at
// a time, in order.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "scratch/RunWriter.h"

namespace {

struct Written {
    uint64_t nStart;
    std::string bytes;  // the run's pieces end to end, as they were when written
    size_t nPieces;
    bool operator==(const Written&) const = default;
};

// Records each run it is given; fails from run failAt on with errno err.
struct Recorder {
    std::vector<Written> runs;
    size_t failAt = SIZE_MAX;
    int err = 0;
    kv::CRunWriter::WriteRun Fn() {
        return [this](std::span<iovec> pieces, uint64_t start) {
            if (runs.size() == failAt) {
                errno = err;
                return false;
            }
            std::string bytes;
            for (const iovec& p : pieces)
                bytes.append(static_cast<const char*>(p.iov_base), p.iov_len);
            runs.push_back({start, bytes, pieces.size()});
            return true;
        };
    }
};

TEST(RunWriter, AdjacentChunksGoTogetherWithinTheLimits) {
    struct Chunk {
        uint64_t at;
        std::string bytes;
    };
    struct Case {
        const char* what;
        std::vector<Chunk> chunks;
        std::vector<Written> runs;
    };
    // A run holds at most 3 chunks and 10 bytes.
    const Case cases[] = {
        {"adjacent", {{0, "ab"}, {2, "cd"}, {4, "e"}}, {{0, "abcde", 3}}},
        {"a gap", {{0, "ab"}, {5, "cd"}}, {{0, "ab", 1}, {5, "cd", 1}}},
        {"backwards", {{4, "ef"}, {2, "cd"}}, {{4, "ef", 1}, {2, "cd", 1}}},
        {"too many chunks", {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}, {{0, "abc", 3}, {3, "d", 1}}},
        {"too many bytes",
         {{0, "abcdef"}, {6, "ghij"}, {10, "k"}},
         {{0, "abcdefghij", 2}, {10, "k", 1}}},
        {"one chunk past the limit",
         {{0, "abcdefghijkl"}, {12, "m"}},
         {{0, "abcdefghijkl", 1}, {12, "m", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        kv::CRunWriter writer(8, 3, 10, rec.Fn());
        std::vector<std::string> buffers;
        buffers.reserve(c.chunks.size());
        for (const Chunk& chunk : c.chunks) {
            buffers.push_back(chunk.bytes);
            ASSERT_TRUE(writer.Add(
                chunk.at,
                {reinterpret_cast<const uint8_t*>(buffers.back().data()), buffers.back().size()}));
        }
        EXPECT_FALSE(writer.Empty());
        ASSERT_TRUE(writer.Hand());
        ASSERT_TRUE(writer.Settle());
        EXPECT_TRUE(writer.Empty());
        EXPECT_EQ(rec.runs, c.runs);
    }
}

std::span<const uint8_t> Span(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// While one gathering is being written the caller fills the next; handing that one on waits
// for the first, so a buffer is free again once the gathering after it has been handed on.
TEST(RunWriter, TheNextGatheringFillsWhileTheLastIsWritten) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Recorder rec;
    const auto record = rec.Fn();
    kv::CRunWriter writer(2, 4, 100, [&](std::span<iovec> pieces, uint64_t start) {
        released.wait();
        return record(pieces, start);
    });
    std::string first = "one", second = "two", third = "six";
    ASSERT_TRUE(writer.Add(0, Span(first)));
    ASSERT_TRUE(writer.Hand()) << "does not wait for its own write";
    ASSERT_TRUE(writer.Add(3, Span(second)));
    ASSERT_TRUE(writer.Add(9, Span(third)));
    EXPECT_FALSE(writer.Add(12, Span(third))) << "the gathering is full";
    EXPECT_TRUE(rec.runs.empty());
    release.set_value();
    ASSERT_TRUE(writer.Hand());
    first = "xxx";  // free: the first gathering is written
    ASSERT_TRUE(writer.Settle());
    EXPECT_EQ(rec.runs, (std::vector<Written>{{0, "one", 1}, {3, "two", 1}, {9, "six", 1}}));
}

// Chunks that are not to wait go on the caller's thread, behind what was handed on before.
TEST(RunWriter, WriteNowGoesBehindWhatWasHandedOn) {
    Recorder rec;
    const auto record = rec.Fn();
    std::vector<std::thread::id> threads;
    kv::CRunWriter writer(4, 4, 100, [&](std::span<iovec> pieces, uint64_t start) {
        threads.push_back(std::this_thread::get_id());
        return record(pieces, start);
    });
    const std::string bytes = "abcdef";
    ASSERT_TRUE(writer.Add(0, Span(bytes).first(3)));
    ASSERT_TRUE(writer.Hand());
    ASSERT_TRUE(writer.Add(3, Span(bytes).subspan(3)));
    ASSERT_TRUE(writer.WriteNow());
    EXPECT_TRUE(writer.Empty());
    EXPECT_EQ(rec.runs, (std::vector<Written>{{0, "abc", 1}, {3, "def", 1}}));
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], std::this_thread::get_id());
}

// A failed write fails the calls after it with its errno, and nothing more is written.
TEST(RunWriter, AFailedWriteStopsTheWriting) {
    Recorder rec;
    rec.failAt = 1;
    rec.err = ENOSPC;
    kv::CRunWriter writer(8, 1, 100, rec.Fn());
    const std::string bytes = "abcdef";
    for (uint64_t at = 0; at < 3; ++at) ASSERT_TRUE(writer.Add(at, Span(bytes).subspan(at, 1)));
    ASSERT_TRUE(writer.Hand()) << "the failure is not known yet";
    errno = 0;
    EXPECT_FALSE(writer.Settle());
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_TRUE(writer.Add(3, Span(bytes).subspan(3, 1)));
    errno = 0;
    EXPECT_FALSE(writer.Hand());
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(writer.Empty()) << "what came after is dropped";
    EXPECT_FALSE(writer.WriteNow());
    EXPECT_EQ(rec.runs, (std::vector<Written>{{0, "a", 1}}));
}

}  // namespace
