// A folder between two real processes in the fast lane: a tree with nested and empty folders,
// a link and a FIFO in it, arriving whole in one session; and the same set killed at several
// points and resumed to an identical tree.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "tests/EndToEndFixture.h"

namespace kvtest {
namespace {

class FolderEndToEnd : public EndToEnd {
  protected:
    // A tree of some nested folders, an empty one, files of several sizes (one empty), a link
    // and a FIFO.
    fs::path MakeTree(size_t files, size_t fileSize) {
        const fs::path top = SenderDir() / "photos";
        fs::create_directories(top / "empty");
        for (size_t i = 0; i < files; ++i) {
            const fs::path path = top / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i));
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << std::string(fileSize + i, char('a' + i % 26));
        }
        std::ofstream(top / "d0/zero");
        ::chmod((top / "d1").c_str(), 0750);
        ::chmod((top / "d0/f0").c_str(), 0600);
        fs::create_symlink("d0/f0", top / "link");
        EXPECT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
        return top;
    }

    // The receiver, its stdout in a file of its own.
    Process& StartFolderReceiver(const std::string& logName) {
        const int port = FreeUdpPort();
        m_procs.push_back(std::make_unique<Process>(
            std::vector<std::string>{KESTROVAN_BIN, "/console", "/port:" + std::to_string(port),
                                     "/acceptall", "/exit"},
            ReceiverDir(), m_root / (logName + ".out"), m_root / (logName + ".log")));
        EXPECT_TRUE(WaitUntil(
            [&] {
                return ReadText(m_root / (logName + ".log")).find("Ready..") != std::string::npos;
            },
            kEventLimit));
        m_receiverPort = port;
        return *m_procs.back();
    }

    // Every folder and regular file of the sent tree is in the received one, with its bytes,
    // permission bits and modification time; nothing else is.
    void ExpectSameTree(const fs::path& sent, const fs::path& received) {
        size_t seen = 0;
        for (const auto& e : fs::recursive_directory_iterator(sent)) {
            const fs::path other = received / e.path().lexically_relative(sent);
            struct stat a {
            }, b{};
            ASSERT_EQ(::lstat(e.path().c_str(), &a), 0);
            if (!S_ISDIR(a.st_mode) && !S_ISREG(a.st_mode)) {
                EXPECT_NE(::lstat(other.c_str(), &b), 0) << other;
                continue;
            }
            ++seen;
            ASSERT_EQ(::lstat(other.c_str(), &b), 0) << other;
            EXPECT_EQ(a.st_mode, b.st_mode) << other;
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << other;
            EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << other;
            if (S_ISREG(a.st_mode)) {
                EXPECT_TRUE(ReadText(e.path()) == ReadText(other)) << other;
            }
        }
        size_t there = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(received)) ++there;
        EXPECT_EQ(there, seen);
    }
};

TEST_F(FolderEndToEnd, ATreeArrivesWholeInOneSession) {
    const fs::path tree = MakeTree(9, 3000);
    Process& receiver = StartFolderReceiver("receiver");
    Process& sender = StartSender("sender", tree);
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    const std::string received = ReadText(m_root / "receiver.log");
    EXPECT_NE(received.find("Incoming folder photos (10 files, 26.4 KiB) from 127.0.0.1. Accept?"),
              std::string::npos)
        << received;
    EXPECT_NE(received.find("Files received: 10 files in " + ReceiverDir().string() + "."),
              std::string::npos)
        << received;
    EXPECT_NE(sender.Log().find("10 files sent; 2 links and special files left out: " +
                                (tree / "fifo").string() + ", " + (tree / "link").string() + "."),
              std::string::npos)
        << sender.Log();
    EXPECT_NE(sender.Log().find(", 10 files, 2 left out, in "), std::string::npos);
    ExpectSameTree(tree, ReceiverDir() / "photos");
    // Each file's path on stdout once, as it is named (the order the files came whole in).
    std::vector<std::string> lines, printed;
    for (const char* name : {"d0/f0", "d0/f4", "d0/f8", "d0/zero", "d1/f1", "d1/f5", "d2/f2",
                             "d2/f6", "d3/f3", "d3/f7"})
        lines.push_back((ReceiverDir() / "photos" / name).string());
    std::istringstream out(ReadText(m_root / "receiver.out"));
    for (std::string line; std::getline(out, line);) printed.push_back(line);
    std::ranges::sort(printed);
    EXPECT_EQ(printed, lines);
    EXPECT_FALSE(fs::exists(ReceiverDir() / ".photos.kvset.kvpart"));
    EXPECT_FALSE(fs::exists(ScratchOf("photos.kvset")));
}

