#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scratch/ReceiveStore.h"
#include "tests/FileSizeLimit.h"
#include "tests/TempFolder.h"
#include "transfer/FileDigest.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
using kv::CReceiveStore;
using kv::FileFingerprint;
using kv::StoreOpen;

Bytes Pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

Ranges Missing(const kv::CRangeList& list) {
    Ranges r;
    for (const kv::RangeNode* n = list.GetHead(); n; n = n->pNext)
        r.emplace_back(n->nStart, n->nEnd);
    return r;
}

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Chunks of a file in a shuffled order, as passes and repairs deliver them.
std::vector<std::pair<uint64_t, size_t>> Chunks(size_t size, size_t chunk, uint32_t seed) {
    std::vector<std::pair<uint64_t, size_t>> c;
    for (size_t at = 0; at < size; at += chunk) c.emplace_back(at, std::min(chunk, size - at));
    std::shuffle(c.begin(), c.end(), std::mt19937(seed));
    return c;
}

class ReceiveStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("kv_store_" + std::to_string(::getpid()) + "_" + TestNameForPath());
        std::filesystem::create_directories(m_dir);
        m_log = m_dir / "file.bin.kv";
        m_target = m_dir / "file.bin";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    kv::StoreOutcome Open(const FileFingerprint& f, CReceiveStore::Limits limits = {}) {
        return kv::OpenReceiveStore(m_log, m_target, f, m_missing, limits);
    }
    // Writes what the missing list names, seals and places.
    void Complete(CReceiveStore& store, const Bytes& data) {
        for (const auto& [s, e] : Missing(m_missing))
            ASSERT_TRUE(store.Write(s, std::span(data).subspan(s, e - s)));
        ASSERT_TRUE(store.Seal());
        ASSERT_TRUE(store.Place());
    }
    // The check after Seal, going on from the in-order digest, gives the digest of held.
    void ExpectCheckGives(const CReceiveStore& store, std::unique_ptr<kv::CDigestStream> inOrder,
                          const Bytes& held) {
        kv::CFileDigest check;
        ASSERT_TRUE(check.Start(store.PartialPath(), std::move(inOrder)));
        const auto r = check.Wait();
        ASSERT_EQ(r.status, kv::CFileDigest::Status::Done);
        const XXH128_hash_t want = XXH3_128bits(held.data(), held.size());
        EXPECT_EQ(r.digest, (kv::Digest{want.low64, want.high64}));
        EXPECT_EQ(r.nBytes, held.size());
    }
    // Every byte the log claims is the sender's byte.
    void ExpectClaimsHold(const Bytes& data) {
        const Bytes partial = ReadAll(kv::PartialPathFor(m_target));
        ASSERT_EQ(partial.size(), data.size());
        kv::CRangeList held;
        held.AddRange(0, data.size());
        for (const auto& [s, e] : Missing(m_missing)) held.RemoveRange(s, e);
        for (const kv::RangeNode* n = held.GetHead(); n; n = n->pNext)
            for (uint64_t i = n->nStart; i < n->nEnd; ++i)
                ASSERT_EQ(partial[i], data[i]) << "claimed byte " << i;
    }

    std::filesystem::path m_dir;
    std::string m_log, m_target;
    kv::CRangeList m_missing;
};

const FileFingerprint kFile{"file.bin", 300000, 1700000000123456789};

TEST_F(ReceiveStoreTest, WritesInPlaceAndPlacesTheFile) {
    const Bytes data = Pattern(kFile.nSize);
    auto o = Open(kFile, {4096 * 10, 16});
    ASSERT_EQ(o.result, StoreOpen::Fresh);
    EXPECT_EQ(Missing(m_missing), (Ranges{{0, kFile.nSize}}));
    EXPECT_EQ(std::filesystem::file_size(o.store->PartialPath()), kFile.nSize);  // reserved
    for (auto [at, n] : Chunks(data.size(), 1000, 7))
        ASSERT_TRUE(o.store->Write(at, std::span(data).subspan(at, n)));
    ASSERT_TRUE(o.store->Seal());
    ASSERT_TRUE(o.store->Place());
    EXPECT_EQ(ReadAll(m_target), data);
    EXPECT_FALSE(std::filesystem::exists(m_log));
    EXPECT_FALSE(std::filesystem::exists(kv::PartialPathFor(m_target)));
}

