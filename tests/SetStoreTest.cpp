// The receiving side of a set: the byte space cut into the files of the manifest inside the
// chosen folder, each checked before it takes its name, nothing written through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch/SetStore.h"
#include "tests/TempFolder.h"

namespace fs = std::filesystem;
using kv::EntryKind;
using kv::ManifestEntry;

namespace {

constexpr uint64_t kMtime = 1'600'000'000'123'456'789u;

ManifestEntry File(std::string path, const std::string& bytes, uint32_t mode = 0640) {
    return {EntryKind::File, std::move(path), bytes.size(), kMtime, mode};
}
ManifestEntry Folder(std::string path, uint32_t mode = 0750) {
    return {EntryKind::Folder, std::move(path), 0, kMtime + 1, mode};
}

kv::Digest DigestOf(const std::string& bytes) {
    kv::CDigestStream s;
    s.Update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    return s.Value();
}

std::string Read(const fs::path& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
}

class SetStoreTest : public testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root / "in"); }

    // The byte space of these files, and their digests; digests of what is given in place of
    // a file's own bytes where the test wants a mismatch.
    struct Set {
        kv::Manifest manifest;
        std::vector<kv::Digest> digests;
    };
    Set Hold(std::vector<ManifestEntry> entries, const std::vector<std::string>& contents,
             const std::vector<std::string>& stated = {}) {
        std::ofstream space(root / "space", std::ios::binary);
        Set set{kv::MakeManifest(std::move(entries)), {}};
        for (size_t i = 0; i < contents.size(); ++i) {
            space << contents[i];
            set.digests.push_back(DigestOf(stated.empty() ? contents[i] : stated[i]));
        }
        return set;
    }
    kv::CSetPlacer::Status Place(const Set& set, std::string* why = nullptr) {
        kv::CSetPlacer placer;
        placer.Start(
            (root / "space").string(), (root / "in").string(),
            std::make_shared<const kv::StatedSet>(kv::StatedSet{set.manifest, set.digests}));
        while (placer.Poll() == kv::CSetPlacer::Status::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (why) *why = placer.Why();
        return placer.Poll();
    }

    TempFolder temp{"kv-setstore"};
    const fs::path& root = temp.Path();
};

TEST_F(SetStoreTest, PlacesEveryFileAndFolderWithItsModeAndTime) {
    const Set set = Hold(
        {Folder("photos"), File("photos/a", "alpha"), Folder("photos/empty", 0700),
         Folder("photos/sub"), File("photos/sub/b", "", 06755), File("photos/sub/c", "gamma\n")},
        {"alpha", "", "gamma\n"});
    ASSERT_EQ(Place(set), kv::CSetPlacer::Status::Done);
    EXPECT_EQ(Read(root / "in/photos/a"), "alpha");
    EXPECT_EQ(Read(root / "in/photos/sub/c"), "gamma\n");
    EXPECT_TRUE(fs::is_empty(root / "in/photos/empty"));
    struct stat st {};
    ASSERT_EQ(::stat((root / "in/photos/sub/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bits from a peer
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(uint64_t(st.st_mtim.tv_sec) * 1'000'000'000u + uint64_t(st.st_mtim.tv_nsec), kMtime);
    ASSERT_EQ(::stat((root / "in/photos/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((root / "in/photos").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_mtim.tv_sec) * 1'000'000'000u + uint64_t(st.st_mtim.tv_nsec),
              kMtime + 1);
    for (const auto& e : fs::recursive_directory_iterator(root / "in"))
        EXPECT_EQ(e.path().string().find(".kvpart"), std::string::npos) << e.path();
}

TEST_F(SetStoreTest, AFileThatFailsItsDigestIsNotKeptAndIsNamed) {
    const Set set =
        Hold({File("a", "good"), File("b", "bad!")}, {"good", "bad!"}, {"good", "what was sent"});
    std::string why;
    ASSERT_EQ(Place(set, &why), kv::CSetPlacer::Status::Failed);
    EXPECT_EQ(why,
              "The file received differs from the file sent (digest mismatch): \"b\"; it was not "
              "kept.");
    EXPECT_EQ(Read(root / "in/a"), "good");
    EXPECT_FALSE(fs::exists(root / "in/b"));
    EXPECT_FALSE(fs::exists(root / "in/.b.kvpart"));
}

// A link planted where a folder of the set goes, after any check, is never gone through.
TEST_F(SetStoreTest, AFolderThatIsALinkHereIsNeverFollowed) {
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "in/photos");
    const Set set = Hold({Folder("photos"), File("photos/a", "x")}, {"x"});
    EXPECT_EQ(kv::FirstBlockedEntry((root / "in").string(), set.manifest),
              "The files offered cannot be saved: the entry \"photos\" lies in \"photos\", a "
              "symbolic link here.");
    std::string why;
    EXPECT_EQ(Place(set, &why), kv::CSetPlacer::Status::Failed);
    EXPECT_NE(why.find("\"photos\" could not be made"), std::string::npos) << why;
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(SetStoreTest, BlockedEntriesAreFoundBeforeAnythingIsWritten) {
    fs::create_directories(root / "in/ok/deep");
    std::ofstream(root / "in/plain") << "file";
    fs::create_directory_symlink(root, root / "in/ok/deep/up");
    struct Case {
        ManifestEntry entry;
        const char* why;  // nullptr: nothing blocks it
    };
    const Case cases[] = {
        {File("ok/deep/new", "x"), nullptr},
        {File("new/deeper/file", "x"), nullptr},
        {File("plain", "x"), nullptr},  // replaced, as a file of the set
        {File("plain/x", "x"), "lies in \"plain\", which is no folder here"},
        {File("ok/deep/up/x", "x"), "lies in \"ok/deep/up\", a symbolic link here"},
        {Folder("ok/deep/up"), "lies in \"ok/deep/up\", a symbolic link here"},
        {Folder("plain"), "lies in \"plain\", which is no folder here"},
    };
    for (const Case& c : cases) {
        const auto why = kv::FirstBlockedEntry((root / "in").string(), kv::MakeManifest({c.entry}));
        if (!c.why) {
            EXPECT_FALSE(why) << c.entry.path << ": " << *why;
            continue;
        }
        ASSERT_TRUE(why) << c.entry.path;
        EXPECT_EQ(*why, "The files offered cannot be saved: the entry \"" + c.entry.path + "\" " +
                            c.why + ".");
    }
    EXPECT_FALSE(fs::exists(root / "in/new"));
}

// A file already here as the set has it (placed before an interruption) is left as it is; one
// that differs is replaced.
TEST_F(SetStoreTest, AFileAlreadyInPlaceStaysAndADifferentOneIsReplaced) {
    const Set set = Hold({File("same", "same"), File("other", "new!")}, {"same", "new!"});
    ASSERT_EQ(Place(set), kv::CSetPlacer::Status::Done);
    struct stat before {};
    ASSERT_EQ(::stat((root / "in/same").c_str(), &before), 0);
    std::ofstream(root / "in/other", std::ios::trunc) << "old!";
    const Set again = Hold({File("same", "same"), File("other", "new!")}, {"same", "new!"});
    ASSERT_EQ(Place(again), kv::CSetPlacer::Status::Done);
    struct stat after {};
    ASSERT_EQ(::stat((root / "in/same").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Read(root / "in/other"), "new!");
}

}  // namespace
