// The sending side of a set: what a chosen tree becomes (links and special files left out and
// listed), the statement's pieces, the digests made while the data goes, and the files read
// back as one byte space.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/SetMessages.h"
#include "tests/TempFolder.h"
#include "transfer/SetHasher.h"
#include "transfer/SetSource.h"

namespace fs = std::filesystem;

namespace {

// Runs the sending side on small real trees in a temporary folder and checks the result exactly.
// BuildSet turns the chosen paths into a manifest, or gives nothing and says why in its second
// argument. The set is then wrapped in a shared SetSource, which the stream and the hasher read
// the files through, so the files must stay on disk after the set is built. The message tests need
// no files: they build a message in a buffer and read it back, with sizes on both sides of each
// limit.
class SetSourceTest : public testing::Test {
  protected:
    void Write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes are on disk before anything reads them.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Must stay above root: members are initialised in the order declared, and root refers into
    // this object.
    TempFolder temp{"kv-set"};
    const fs::path& root = temp.Path();
};

TEST_F(SetSourceTest, AFolderBecomesItsEntriesInNameOrderWithLinksAndSpecialFilesLeftOut) {
    Write(root / "photos/b.txt", "bbb");
    Write(root / "photos/a/x", "x");
    Write(root / "photos/a/empty", "");
    fs::create_directories(root / "photos/none");
    fs::create_symlink("b.txt", root / "photos/link");
    ASSERT_EQ(::mkfifo((root / "photos/fifo").c_str(), 0600), 0);
    // A newly written file gets no execute bits, so 0751 can only reach the manifest if the mode
    // is read from the file itself.
    ASSERT_EQ(::chmod((root / "photos/b.txt").c_str(), 0751), 0);

    std::string why;
    // The trailing slash must not leave the entry without a name, nor show up as a double slash in
    // the skipped paths below.
    const auto set = kv::BuildSet({(root / "photos/").string()}, why);
    ASSERT_TRUE(set) << why;
    std::vector<std::string> paths;
    for (const auto& e : set->manifest.entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"photos", "photos/a", "photos/a/empty", "photos/a/x",
                                               "photos/b.txt", "photos/none"}));
    EXPECT_EQ(set->manifest.nFiles, 3u);
    EXPECT_EQ(set->manifest.nBytes, 4u);
    // Entry 4 is photos/b.txt in the order checked above.
    EXPECT_EQ(set->manifest.entries[4].nMode, 0751u);
    EXPECT_TRUE(set->bFolder);
    // Skipped paths are given in full, unlike the entries, which start at the chosen folder's
    // name.
    EXPECT_EQ(set->skipped, (std::vector<std::string>{(root / "photos/fifo").string(),
                                                      (root / "photos/link").string()}));
}