TEST_F(ReceiveStoreTest, ChunksOutsideTheFileAreRefused) {
    auto o = Open(kFile);
    const Bytes two(2);
    EXPECT_FALSE(o.store->Write(kFile.nSize - 1, two));
    EXPECT_FALSE(o.store->Write(UINT64_MAX, two));
    EXPECT_TRUE(o.store->Write(kFile.nSize - 2, two));
}

TEST_F(ReceiveStoreTest, ResumeGivesWhatWasCommittedAndNothingElse) {
    const Bytes data = Pattern(kFile.nSize);
    {
        auto o = Open(kFile);
        ASSERT_TRUE(o.store->Write(0, std::span(data).first(1000)));
        ASSERT_TRUE(o.store->Write(5000, std::span(data).subspan(5000, 3000)));
        ASSERT_TRUE(o.store->Commit());
        ASSERT_TRUE(o.store->Write(1000, std::span(data).subspan(1000, 500)));  // never committed
    }
    auto o = Open(kFile);
    ASSERT_EQ(o.result, StoreOpen::Resumed);
    EXPECT_EQ(Missing(m_missing), (Ranges{{1000, 5000}, {8000, kFile.nSize}}));
    EXPECT_EQ(o.store->BytesHeld(), 4000u);
    Complete(*o.store, data);
    EXPECT_EQ(ReadAll(m_target), data);
}

// Chunks queued to go together are written in runs: every run boundary (a gap, a step back, a
// run full, a flush between) keeps every byte, the in-order digest and the log right.
TEST_F(ReceiveStoreTest, QueuedChunksAreWrittenInRunsAndLoggedOnlyOnceWritten) {
    const Bytes data = Pattern(kFile.nSize);
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, size_t>> chunks;
        size_t flushEvery;  // 0: only Seal writes them
        bool behind;        // the flushes hand them on
        uint64_t inOrder;   // what the in-order digest covers at the end (any: UINT64_MAX)
    };
    const auto ordered = [](size_t chunk) {
        std::vector<std::pair<uint64_t, size_t>> c;
        for (uint64_t at = 0; at < kFile.nSize; at += chunk)
            c.emplace_back(at, std::min<size_t>(chunk, kFile.nSize - at));
        return c;
    };
    const Case cases[] = {
        {"in file order, runs full of chunks", ordered(700), 0, false, kFile.nSize},
        {"in file order, runs full of bytes", ordered(5000), 0, false, kFile.nSize},
        {"in file order, flushed now and then", ordered(700), 37, false, kFile.nSize},
        {"in file order, handed on now and then", ordered(700), 37, true, kFile.nSize},
        {"shuffled", Chunks(kFile.nSize, 1000, 5), 3, false, UINT64_MAX},
        {"shuffled, handed on", Chunks(kFile.nSize, 1000, 5), 3, true, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(m_log);
        auto o = Open(kFile);
        ASSERT_EQ(o.result, StoreOpen::Fresh);
        // Each chunk in a buffer of its own, as the batch holds them.
        std::vector<Bytes> buffers;
        for (auto [at, n] : c.chunks)
            buffers.emplace_back(data.begin() + at, data.begin() + at + n);
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            ASSERT_TRUE(o.store->Queue(c.chunks[i].first, buffers[i]));
            if (c.flushEvery && i % c.flushEvery == 0) {
                ASSERT_TRUE(o.store->Flush(c.behind));
            }
        }
        ASSERT_TRUE(o.store->Seal());
        for (Bytes& b : buffers) std::fill(b.begin(), b.end(), 0xEE);  // written by now
        auto inOrder = o.store->TakeInOrderDigest();
        if (c.inOrder != UINT64_MAX) {
            EXPECT_EQ(inOrder->Bytes(), c.inOrder);
        }
        kv::CFileDigest check;
        ASSERT_TRUE(check.Start(o.store->PartialPath(), std::move(inOrder)));
        const auto r = check.Wait();
        const XXH128_hash_t sent = XXH3_128bits(data.data(), data.size());
        EXPECT_EQ(r.digest, (kv::Digest{sent.low64, sent.high64}));
        ASSERT_TRUE(o.store->Place());
        EXPECT_EQ(ReadAll(m_target), data);
    }
    // A commit writes what is queued before it logs it; what is still queued when the store
    // goes was never written, and is missing on resume.
    std::filesystem::remove(m_target);
    {
        auto o = Open(kFile);
        ASSERT_TRUE(o.store->Queue(0, std::span(data).first(3000)));
        ASSERT_TRUE(o.store->Queue(3000, std::span(data).subspan(3000, 2000)));
        ASSERT_TRUE(o.store->Queue(8000, std::span(data).subspan(8000, 1000)));
        ASSERT_TRUE(o.store->Commit());
        ASSERT_TRUE(o.store->Queue(5000, std::span(data).subspan(5000, 3000)));
    }
    auto o = Open(kFile);
    ASSERT_EQ(o.result, StoreOpen::Resumed);
    EXPECT_EQ(Missing(m_missing), (Ranges{{5000, 8000}, {9000, kFile.nSize}}));
    ExpectClaimsHold(data);
}

