/*
 * Checks the 128-bit XXH3 digest in three layers: the incremental stream, its 16-byte wire form,
 * and the background run that hashes a file. Expected values come from the library's one-shot call
 * over the same bytes. A run is begun with Start and its outcome is read through Wait or Poll; a
 * new Start on the same object takes the place of a run still going. The file tests share a
 * fixture that gives each test a scratch folder and removes it afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "transfer/FileDigest.h"

namespace {

using kv::CFileDigest;
using kv::Digest;
using Bytes = std::vector<uint8_t>;
constexpr size_t BLOCK = CFileDigest::BLOCK_SIZE;

class FileDigestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name are both in the path, so test processes running side
        // by side do not touch each other's files.
        m_dir = std::filesystem::temp_directory_path() /
                ("kv_digest_" + std::to_string(::getpid()) + "_" + TestNameForPath());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Every call rewrites the same file. The stream is a temporary, closed at the end of its
    // statement, so the bytes are out before the path is returned and a run can start on it.
    std::string Write(const Bytes& b) {
        const std::string path = m_dir / "file";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return path;
    }

    std::filesystem::path m_dir;
};

// A xorshift generator with a fixed nonzero seed: the bytes are the same on every run, and a
// shorter pattern is a prefix of a longer one.
Bytes Pattern(size_t n) {
    Bytes b(n);
    uint64_t x = 0x9e3779b97f4a7c15;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b[i] = uint8_t(x);
    }
    return b;
}

// The library's one-shot digest, the reference for the stream and the worker.
Digest OneShot(const Bytes& b) {
    const XXH128_hash_t h = XXH3_128bits(b.data(), b.size());
    return {h.low64, h.high64};
}

TEST(Digest, KnownValueOfNothing) {
    // XXH3-128 of no bytes, as the algorithm's reference gives it.
    kv::CDigestStream s;
    EXPECT_EQ(s.Value(), (Digest{0x6001c324468d497full, 0x99aa06d3014798d8ull}));
}

// The byte values count up from 1, so the position tells the order: the low half's lowest byte,
// 0x01, lands in b[0] and the high half's, 0x09, in b[8].
TEST(Digest, WireFormIsLowThenHighLittleEndian) {
    uint8_t b[kv::DIGEST_SIZE];
    const Digest d{0x0807060504030201ull, 0x100f0e0d0c0b0a09ull};
    kv::WriteDigest(b, d);
    for (size_t i = 0; i < sizeof b; ++i) EXPECT_EQ(b[i], i + 1) << i;
    EXPECT_EQ(kv::ReadDigest(b), d);
}

TEST(Digest, StreamInPiecesEqualsOneShot) {
    const Bytes data = Pattern(3 * 1000 * 1000 + 7);
    // None of the sizes above 1 divides 3000007, so those streams end in a short piece: 1000003
    // gives two full pieces and one of 1000001.
    for (const size_t piece : {size_t{1}, size_t{63}, size_t{4096}, size_t{1000003}}) {
        kv::CDigestStream s;
        for (size_t at = 0; at < data.size(); at += piece)
            s.Update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
        EXPECT_EQ(s.Value(), OneShot(data)) << "pieces of " << piece;
        EXPECT_EQ(s.Bytes(), data.size());
    }
}

TEST_F(FileDigestTest, WholeFileEqualsOneShotAtBlockEdges) {
    // The sizes cover an empty file, a lone byte, both sides of one full block, and a short tail
    // after two blocks.
    for (const size_t size : {size_t{0}, size_t{1}, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK + 17}) {
        const Bytes data = Pattern(size);
        CFileDigest digest;
        ASSERT_TRUE(digest.Start(Write(data)));
        const CFileDigest::Result r = digest.Wait();
        EXPECT_EQ(r.status, CFileDigest::Status::Done) << size;
        EXPECT_EQ(r.nBytes, size);
        EXPECT_EQ(r.digest, OneShot(data)) << size;
        EXPECT_EQ(digest.Poll()->digest, r.digest);  // the result stays
    }
}

TEST_F(FileDigestTest, OneChangedByteChangesTheDigest) {
    Bytes data = Pattern(BLOCK + 5000);
    CFileDigest digest;
    digest.Start(Write(data));
    const Digest before = digest.Wait().digest;
    // The byte lies in the second block, so a run that hashed only the first would give the same
    // digest and fail here.
    data[BLOCK + 4000] ^= 0x01;
    digest.Start(Write(data));
    EXPECT_NE(digest.Wait().digest, before);
}

TEST_F(FileDigestTest, PollNeverWaitsAndEndsWithTheResult) {
    CFileDigest digest;
    EXPECT_FALSE(digest.Poll().has_value());  // nothing started
    const Bytes data = Pattern(BLOCK * 3);
    ASSERT_TRUE(digest.Start(Write(data)));
    std::optional<CFileDigest::Result> r;
    while (!(r = digest.Poll())) std::this_thread::yield();
    EXPECT_EQ(r->status, CFileDigest::Status::Done);
    EXPECT_EQ(r->digest, OneShot(data));
    EXPECT_EQ(digest.BytesDone(), data.size());
}

// The end of every run is told once: the engine reads the result on that word rather than
// looking from time to time.
TEST_F(FileDigestTest, EachRunsEndIsToldOnce) {
    // Declared before the digest object, so it is destroyed after it and the callback's reference
    // stays valid. Atomic, because the callback may run on another thread.
    std::atomic<int> ended{0};
    CFileDigest digest([&] { ++ended; });
    const Bytes data = Pattern(BLOCK + 1);
    ASSERT_TRUE(digest.Start(Write(data)));
    EXPECT_EQ(digest.Wait().digest, OneShot(data));
    EXPECT_EQ(ended.load(), 1);
    // A run replaced by the next one ends too, and is told.
    ASSERT_TRUE(digest.Start(Write(Pattern(BLOCK * 4))));
    // This rewrites the file the previous run may still be reading, so nothing is expected of that
    // run's digest or status, only that its end is told.
    ASSERT_TRUE(digest.Start(Write(data)));
    EXPECT_EQ(digest.Wait().status, CFileDigest::Status::Done);
    // One end from the first run, one from the replaced run and one from the last. The sum is the
    // same if the middle run finished before it could be replaced.
    EXPECT_EQ(ended.load(), 3);
}

TEST_F(FileDigestTest, CancelStopsALongRun) {
    // 64 GiB of holes: far more than the test could hash before the cancel.
    const std::string path = m_dir / "sparse";
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Extending by ftruncate writes no data, so the file has its full size without taking that
        // space on disk. The shift is done in off_t because 64 << 30 does not fit a 32-bit int.
        ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0) << "no sparse files here";
        ::close(fd);
    }
    CFileDigest digest;
    ASSERT_TRUE(digest.Start(path));
    digest.Cancel();
    const CFileDigest::Result r = digest.Wait();
    EXPECT_EQ(r.status, CFileDigest::Status::Cancelled);
    // How far the run got before the cancel depends on timing, so only an upper bound can be
    // checked; zero bytes is fine too.
    EXPECT_LT(r.nBytes, uint64_t{64} << 30);
}

TEST_F(FileDigestTest, AStartDuringARunReplacesIt) {
    CFileDigest digest;
    const Bytes first = Pattern(BLOCK * 4);
    const Bytes second = Pattern(100);
    digest.Start(Write(first));
    // The second file has a path of its own, so the first stays intact and a digest taken from the
    // wrong run would differ.
    const std::string other = m_dir / "other";
    std::ofstream(other, std::ios::binary).write(reinterpret_cast<const char*>(second.data()), 100);
    ASSERT_TRUE(digest.Start(other));
    EXPECT_EQ(digest.Wait().digest, OneShot(second));
}

TEST_F(FileDigestTest, FilesThatCannotBeHashedFailAtOnce) {
    const std::string fifo = m_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int err;
    };
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // plain blocking open would hang this test. The folder and the FIFO both exist, hence EINVAL
    // rather than ENOENT.
    for (const Case& c :
         {Case{m_dir / "absent", ENOENT}, Case{fifo, EINVAL}, Case{m_dir.string(), EINVAL}}) {
        CFileDigest digest;
        EXPECT_FALSE(digest.Start(c.path)) << c.path;
        // Poll without a Wait: when Start returns false the failed result must already be there.
        const auto r = digest.Poll();
        ASSERT_TRUE(r.has_value()) << c.path;
        EXPECT_EQ(r->status, CFileDigest::Status::Failed) << c.path;
        EXPECT_EQ(r->nErrno, c.err) << c.path;
    }
}

}  // namespace
