// The receiving side of a set: the byte space cut into the files of the manifest inside the
// chosen folder, each checked before it takes its name, nothing written through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch/ReceiveStore.h"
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

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

std::string Read(const fs::path& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
}

// The descriptors this process holds open.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class SetStoreTest : public testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root / "in"); }

    // The set of these files, with the digests of what is given in place of a file's own
    // bytes where the test wants a mismatch; the byte space is the files laid end to end. The
    // digests are told at once unless the test tells them itself.
    struct Set {
        std::shared_ptr<kv::StatedSet> stated;
        std::string space;
        std::vector<uint8_t> digests;  // as the sender tells them
        std::span<const uint8_t> Digests(size_t first, size_t count) const {
            return std::span(digests).subspan(first * kv::DIGEST_SIZE, count * kv::DIGEST_SIZE);
        }
    };
    static Set Hold(std::vector<ManifestEntry> entries, const std::vector<std::string>& contents,
                    const std::vector<std::string>& stated = {}, bool told = true) {
        Set set{std::make_shared<kv::StatedSet>(kv::MakeManifest(std::move(entries))), "", {}};
        set.digests.resize(contents.size() * kv::DIGEST_SIZE);
        for (size_t i = 0; i < contents.size(); ++i) {
            set.space += contents[i];
            kv::WriteDigest(std::span<uint8_t, kv::DIGEST_SIZE>(
                                set.digests.data() + i * kv::DIGEST_SIZE, kv::DIGEST_SIZE),
                            DigestOf(stated.empty() ? contents[i] : stated[i]));
        }
        if (told) {
            EXPECT_TRUE(set.stated->digests.Add(set.digests));
        }
        return set;
    }

    kv::StoreOutcome Open(const Set& set, kv::CRangeList& missing) {
        return kv::OpenSetReceiveStore((root / "set.kv").string(), (root / "in").string(),
                                       {"set.kvset", set.space.size(), 7}, set.stated, missing);
    }
    // Writes the chunks of the byte space that missing holds, of chunk bytes each, in the order
    // given (every chunk when order is empty), as a reception does.
    static bool Deliver(kv::CReceiveStore& store, kv::CRangeList& missing, const Set& set,
                        size_t chunk, std::vector<size_t> order = {}) {
        if (order.empty())
            for (size_t i = 0; i * chunk < set.space.size(); ++i) order.push_back(i);
        for (const size_t i : order) {
            const uint64_t start = i * chunk;
            const uint64_t end = std::min<uint64_t>(start + chunk, set.space.size());
            if (!missing.Overlaps(start, end)) continue;
            const auto* bytes = reinterpret_cast<const uint8_t*>(set.space.data()) + start;
            if (!store.Write(start, {bytes, size_t(end - start)})) return false;
            missing.RemoveRange(start, end);
            if (!store.Held(start, end, missing)) return false;
        }
        return true;
    }
    static kv::CSetFiles::Status Await(kv::CReceiveStore& store) {
        while (store.SetFiles()->Poll() == kv::CSetFiles::Status::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return store.SetFiles()->Poll();
    }
    // Receives the whole set afresh; why gets the store's word when the set fails.
    kv::CSetFiles::Status Receive(const Set& set, std::string* why = nullptr, size_t chunk = 3) {
        kv::CRangeList missing;
        kv::StoreOutcome outcome = Open(set, missing);
        if (outcome.result == kv::StoreOpen::Failed) {
            if (why) *why = outcome.strFailedPath + ": " + std::strerror(outcome.nErrno);
            return kv::CSetFiles::Status::Failed;
        }
        if (!Deliver(*outcome.store, missing, set, chunk)) {
            if (why) *why = std::string("not written: ") + std::strerror(errno);
            outcome.store->Discard();
            return kv::CSetFiles::Status::Failed;
        }
        EXPECT_TRUE(outcome.store->Seal());
        const auto status = Await(*outcome.store);
        if (why) *why = outcome.store->SetFiles()->Why();
        if (status == kv::CSetFiles::Status::Done)
            EXPECT_TRUE(outcome.store->Place());
        else
            outcome.store->Discard();
        return status;
    }

    TempFolder temp{"kv-setstore"};
    const fs::path& root = temp.Path();
};