// Queued chunks are written behind the caller: a write that fails there fails the next call
// that waits for it, with its errno; a Write fails at once.
TEST_F(ReceiveStoreTest, AFailedWriteFailsTheCallThatWaitsForIt) {
    const Bytes data = Pattern(kFile.nSize);
    for (bool queued : {true, false}) {
        SCOPED_TRACE(queued);
        std::filesystem::remove(m_log);
        auto o = Open(kFile);
        ASSERT_EQ(o.result, StoreOpen::Fresh);
        const kvtest::FileSizeLimit limit(100000);
        ASSERT_TRUE(o.store->Write(0, std::span(data).first(1000)));
        errno = 0;
        if (queued) {
            ASSERT_TRUE(o.store->Queue(200000, std::span(data).subspan(200000, 1000)));
            ASSERT_TRUE(o.store->Flush(true)) << "handed on, not yet written";
            EXPECT_FALSE(o.store->Seal());
        } else {
            EXPECT_FALSE(o.store->Write(200000, std::span(data).subspan(200000, 1000)));
        }
        EXPECT_EQ(errno, EFBIG);
        EXPECT_FALSE(o.store->Write(1000, std::span(data).subspan(1000, 1000)))
            << "and every write after it";
    }
}

TEST_F(ReceiveStoreTest, ALogOfAnotherFileIsDiscarded) {
    struct Case {
        const char* what;
        FileFingerprint file;
        std::string target;
    };
    const std::string otherTarget = m_dir / "elsewhere.bin";
    const Case cases[] = {
        {"same name and size, other mtime", {kFile.name, kFile.nSize, kFile.nMtimeNs + 1}, ""},
        {"other size", {kFile.name, kFile.nSize + 1, kFile.nMtimeNs}, ""},
        {"other name under the same log", {"other.bin", kFile.nSize, kFile.nMtimeNs}, ""},
        {"another target", kFile, otherTarget},
    };
    for (const Case& c : cases) {
        const Bytes old = Pattern(kFile.nSize, 1);
        {
            auto o = Open(kFile);
            ASSERT_TRUE(o.store->Write(0, std::span(old).first(50000)));
            ASSERT_TRUE(o.store->Commit());
        }
        const std::string target = c.target.empty() ? m_target : c.target;
        auto o = kv::OpenReceiveStore(m_log, target, c.file, m_missing);
        ASSERT_EQ(o.result, StoreOpen::Fresh) << c.what;
        EXPECT_EQ(Missing(m_missing), (Ranges{{0, c.file.nSize}})) << c.what;
        // The new reception ends with the new file alone, not a mix.
        const Bytes fresh = Pattern(c.file.nSize, 2);
        for (const auto& [s, e] : Missing(m_missing))
            ASSERT_TRUE(o.store->Write(s, std::span(fresh).subspan(s, e - s)));
        ASSERT_TRUE(o.store->Seal());
        ASSERT_TRUE(o.store->Place());
        EXPECT_EQ(ReadAll(target), fresh) << c.what;
        EXPECT_FALSE(std::filesystem::exists(kv::PartialPathFor(m_target))) << c.what;
        std::filesystem::remove(target);
    }
}