TEST_F(SetSourceTest, TwoChosenPathsOfOneNameAreRefusedNamingTheSecond) {
    Write(root / "one/same", "1");
    Write(root / "two/same", "2");
    std::string why;
    // Only the last part of a chosen path goes into the manifest, so these two files from
    // different folders would both be "same".
    EXPECT_FALSE(kv::BuildSet({(root / "one/same").string(), (root / "two/same").string()}, why));
    EXPECT_NE(why.find("\"same\" is listed twice"), std::string::npos) << why;
    EXPECT_FALSE(kv::BuildSet({(root / "missing").string()}, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

// The files are read only once the offer is taken: one that cannot be read is refused before.
TEST_F(SetSourceTest, AFileThatCannotBeReadIsRefusedBeforeTheOffer) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Write(root / "photos/a", "a");
    Write(root / "photos/secret", "s");
    // The file can still be listed and its size seen, since that depends on the folder's mode;
    // only reading it fails.
    ASSERT_EQ(::chmod((root / "photos/secret").c_str(), 0), 0);
    std::string why;
    EXPECT_FALSE(kv::BuildSet({(root / "photos").string()}, why));
    EXPECT_EQ(why, (root / "photos/secret").string() + ": " + std::strerror(EACCES));
}

// Reads that start anywhere and run across files, empty ones among them, give the files laid
// end to end.
TEST_F(SetSourceTest, TheFilesReadAsOneByteSpace) {
    Write(root / "a", "");
    Write(root / "b", "0123");
    Write(root / "c", "");
    Write(root / "d", "45");
    Write(root / "e", "6789");
    std::string why;
    const auto set =
        kv::BuildSet({(root / "a").string(), (root / "b").string(), (root / "c").string(),
                      (root / "d").string(), (root / "e").string()},
                     why);
    ASSERT_TRUE(set) << why;
    kv::CSetStream stream(std::make_shared<const kv::SetSource>(*set));
    // Tries all 55 ranges within the ten bytes. From 3 with n = 4, for example, the read takes "3"
    // from b, passes the empty c, takes "45" from d and "6" from e.
    for (size_t from = 0; from < 10; ++from) {
        for (size_t n = 1; from + n <= 10; ++n) {
            std::string got(n, '?');
            ASSERT_TRUE(stream.seekg(std::streamoff(from)));
            ASSERT_TRUE(stream.read(got.data(), std::streamsize(n))) << from << " " << n;
            EXPECT_EQ(got, std::string("0123456789").substr(from, n));
        }
    }
    // One byte is left at 9, so asking for two must fail. This comes last because the failed state
    // would stay on the stream.
    char past = 0;
    stream.seekg(9);
    EXPECT_FALSE(stream.read(&past, 2));
}

// The digest of every file, the empty ones among them, comes in manifest order however the
// threads share the work; a file that changed since it was listed ends it, named.
TEST_F(SetSourceTest, EveryFileIsHashedInOrder) {
    std::vector<std::string> paths, contents;
    for (int i = 0; i < 40; ++i) {
        // File 0 is empty and file 39 has 38883 bytes, so the work per file is uneven.
        contents.push_back(std::string(size_t(i) * 997 % 70000, char('a' + i % 26)));
        // Counting from 100 keeps every number at three digits, so name order is also number order
        // and got[i] belongs to contents[i].
        paths.push_back((root / ("f" + std::to_string(100 + i))).string());
        Write(paths.back(), contents.back());
    }
    std::string why;
    const auto set = kv::BuildSet(paths, why);
    ASSERT_TRUE(set) << why;
    const auto source = std::make_shared<const kv::SetSource>(*set);
    std::vector<kv::Digest> got;
    {
        kv::CSetHasher hasher(source);
        while (hasher.Take(got) == kv::CSetHasher::Status::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(hasher.Taken(), contents.size());
    }
    ASSERT_EQ(got.size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
        kv::CDigestStream want;
        want.Update({reinterpret_cast<const uint8_t*>(contents[i].data()), contents[i].size()});
        EXPECT_EQ(got[i], want.Value()) << i;
    }

    // The manifest in source still states 7 * 997 = 6979 bytes for this file.
    fs::resize_file(paths[7], 3);
    kv::CSetHasher hasher(source);
    std::vector<kv::Digest> before;
    auto status = kv::CSetHasher::Status::Running;
    while ((status = hasher.Take(before)) == kv::CSetHasher::Status::Running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(status, kv::CSetHasher::Status::Failed);
    // Digests come in order, so only those of files 0 to 6 can precede the failure; fewer may have
    // been taken by then.
    EXPECT_LE(before.size(), 7u);
    EXPECT_EQ(hasher.Why(), paths[7] + ": it changed while it was being read");
}

TEST(SetMessages, APartOutsideItsStatementIsRefused) {
    struct Case {
        uint32_t totalLen, offset;
        size_t bytes;
        bool ok;
    };
    // A part may end exactly at the total (15 + 5 = 20) but not one byte past it. An offset beyond
    // the total is refused even with no bytes, while an empty statement is accepted.
    const Case cases[] = {
        {20, 0, 20, true},  {20, 15, 5, true}, {20, 15, 6, false},
        {20, 21, 0, false}, {0, 0, 0, true},   {kv::MAX_SET_STATEMENT + 1, 0, 1, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> msg(kv::SET_STATEMENT_HEAD_SIZE + c.bytes);
        // Filled with 7 because msg starts as zeros, so a payload that was not copied would show.
        const std::vector<uint8_t> bytes(c.bytes, 7);
        kv::BuildSetStatementPart(msg, c.totalLen, c.offset, bytes);
        const auto part = kv::ReadSetStatementPart(msg);
        ASSERT_EQ(part.has_value(), c.ok) << c.offset << " " << c.bytes;
        if (part) {
            EXPECT_EQ(part->nOffset, c.offset);
            EXPECT_TRUE(
                std::equal(part->bytes.begin(), part->bytes.end(), bytes.begin(), bytes.end()));
        }
    }
    // One byte short of a head, with the message type in every byte, so the length alone has to
    // refuse it.
    const std::vector<uint8_t> cut(kv::SET_STATEMENT_HEAD_SIZE - 1, kv::MSG_SET_STATEMENT);
    EXPECT_FALSE(kv::ReadSetStatementPart(cut));
}

TEST(SetMessages, DigestsComeWholeAndAtLeastOne) {
    // A digest takes 16 bytes: 15, 17 and 31 cut one short or run over, and 48 is three whole
    // ones.
    const struct {
        size_t bytes;
        bool ok;
    } cases[] = {{0, false}, {15, false}, {16, true}, {17, false}, {31, false}, {48, true}};
    for (const auto& c : cases) {
        std::vector<uint8_t> msg(kv::SET_DIGESTS_HEAD_SIZE + c.bytes);
        std::vector<uint8_t> digests(c.bytes);
        for (size_t i = 0; i < c.bytes; ++i) digests[i] = uint8_t(i);
        // The first index is above 2147483647, so it would not survive a signed 32-bit field. The
        // builder returns the full size even for lengths that the reader then refuses.
        ASSERT_EQ(kv::BuildSetDigests(msg, 4000000000u, digests), msg.size());
        const auto part = kv::ReadSetDigests(msg);
        ASSERT_EQ(part.has_value(), c.ok) << c.bytes;
        if (!part) continue;
        EXPECT_EQ(part->nFirst, 4000000000u);
        EXPECT_TRUE(std::ranges::equal(part->digests, digests));
    }
    // A valid statement part must not pass for digests, though its payload is as long as one
    // digest.
    std::vector<uint8_t> other(kv::SET_STATEMENT_HEAD_SIZE + 16);
    kv::BuildSetStatementPart(other, 16, 0, std::vector<uint8_t>(16));
    EXPECT_FALSE(kv::ReadSetDigests(other));
}

}  // namespace