TEST_F(SetStoreTest, PlacesEveryFileAndFolderWithItsModeAndTime) {
    const Set set = Hold(
        {Folder("photos"), File("photos/a", "alpha"), Folder("photos/empty", 0700),
         Folder("photos/sub"), File("photos/sub/b", "", 06755), File("photos/sub/c", "gamma\n")},
        {"alpha", "", "gamma\n"});
    ASSERT_EQ(Receive(set), kv::CSetFiles::Status::Done);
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
    ASSERT_EQ(Receive(set, &why), kv::CSetFiles::Status::Failed);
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
    EXPECT_EQ(kv::FirstBlockedEntry((root / "in").string(), set.stated->manifest),
              "The files offered cannot be saved: the entry \"photos\" lies in \"photos\", a "
              "symbolic link here.");
    std::string why;
    EXPECT_EQ(Receive(set, &why), kv::CSetFiles::Status::Failed);
    EXPECT_TRUE(why == std::string("not written: ") + std::strerror(ENOTDIR) ||
                why == std::string("not written: ") + std::strerror(ELOOP))
        << why;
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

// A file already here as the set has it is found so and left as it is; one that differs is
// replaced.
TEST_F(SetStoreTest, AFileAlreadyInPlaceStaysAndADifferentOneIsReplaced) {
    const Set set = Hold({File("same", "same"), File("other", "new!")}, {"same", "new!"});
    ASSERT_EQ(Receive(set), kv::CSetFiles::Status::Done);
    struct stat before {};
    ASSERT_EQ(::stat((root / "in/same").c_str(), &before), 0);
    std::ofstream(root / "in/other", std::ios::trunc) << "old!";
    std::vector<std::pair<uint64_t, uint64_t>> inPlace;
    {
        kv::CSetMatcher matcher((root / "in").string(), set.stated);
        while (!matcher.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        matcher.TakeInPlace(inPlace);
    }
    // "other" has the right size but not the right time.
    EXPECT_EQ(inPlace, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}}));
    // A file like the one sent waits for the sender's digest, and is not taken without it.
    const Set untold =
        Hold({File("same", "same"), File("other", "new!")}, {"same", "new!"}, {}, false);
    for (const bool told : {false, true}) {
        kv::CSetMatcher matcher((root / "in").string(), untold.stated);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(matcher.Done());
        if (!told) continue;  // the matcher goes while it waits
        ASSERT_TRUE(untold.stated->digests.Add(untold.digests));
        ASSERT_TRUE(WaitFor([&] { return matcher.Done(); }));
        std::vector<std::pair<uint64_t, uint64_t>> found;
        matcher.TakeInPlace(found);
        EXPECT_EQ(found, inPlace);
    }
    kv::CRangeList missing;
    kv::StoreOutcome outcome = Open(set, missing);
    ASSERT_NE(outcome.store, nullptr);
    outcome.store->SetFiles()->InPlace(inPlace);
    for (const auto& [start, end] : inPlace) missing.RemoveRange(start, end);
    ASSERT_TRUE(Deliver(*outcome.store, missing, set, 2));
    ASSERT_TRUE(outcome.store->Seal());
    ASSERT_EQ(Await(*outcome.store), kv::CSetFiles::Status::Done);
    struct stat after {};
    ASSERT_EQ(::stat((root / "in/same").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Read(root / "in/other"), "new!");
}

// The sender's digests come while the data does: a whole file waits for its own and is named
// once it comes; a store that stops meanwhile keeps the file for a resume.
TEST_F(SetStoreTest, WholeFilesWaitForTheirDigests) {
    const Set set = Hold({File("c", ""), File("a", "first"), File("b", "second")},
                         {"", "first", "second"}, {}, false);
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped while waiting" : "digests told");
        kv::CRangeList missing;
        kv::StoreOutcome outcome = Open(set, missing);
        ASSERT_NE(outcome.store, nullptr);
        ASSERT_TRUE(Deliver(*outcome.store, missing, set, 4));
        ASSERT_TRUE(outcome.store->Seal());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(outcome.store->SetFiles()->Poll(), kv::CSetFiles::Status::Running);
        EXPECT_FALSE(fs::exists(root / "in/a"));
        if (stop) {
            outcome.store.reset();
            EXPECT_EQ(Read(root / "in/.a.kvpart"), "first");
            EXPECT_EQ(Read(root / "in/.b.kvpart"), "second");
            continue;
        }
        ASSERT_TRUE(set.stated->digests.Add(set.Digests(0, 2)));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(root / "in/a"); }))
            << outcome.store->SetFiles()->Why();
        EXPECT_TRUE(fs::exists(root / "in/c"));
        EXPECT_FALSE(fs::exists(root / "in/b"));
        ASSERT_TRUE(set.stated->digests.Add(set.Digests(2, 1)));
        ASSERT_EQ(Await(*outcome.store), kv::CSetFiles::Status::Done);
        ASSERT_TRUE(outcome.store->Place());
    }
    EXPECT_EQ(Read(root / "in/b"), "second");
}