// A log of the base format knows the file only by its name and size, so it is not taken up.
TEST_F(ReceiveStoreTest, AnOldFormatLogIsReplaced) {
    // The base format's worked example: a 250-byte file, interrupted inside its second record.
    Bytes log = {'K', 'V', 'S', 'C', 'R', 'A', 'T', 'C', 'H', 0x00, 0x01, 250, 0, 0, 0};
    const Bytes rec = {0, 0, 0, 0, 100, 0};
    log.insert(log.end(), rec.begin(), rec.end());
    log.resize(log.size() + 100, 0xAA);
    const Bytes rec2 = {100, 0, 0, 0, 100, 0};
    log.insert(log.end(), rec2.begin(), rec2.end());
    log.resize(167, 0xBB);
    WriteAll(m_log, log);
    auto o = Open({"file.bin", 250, 1});
    ASSERT_EQ(o.result, StoreOpen::Fresh);
    EXPECT_EQ(Missing(m_missing), (Ranges{{0, 250}}));
    EXPECT_NE(ReadAll(m_log), log);
    ASSERT_TRUE(o.store->Write(0, Pattern(250)));
    ASSERT_TRUE(o.store->Commit());
    o.store.reset();
    kv::CRangeList again;
    EXPECT_EQ(kv::OpenReceiveStore(m_log, m_target, {"file.bin", 250, 1}, again).result,
              StoreOpen::Resumed);
    EXPECT_TRUE(again.IsEmpty());
}

TEST_F(ReceiveStoreTest, ADamagedLogClaimsNothingBeyondItsLastWholeRecord) {
    const Bytes data = Pattern(kFile.nSize);
    // Three records: [0, 1000), [2000, 3000), [4000, 5000).
    const auto writeLog = [&] {
        std::filesystem::remove(m_log);
        auto o = Open(kFile);
        for (uint64_t at : {0, 2000, 4000}) {
            ASSERT_TRUE(o.store->Write(at, std::span(data).subspan(at, 1000)));
            ASSERT_TRUE(o.store->Commit());
        }
    };
    writeLog();
    const auto logSize = std::filesystem::file_size(m_log);
    constexpr uint64_t RECORD = 4 + 16 + 8;
    const uint64_t headerEnd = logSize - 3 * RECORD;
    struct Case {
        const char* what;
        uint64_t flip;  // byte to change, or cut the log there when cut is set
        bool cut;
        StoreOpen result;
        Ranges missing;
    };
    const Case cases[] = {
        {"header byte", 12, false, StoreOpen::Fresh, {{0, kFile.nSize}}},
        {"second record's range",
         headerEnd + RECORD + 5,
         false,
         StoreOpen::Resumed,
         {{1000, kFile.nSize}}},
        {"third record's check",
         logSize - 1,
         false,
         StoreOpen::Resumed,
         {{1000, 2000}, {3000, kFile.nSize}}},
        {"cut inside the third record",
         logSize - 3,
         true,
         StoreOpen::Resumed,
         {{1000, 2000}, {3000, kFile.nSize}}},
        {"cut inside the header", 20, true, StoreOpen::Fresh, {{0, kFile.nSize}}},
    };
    for (const Case& c : cases) {
        writeLog();
        Bytes log = ReadAll(m_log);
        if (c.cut)
            log.resize(c.flip);
        else
            log[c.flip] ^= 0x40;
        WriteAll(m_log, log);
        auto o = Open(kFile);
        EXPECT_EQ(o.result, c.result) << c.what;
        EXPECT_EQ(Missing(m_missing), c.missing) << c.what;
        if (c.result == StoreOpen::Resumed) {
            // New records follow the last whole one and are found again.
            ASSERT_TRUE(o.store->Write(9000, std::span(data).subspan(9000, 10)));
            ASSERT_TRUE(o.store->Commit());
            o.store.reset();
            kv::CRangeList again;
            ASSERT_EQ(kv::OpenReceiveStore(m_log, m_target, kFile, again).result,
                      StoreOpen::Resumed);
            kv::CRangeList want;
            for (const auto& [a, b] : c.missing) want.AddRange(a, b);
            want.RemoveRange(9000, 9010);
            EXPECT_EQ(Missing(again), Missing(want)) << c.what;
        }
    }
}

