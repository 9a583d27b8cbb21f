// The sending side of a set: what a chosen tree becomes (links and special files left out and
// listed), the statement's pieces, and the files read back as one byte space.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/SetMessages.h"
#include "tests/TempFolder.h"
#include "transfer/SetSource.h"

namespace fs = std::filesystem;

namespace {

class SetSourceTest : public testing::Test {
  protected:
    void Write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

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
    ASSERT_EQ(::chmod((root / "photos/b.txt").c_str(), 0751), 0);

    std::string why;
    const auto set = kv::BuildSet({(root / "photos/").string()}, why);
    ASSERT_TRUE(set) << why;
    std::vector<std::string> paths;
    for (const auto& e : set->manifest.entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"photos", "photos/a", "photos/a/empty", "photos/a/x",
                                               "photos/b.txt", "photos/none"}));
    EXPECT_EQ(set->manifest.nFiles, 3u);
    EXPECT_EQ(set->manifest.nBytes, 4u);
    EXPECT_EQ(set->manifest.entries[4].nMode, 0751u);
    EXPECT_EQ(set->digests.size(), 3u);
    EXPECT_TRUE(set->bFolder);
    EXPECT_EQ(set->skipped, (std::vector<std::string>{(root / "photos/fifo").string(),
                                                      (root / "photos/link").string()}));
}

TEST_F(SetSourceTest, TwoChosenPathsOfOneNameAreRefusedNamingTheSecond) {
    Write(root / "one/same", "1");
    Write(root / "two/same", "2");
    std::string why;
    EXPECT_FALSE(kv::BuildSet({(root / "one/same").string(), (root / "two/same").string()}, why));
    EXPECT_NE(why.find("\"same\" is listed twice"), std::string::npos) << why;
    EXPECT_FALSE(kv::BuildSet({(root / "missing").string()}, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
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
    for (size_t from = 0; from < 10; ++from) {
        for (size_t n = 1; from + n <= 10; ++n) {
            std::string got(n, '?');
            ASSERT_TRUE(stream.seekg(std::streamoff(from)));
            ASSERT_TRUE(stream.read(got.data(), std::streamsize(n))) << from << " " << n;
            EXPECT_EQ(got, std::string("0123456789").substr(from, n));
        }
    }
    char past = 0;
    stream.seekg(9);
    EXPECT_FALSE(stream.read(&past, 2));
}

TEST(SetMessages, APartOutsideItsStatementIsRefused) {
    struct Case {
        uint32_t manifestLen, totalLen, offset;
        size_t bytes;
        bool ok;
    };
    const Case cases[] = {
        {10, 20, 0, 20, true}, {10, 20, 15, 5, true},  {10, 20, 15, 6, false},
        {21, 20, 0, 1, false}, {10, 20, 21, 0, false}, {10, kv::MAX_SET_STATEMENT + 1, 0, 1, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> msg(kv::SET_STATEMENT_HEAD_SIZE + c.bytes);
        const std::vector<uint8_t> bytes(c.bytes, 7);
        kv::BuildSetStatementPart(msg, c.manifestLen, c.totalLen, c.offset, bytes);
        const auto part = kv::ReadSetStatementPart(msg);
        ASSERT_EQ(part.has_value(), c.ok) << c.offset << " " << c.bytes;
        if (part) {
            EXPECT_EQ(part->nOffset, c.offset);
            EXPECT_TRUE(
                std::equal(part->bytes.begin(), part->bytes.end(), bytes.begin(), bytes.end()));
        }
    }
    const std::vector<uint8_t> cut(kv::SET_STATEMENT_HEAD_SIZE - 1, kv::MSG_SET_STATEMENT);
    EXPECT_FALSE(kv::ReadSetStatementPart(cut));
}

}  // namespace