TEST(SetDigests, AreToldInOrderAndNeverPastTheLastFile) {
    kv::CSetDigests digests(3);
    const std::vector<uint8_t> one(kv::DIGEST_SIZE, 1), three(3 * kv::DIGEST_SIZE, 3);
    EXPECT_TRUE(digests.Add(one));
    EXPECT_FALSE(digests.Add(three));
    EXPECT_EQ(digests.Known(), 1u);
    const std::atomic<bool> stop{false};
    EXPECT_EQ(digests.Wait(0, stop), (kv::Digest{0x0101010101010101u, 0x0101010101010101u}));
    EXPECT_TRUE(digests.Add(std::span(three).first(2 * kv::DIGEST_SIZE)));
    EXPECT_EQ(digests.Known(), 3u);
    EXPECT_EQ(digests.Wait(2, stop), (kv::Digest{0x0303030303030303u, 0x0303030303030303u}));
    EXPECT_FALSE(digests.Add(one));
}

// Chunks that come in any order, cut across files, are each written once into their own file;
// a link planted under a temporary name is replaced, never written through.
TEST_F(SetStoreTest, ChunksInAnyOrderLandInTheirFiles) {
    std::ofstream(root / "outside") << "keep";
    fs::create_directories(root / "in/t");
    fs::create_symlink(root / "outside", root / "in/t/.b.kvpart");
    const Set set = Hold({Folder("t"), File("t/a", "first file"), File("t/b", "second"),
                          File("t/c", "x"), File("t/d", "the last one")},
                         {"first file", "second", "x", "the last one"});
    kv::CRangeList missing;
    kv::StoreOutcome outcome = Open(set, missing);
    ASSERT_EQ(outcome.result, kv::StoreOpen::Fresh);
    std::vector<size_t> order;
    for (size_t i = set.space.size() / 4 + 1; i-- > 0;) order.push_back(i);
    ASSERT_TRUE(Deliver(*outcome.store, missing, set, 4, order));
    ASSERT_TRUE(missing.IsEmpty());
    ASSERT_TRUE(outcome.store->Seal());
    ASSERT_EQ(Await(*outcome.store), kv::CSetFiles::Status::Done);
    ASSERT_TRUE(outcome.store->Place());
    EXPECT_EQ(Read(root / "in/t/a"), "first file");
    EXPECT_EQ(Read(root / "in/t/b"), "second");
    EXPECT_EQ(Read(root / "in/t/c"), "x");
    EXPECT_EQ(Read(root / "in/t/d"), "the last one");
    EXPECT_EQ(Read(root / "outside"), "keep");
    EXPECT_FALSE(fs::exists(root / "set.kv"));
    std::vector<size_t> named;
    outcome.store->SetFiles()->TakeNamed(named);
    std::ranges::sort(named);
    EXPECT_EQ(named, (std::vector<size_t>{1, 2, 3, 4}));
}