// A writer killed at any moment leaves a log whose every claim holds, and a resume ends with the
// sent file.
TEST_F(ReceiveStoreTest, KilledWriterResumesToTheSameFile) {
    const FileFingerprint file{"file.bin", 8 << 20, 42};
    const Bytes data = Pattern(file.nSize, 9);
    const CReceiveStore::Limits small{256 << 10, 64};
    std::mt19937 rng(2024);
    for (int round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            kv::CRangeList missing;
            auto o = kv::OpenReceiveStore(m_log, m_target, file, missing, small);
            if (!o.store) ::_exit(3);
            const Ranges todo = Missing(missing);
            for (;;) {  // rewrites what it already has until it is killed
                for (const auto& [s, e] : todo)
                    for (auto [at, n] : Chunks(e - s, 1400, uint32_t(s)))
                        if (!o.store->Write(s + at, std::span(data).subspan(s + at, n))) ::_exit(4);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

        auto o = Open(file, small);
        ASSERT_NE(o.result, StoreOpen::Failed) << "round " << round;
        if (o.result == StoreOpen::Resumed) ExpectClaimsHold(data);
    }
    auto o = Open(file, small);
    ASSERT_NE(o.result, StoreOpen::Failed);
    ExpectClaimsHold(data);
    Complete(*o.store, data);
    EXPECT_EQ(ReadAll(m_target), data);
}

// What came in file order from the start is hashed as it is written, and what came beyond a
// hole is read back once the hole fills, so the check reads only the rest; a chunk written again
// below that point (other bytes, say) starts it over, so the check always gives the digest of
// what the file holds.
TEST_F(ReceiveStoreTest, TheCheckGoesOnFromWhatCameInOrder) {
    struct Case {
        const char* what;
        std::vector<int> chunks;  // of 1000 bytes; negative: that chunk again, other bytes
        uint64_t inOrder;
    };
    const Case cases[] = {
        {"all in order", {0, 1, 2, 3, 4}, 5000},
        {"a hole filled late", {0, 1, 3, 4, 2}, 5000},
        {"the start last", {1, 2, 3, 4, 0}, 5000},
        {"holes filled from the back", {0, 2, 4, 3, 1}, 5000},
        {"a hole never filled", {0, 2, 3, 4}, 1000},
        {"beyond a hole again, other bytes, then the hole", {0, 2, -2, 1, 3, 4}, 5000},
        {"the second chunk again, other bytes", {0, 1, -1, 2, 3, 4}, 0},
    };
    const FileFingerprint file{"file.bin", 5000, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(m_log);
        Bytes data = Pattern(file.nSize);
        Bytes held(file.nSize, 0);  // what the file holds: a hole never filled reads as zeros
        auto o = Open(file);
        ASSERT_EQ(o.result, StoreOpen::Fresh);
        for (int chunk : c.chunks) {
            const auto at = static_cast<size_t>(std::abs(chunk)) * 1000;
            if (chunk < 0) data[at] ^= 0x5A;
            ASSERT_TRUE(o.store->Write(at, std::span(data).subspan(at, 1000)));
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), 1000,
                        held.begin() + static_cast<std::ptrdiff_t>(at));
        }
        ASSERT_TRUE(o.store->Seal());
        auto inOrder = o.store->TakeInOrderDigest();
        ASSERT_TRUE(inOrder);
        if (c.inOrder != UINT64_MAX) {
            EXPECT_EQ(inOrder->Bytes(), c.inOrder);
        }
        ExpectCheckGives(*o.store, std::move(inOrder), held);
        o.store->Discard();
    }
}