// A peer that speaks only the base protocol never sees the offer of a folder, whose name it does
// not take; it answers nothing, and the sender refuses the folder once it has waited.
TEST_F(FolderEndToEnd, AFolderToABasePeerIsRefusedAndTheBasePeerIsNeverAsked) {
    const fs::path tree = MakeTree(3, 100);
    Process& receiver = StartReceiver("receiver", {"/acceptall", "/classic"}, false);
    Process& sender = StartSender("sender", tree);
    EXPECT_EQ(sender.Wait(kSessionLimit), 1);
    EXPECT_NE(sender.Log().find("Cannot send the folder " + tree.string() +
                                ": a folder needs another Kestrovan in the fast lane."),
              std::string::npos)
        << sender.Log();
    receiver.Signal(SIGTERM);
    receiver.Wait(kEventLimit);
    EXPECT_EQ(receiver.Log().find("Incoming"), std::string::npos) << receiver.Log();
    EXPECT_FALSE(fs::exists(ReceiverDir() / "photos"));
}

// A second sending of the same folder: what is here as sent (size, time and digest) is not
// sent again, a file whose bytes changed under the same size and time is, and so is one that
// went.
TEST_F(FolderEndToEnd, WhatIsAlreadyHereAsSentIsNotSentAgain) {
    const fs::path tree = MakeTree(9, 30000);
    for (const char* run : {"1", "2"}) {
        Process& receiver = StartFolderReceiver(std::string("receiver") + run);
        Process& sender = StartSender(std::string("sender") + run, tree);
        EXPECT_EQ(sender.Wait(kSessionLimit), 0);
        EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
        if (run[0] == '2') break;
        const fs::path here = ReceiverDir() / "photos";
        struct stat st {};
        ASSERT_EQ(::stat((here / "d1/f1").c_str(), &st), 0);
        std::fstream changed(here / "d1/f1", std::ios::in | std::ios::out | std::ios::binary);
        changed.seekp(100);
        changed << "changed";
        changed.close();
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (here / "d1/f1").c_str(), times, 0), 0);
        fs::remove(here / "d2/f6");
    }
    const std::string log = ReadText(m_root / "receiver2.log");
    // Two files, of 30001 and 30006 bytes, went again, of 270036 in all.
    EXPECT_NE(log.find("Resuming: 205.1 KiB of 263.7 KiB already here"), std::string::npos) << log;
    EXPECT_NE(log.find("Received 263.7 KiB (58.6 KiB this time, 205.1 KiB resumed), 10 files, in "),
              std::string::npos)
        << log;
    ExpectSameTree(tree, ReceiverDir() / "photos");
}

// Killed while the data comes, early and late, and once the files are being placed; the next
// run takes up what was held and ends with the same tree.
enum class KillPoint { Early, Late, Placing };

std::string KillPointName(const testing::TestParamInfo<KillPoint>& info) {
    switch (info.param) {
        case KillPoint::Early:
            return "Early";
        case KillPoint::Late:
            return "Late";
        default:
            return "Placing";
    }
}

class KilledSet : public FolderEndToEnd, public testing::WithParamInterface<KillPoint> {};

TEST_P(KilledSet, ResumesToAnIdenticalTree) {
    constexpr size_t kFiles = 60, kFileSize = 20000;
    const fs::path tree = MakeTree(kFiles, kFileSize);
    const uint64_t total = kFiles * kFileSize + kFiles * (kFiles - 1) / 2;
    {
        Process& receiver = StartFolderReceiver("receiver");
        Process& sender = StartSender("sender", tree, {"/rate:400"});
        switch (GetParam()) {
            case KillPoint::Early:
                ASSERT_TRUE(ScratchGrowsPast("photos.kvset", total / 4));
                break;
            case KillPoint::Late:
                ASSERT_TRUE(ScratchGrowsPast("photos.kvset", total * 3 / 4));
                break;
            case KillPoint::Placing:
                ASSERT_TRUE(WaitUntil([&] { return fs::exists(ReceiverDir() / "photos/d0/f0"); },
                                      kSessionLimit));
                break;
        }
        receiver.Signal(SIGKILL);
        sender.Signal(SIGKILL);
        receiver.Wait(kEventLimit);
        sender.Wait(kEventLimit);
    }
    Process& receiver = StartFolderReceiver("receiver2");
    Process& sender = StartSender("sender2", tree);
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    if (GetParam() != KillPoint::Placing) {
        EXPECT_NE(ReadText(m_root / "receiver2.log").find("\nResuming: "), std::string::npos);
    }
    ExpectSameTree(tree, ReceiverDir() / "photos");
    EXPECT_FALSE(fs::exists(ScratchOf("photos.kvset")));
}

INSTANTIATE_TEST_SUITE_P(Loopback, KilledSet,
                         testing::Values(KillPoint::Early, KillPoint::Late, KillPoint::Placing),
                         KillPointName);

}  // namespace
}  // namespace kvtest