// Stopped half-way, a reception goes on from its log: what the log holds is not asked again,
// except for a file whose temporary file went; the files named before the stop are found in
// place and stay.
TEST_F(SetStoreTest, AStoppedSetResumesFromItsLog) {
    std::vector<ManifestEntry> entries{Folder("r")};
    std::vector<std::string> contents;
    for (int i = 0; i < 6; ++i) {
        contents.push_back(std::string(100 + size_t(i), char('a' + i)));
        entries.push_back(File("r/f" + std::to_string(i), contents.back()));
    }
    const Set set = Hold(entries, contents);
    constexpr uint64_t kF2 = 100 + 101;
    {
        kv::CRangeList missing;
        kv::StoreOutcome outcome = Open(set, missing);
        ASSERT_NE(outcome.store, nullptr);
        std::vector<size_t> firstHalf;
        for (size_t i = 0; i < 25; ++i) firstHalf.push_back(i);  // f0, f1 and half of f2
        ASSERT_TRUE(Deliver(*outcome.store, missing, set, 10, firstHalf));
        ASSERT_TRUE(outcome.store->Commit());
        // Whole files are named while the rest would still come.
        ASSERT_TRUE(WaitFor([&] { return fs::exists(root / "in/r/f1"); }));
        EXPECT_TRUE(fs::exists(root / "in/r/f0"));
    }
    ASSERT_TRUE(fs::exists(root / "in/r/.f2.kvpart"));
    struct stat before {};
    ASSERT_EQ(::stat((root / "in/r/f0").c_str(), &before), 0);
    for (const bool tempGone : {false, true}) {
        SCOPED_TRACE(tempGone ? "temporary file gone" : "temporary file kept");
        if (tempGone) fs::remove(root / "in/r/.f2.kvpart");
        kv::CRangeList missing;
        kv::StoreOutcome outcome = Open(set, missing);
        ASSERT_EQ(outcome.result, kv::StoreOpen::Resumed);
        std::vector<std::pair<uint64_t, uint64_t>> inPlace;
        {
            kv::CSetMatcher matcher((root / "in").string(), set.stated);
            while (!matcher.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            matcher.TakeInPlace(inPlace);
        }
        outcome.store->SetFiles()->InPlace(inPlace);
        for (const auto& [start, end] : inPlace) missing.RemoveRange(start, end);
        ASSERT_FALSE(missing.IsEmpty());
        EXPECT_EQ(missing.GetHead()->nStart, tempGone ? kF2 : 250u);
        EXPECT_FALSE(missing.Overlaps(0, kF2));
        if (!tempGone) continue;  // the store goes, and what it held stays for the next one
        ASSERT_TRUE(Deliver(*outcome.store, missing, set, 10));
        ASSERT_TRUE(outcome.store->Seal());
        ASSERT_EQ(Await(*outcome.store), kv::CSetFiles::Status::Done)
            << outcome.store->SetFiles()->Why();
        ASSERT_TRUE(outcome.store->Place());
        EXPECT_TRUE(missing.IsEmpty());
    }
    for (size_t i = 0; i < contents.size(); ++i)
        EXPECT_EQ(Read(root / "in/r" / ("f" + std::to_string(i))), contents[i]);
    struct stat after {};
    ASSERT_EQ(::stat((root / "in/r/f0").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// However many files the set has, a few are held open at a time.
TEST_F(SetStoreTest, DescriptorsStayFewForManyFiles) {
    constexpr size_t kFiles = 600;
    std::vector<ManifestEntry> entries;
    std::vector<std::string> contents;
    for (size_t i = 0; i < kFiles; ++i) {
        contents.push_back(std::string(40, char('a' + i % 26)) + std::to_string(i));
        entries.push_back(File("f" + std::to_string(i), contents.back()));
    }
    const Set set = Hold(entries, contents);
    kv::CRangeList missing;
    kv::StoreOutcome outcome = Open(set, missing);
    ASSERT_NE(outcome.store, nullptr);
    const size_t before = OpenDescriptors();
    size_t most = before;
    // Every file begun before any is whole: first the first chunk of each, then the rest.
    constexpr size_t kChunk = 16;
    std::vector<size_t> heads, rest;
    uint64_t at = 0;
    for (size_t i = 0; i * kChunk < set.space.size(); ++i) {
        const uint64_t start = i * kChunk;
        while (at <= start && heads.size() < kFiles) {
            heads.push_back(i);
            at += contents[heads.size() - 1].size();
        }
        if (heads.empty() || heads.back() != i) rest.push_back(i);
    }
    for (const auto& part : {heads, rest})
        for (const size_t i : part) {
            ASSERT_TRUE(Deliver(*outcome.store, missing, set, kChunk, {i}));
            most = std::max(most, OpenDescriptors());
        }
    ASSERT_TRUE(outcome.store->Seal());
    ASSERT_EQ(Await(*outcome.store), kv::CSetFiles::Status::Done);
    EXPECT_LT(most - before, 100u);
    for (size_t i = 0; i < kFiles; i += 97)
        EXPECT_EQ(Read(root / "in" / ("f" + std::to_string(i))), contents[i]);
}

}  // namespace