// A path that loses much leaves more holes behind the digest than it keeps in mind: it forgets
// the furthest runs, and the check reads from there, with the same digest.
TEST_F(ReceiveStoreTest, MoreHolesThanTheDigestKeepsInMindLeaveTheRestToTheCheck) {
    constexpr size_t chunk = 100;
    constexpr size_t chunks = 2 * kv::CInOrderDigest::MAX_AHEAD + 8;
    const FileFingerprint file{"file.bin", chunks * chunk, 1};
    const Bytes data = Pattern(file.nSize);
    auto o = Open(file);
    ASSERT_EQ(o.result, StoreOpen::Fresh);
    const auto write = [&](size_t i) {
        ASSERT_TRUE(o.store->Write(i * chunk, std::span(data).subspan(i * chunk, chunk)));
    };
    // Every other chunk first, a hole before each, the start last of all.
    for (size_t i = 2; i < chunks; i += 2) write(i);
    for (size_t i = 1; i < chunks; i += 2) write(i);
    write(0);
    ASSERT_TRUE(o.store->Seal());
    auto inOrder = o.store->TakeInOrderDigest();
    ASSERT_TRUE(inOrder);
    EXPECT_GT(inOrder->Bytes(), file.nSize / 2);
    EXPECT_LT(inOrder->Bytes(), file.nSize);
    ExpectCheckGives(*o.store, std::move(inOrder), data);
    o.store->Discard();
}

TEST_F(ReceiveStoreTest, ACorruptedByteIsCaughtByTheDigest) {
    const Bytes data = Pattern(kFile.nSize);
    const XXH128_hash_t sent = XXH3_128bits(data.data(), data.size());
    auto o = Open(kFile);
    for (auto [at, n] : Chunks(data.size(), 1000, 3))
        ASSERT_TRUE(o.store->Write(at, std::span(data).subspan(at, n)));
    ASSERT_TRUE(o.store->Seal());
    {
        std::fstream f(o.store->PartialPath(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(123457);
        f.put(char(data[123457] ^ 0x10));
    }
    kv::CFileDigest check;
    ASSERT_TRUE(check.Start(o.store->PartialPath()));
    const auto r = check.Wait();
    ASSERT_EQ(r.status, kv::CFileDigest::Status::Done);
    EXPECT_NE(r.digest, (kv::Digest{sent.low64, sent.high64}));
    o.store->Discard();
    EXPECT_FALSE(std::filesystem::exists(m_target));
    EXPECT_FALSE(std::filesystem::exists(m_log));
    EXPECT_FALSE(std::filesystem::exists(kv::PartialPathFor(m_target)));
}

// A link or another user's file planted under the name of the partial file or of the log, with
// or without a log this reception could resume: the reception starts afresh in files of its own
// and never writes through the name to the file elsewhere.
TEST_F(ReceiveStoreTest, PlantedFilesAreReplacedAndNeverWrittenThrough) {
    enum class Plant { HardLink, SymbolicLink, OtherOwner };
    struct Case {
        const char* what;
        bool log;  // planted as the log, else as the partial file
        Plant plant;
    };
    std::vector<Case> cases = {
        {"hard link as the partial file", false, Plant::HardLink},
        {"symbolic link as the partial file", false, Plant::SymbolicLink},
        {"hard link as the log", true, Plant::HardLink},
        {"symbolic link as the log", true, Plant::SymbolicLink},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's partial file", false, Plant::OtherOwner});
        cases.push_back({"another user's log", true, Plant::OtherOwner});
    }
    const Bytes data = Pattern(kFile.nSize, 5);
    const std::string outside = m_dir / "outside.bin";
    for (const Case& c : cases) {
        for (const bool resumable : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (resumable ? ", log resumable" : ", no log"));
            std::filesystem::remove_all(m_dir);
            std::filesystem::create_directories(m_dir);
            const std::string planted = c.log ? m_log : kv::PartialPathFor(m_target);
            if (resumable || c.log) {
                // What an interrupted reception of this very file left: its name is planted.
                auto o = Open(kFile);
                ASSERT_TRUE(o.store->Write(0, std::span(data).first(1000)));
                ASSERT_TRUE(o.store->Commit());
            }
            if (std::filesystem::exists(planted))
                std::filesystem::copy_file(planted, outside);
            else
                WriteAll(outside, Pattern(5000, 6));
            const Bytes before = ReadAll(outside);
            std::filesystem::remove(planted);
            switch (c.plant) {
                case Plant::HardLink:
                    std::filesystem::create_hard_link(outside, planted);
                    break;
                case Plant::SymbolicLink:
                    std::filesystem::create_symlink(outside, planted);
                    break;
                case Plant::OtherOwner:
                    std::filesystem::copy_file(outside, planted);
                    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
                    break;
            }

            auto o = Open(kFile);
            ASSERT_EQ(o.result, StoreOpen::Fresh);
            EXPECT_EQ(Missing(m_missing), (Ranges{{0, kFile.nSize}}));
            Complete(*o.store, data);
            EXPECT_EQ(ReadAll(m_target), data);
            EXPECT_EQ(ReadAll(outside), before);
            if (c.plant == Plant::HardLink) {
                EXPECT_EQ(std::filesystem::hard_link_count(outside), 1u);
            }
        }
    }
}

// A reception whose file cannot be had here fails before it holds anything, and leaves no file
// of its own behind: not the log, not the partial file, not the space a reservation took.
TEST_F(ReceiveStoreTest, ASetUpThatFailsLeavesNothingBehind) {
    struct Case {
        const char* what;
        uint64_t size;
        int err;
        bool limit = false;      // a write limit below the size, as a file system's maximum
        bool directory = false;  // a directory stands under the partial file's name
    };
    const Case cases[] = {
        {"2^63 bytes", uint64_t{1} << 63, EFBIG},
        {"2^64 - 1 bytes", UINT64_MAX, EFBIG},
        {"beyond the largest file", 4 << 20, EFBIG, true},
        {"a directory in the way", 4 << 20, EISDIR, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        const std::string partial = kv::PartialPathFor(m_target);
        if (c.directory) std::filesystem::create_directory(partial);
        kv::StoreOutcome o;
        {
            std::optional<kvtest::FileSizeLimit> limit;
            if (c.limit) limit.emplace(1 << 20);
            o = Open({kFile.name, c.size, kFile.nMtimeNs});
        }
        EXPECT_EQ(o.result, StoreOpen::Failed);
        EXPECT_EQ(o.nErrno, c.err);
        EXPECT_EQ(o.strFailedPath, partial);
        std::set<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(m_dir))
            left.insert(e.path().filename().string());
        EXPECT_EQ(left, c.directory ? std::set<std::string>{".file.bin.kvpart"}
                                    : std::set<std::string>{});
    }
}

}  // namespace
