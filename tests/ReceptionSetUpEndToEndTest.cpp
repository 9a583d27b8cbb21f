// A receiving `kestrovan /console` process against what a hostile peer or a hostile local user
// can arrange: offers of files its save folder cannot hold, forged by a raw UDP peer the way a
// copy of our kind makes them (as root, on a small ext4 file system of the test's own), a
// reception whose files cannot be made, and links planted under the names of a reception's files.
#include <poll.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "platform/Net.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/Messages.h"
#include "tests/EndToEndFixture.h"
#include "transfer/Modes.h"

namespace kvtest {
namespace {

namespace fl = kv::fastlane;

// A raw UDP socket that offers data.bin as a copy of our kind would, of any size it is told,
// and answers what comes back just enough for the receiver to finish its session.
class ForgingPeer {
  public:
    explicit ForgingPeer(int receiverPort)
        : m_fd(kv::OpenUdpOn("127.0.0.1", 0)), m_port(static_cast<uint16_t>(receiverPort)) {}

    // Offers the file (as a base peer does, unless ourKind), acknowledges every sequenced
    // message and ends the session once the receiver has closed it. The receiver's wAccepted,
    // or nothing when no reply came.
    std::optional<uint16_t> Offer(uint64_t size, bool ourKind = true) {
        ++m_session;
        std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
        const auto size32 = static_cast<uint32_t>(size > UINT32_MAX ? kv::SIZE32_TOO_BIG : size);
        kv::BuildSendRequest(request, size32, TRANSPORT_UDP, 9, "data.bin");
        if (ourKind) {
            EXPECT_TRUE(kv::WriteOfferWithFile(request, 0x5EED + m_session,
                                               fl::FEATURE_FAST_CHANNEL | fl::FEATURE_FEEDBACK |
                                                   fl::FEATURE_SIZE64 | fl::FEATURE_DIGEST,
                                               {size, 1234}));
        }
        kv::StampSeqSession(request, 0, m_session);
        std::optional<uint16_t> accepted;
        bool offerTaken = false;
        bool closed = false;
        const auto deadline = Clock::now() + kEventLimit;
        auto resendAt = Clock::now();
        while (!closed && Clock::now() < deadline) {
            // Unanswered while the receiver still ends its last session: offered again.
            if (!offerTaken && Clock::now() >= resendAt) {
                Send(request);
                resendAt = Clock::now() + 200ms;
            }
            for (const auto& msg : Receive()) {
                const auto header = kv::ReadHeader(msg);
                if (!header) continue;
                if (header->bType == MSG_ACK && kv::ReadAckedSeq(msg) == 0) offerTaken = true;
                if (header->nSeq != kv::SEQ_UNSEQUENCED) {
                    uint8_t ack[kv::ACK_SIZE];
                    kv::BuildAck(ack, m_session, header->nSeq);
                    Send(ack);
                }
                if (header->bType == MSG_SEND_REPLY) {
                    accepted = kv::ReadSendReplyAccepted(msg);
                    offerTaken = true;
                }
                closed = closed || header->bType == MSG_CLOSE;
            }
        }
        uint8_t close[kv::HEADER_SIZE];
        kv::BuildHeaderOnly(close, MSG_CLOSE);
        kv::StampSeqSession(close, kv::SEQ_UNSEQUENCED, m_session);
        for (int i = 0; i < 3; ++i) Send(close);
        return accepted;
    }

  private:
    void Send(std::span<const uint8_t> msg) {
        kv::SendTo(m_fd.Get(), msg.data(), msg.size(), "127.0.0.1", m_port);
    }
    std::vector<std::vector<uint8_t>> Receive() {
        std::vector<std::vector<uint8_t>> got;
        pollfd p{m_fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) return got;
        std::vector<uint8_t> buf(70000);
        std::string host;
        uint16_t port = 0;
        for (long n; (n = kv::RecvFrom(m_fd.Get(), buf.data(), buf.size(), host, port)) > 0;)
            got.emplace_back(buf.begin(), buf.begin() + n);
        return got;
    }

    kv::Fd m_fd;
    uint16_t m_port;
    uint32_t m_session = 0x7A000000;
};

// The names in a folder, what mkfs puts there aside.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != "lost+found") names.insert(e.path().filename().string());
    return names;
}

// A 200 MB ext4 file system mounted from an image file, the receiver's save folder.
class SmallDisk : public EndToEnd {
  protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
        const fs::path image = m_root / "disk.img";
        std::ofstream(image).close();
        fs::resize_file(image, 200 << 20);
        fs::create_directories(Disk());
        if (RunCommand({"mkfs.ext4", "-q", "-F", image.string()}, SetupLog()) != 0)
            GTEST_SKIP() << "mkfs.ext4 unusable here: " << ReadText(SetupLog());
        if (RunCommand({"mount", "-o", "loop", image.string(), Disk().string()}, SetupLog()) != 0)
            GTEST_SKIP() << "cannot mount a loop device here: " << ReadText(SetupLog());
        m_mounted = true;
    }
    void TearDown() override {
        m_procs.clear();
        if (m_mounted) {
            EXPECT_EQ(RunCommand({"umount", Disk().string()}, SetupLog()), 0)
                << ReadText(SetupLog());
        }
        EndToEnd::TearDown();
    }

    fs::path Disk() const { return m_root / "disk"; }
    fs::path SetupLog() const { return m_root / "setup.log"; }
    uint64_t FreeOnDisk() const {
        struct statvfs vfs {};
        EXPECT_EQ(::statvfs(Disk().c_str(), &vfs), 0);
        return uint64_t(vfs.f_bavail) * vfs.f_frsize;
    }

    bool m_mounted = false;
};

// Each offer is refused with the space it needs and the space there is (at once to a copy of
// our kind); the program stays up, keeps nothing of the offer, and receives the next file that
// fits.
TEST_F(SmallDisk, OffersBeyondItsSpaceAreRefusedAndTheProgramGoesOn) {
    Process& receiver =
        StartReceiver("receiver", {"/acceptall", "/savedir:" + Disk().string()}, false);
    ASSERT_NE(m_receiverPort, 0);
    const uint64_t justAbove = FreeOnDisk() + 1;
    ForgingPeer peer(m_receiverPort);
    const std::pair<uint64_t, bool> offers[] = {
        // (size, from a copy of our kind)
        {uint64_t{1} << 40, true}, {uint64_t{1} << 63, true}, {UINT64_MAX, true},
        {justAbove, true},         {justAbove, false},
    };
    for (const auto& [size, ourKind] : offers) {
        SCOPED_TRACE(std::to_string(size) + (ourKind ? "" : " from a base peer"));
        EXPECT_EQ(peer.Offer(size, ourKind), std::optional<uint16_t>(0));
        const std::regex refusal("Cannot receive data\\.bin: it needs " + std::to_string(size) +
                                 " bytes, and " + Disk().string() + " has \\d+ bytes free\\.");
        EXPECT_TRUE(
            WaitUntil([&] { return std::regex_search(receiver.Log(), refusal); }, kEventLimit))
            << receiver.Log();
        EXPECT_TRUE(receiver.Running());
        EXPECT_EQ(Names(Disk()), std::set<std::string>{});
        EXPECT_FALSE(fs::exists(ScratchOf("data.bin")));
    }
    const fs::path file = MakeFile("fits.bin", 300000);
    Process& sender = StartSender("sender", file);
    EXPECT_EQ(sender.Wait(kSessionLimit), 0) << sender.Log();
    ExpectSameFile(file, Disk() / "fits.bin");
    EXPECT_TRUE(receiver.Running());
}

// A reception cut short holds its whole file's space in the partial file: resuming it needs no
// more than what is free besides, so it is taken up and finished.
TEST_F(SmallDisk, AResumeCountsTheSpaceItsPartialFileHolds) {
    const std::string name = "resumed.bin";
    const fs::path file = MakeFile(name, 120 << 20);
    const std::vector<std::string> receiving = {"/acceptall", "/savedir:" + Disk().string()};
    Process& first = StartReceiver("receiver", receiving);
    ASSERT_NE(m_receiverPort, 0);
    Process& slow = StartSender("sender", file, {"/rate:20000"});
    ASSERT_TRUE(ScratchGrowsPast(name, 1 << 20));
    first.Signal(SIGKILL);
    slow.Signal(SIGKILL);
    ASSERT_LT(FreeOnDisk(), fs::file_size(file)) << "the disk leaves room for a second copy";

    Process& receiver = StartReceiver("receiver2", receiving);
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender2", file);
    EXPECT_EQ(sender.Wait(kSessionLimit), 0) << sender.Log();
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0) << receiver.Log();
    ExpectSameFile(file, Disk() / name);
}

// A save folder on a file system mounted read-only: the reception cannot make its partial file
// there, says where and why, keeps nothing, and ends the program with 1 under /exit.
TEST_F(SmallDisk, AReadOnlySaveFolderEndsTheTransferSayingWhereAndWhy) {
    // Made read-only after start-up, which refuses a save folder that is read-only already.
    Process& receiver = StartReceiver("receiver", {"/acceptall", "/savedir:" + Disk().string()});
    ASSERT_NE(m_receiverPort, 0);
    ASSERT_EQ(RunCommand({"mount", "-o", "remount,ro", Disk().string()}, SetupLog()), 0)
        << ReadText(SetupLog());
    EXPECT_EQ(ForgingPeer(m_receiverPort).Offer(5000), std::optional<uint16_t>(1));
    EXPECT_EQ(receiver.Wait(kSessionLimit), 1);
    const std::string text = "Could not set up the reception in " +
                             (Disk() / ".data.bin.kvpart").string() + ": " + std::strerror(EROFS) +
                             ".";
    EXPECT_NE(receiver.Log().find(text), std::string::npos) << receiver.Log();
    EXPECT_FALSE(fs::exists(ScratchOf("data.bin")));
}

// With /exit, an offer refused for its size and a reception whose files cannot be made both end
// the program with 1, the text saying why.
TEST_F(EndToEnd, AReceptionThatCannotBeHadEndsWithExitCodeOne) {
    struct Case {
        const char* what;
        uint64_t size;
        bool directoryInTheWay;
        std::string text;
    };
    const Case cases[] = {
        {"a size no file can have", uint64_t{1} << 63, false,
         "Cannot receive data.bin: it needs 9223372036854775808 bytes, and "},
        {"a directory under the partial file's name", 5000, true,
         "Could not set up the reception in " + (ReceiverDir() / ".data.bin.kvpart").string() +
             ": " + std::strerror(EISDIR) + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.directoryInTheWay) fs::create_directory(ReceiverDir() / ".data.bin.kvpart");
        Process& receiver = StartReceiver("receiver", {"/acceptall"});
        ASSERT_NE(m_receiverPort, 0);
        EXPECT_EQ(ForgingPeer(m_receiverPort).Offer(c.size),
                  std::optional<uint16_t>(c.directoryInTheWay ? 1 : 0));
        EXPECT_EQ(receiver.Wait(kSessionLimit), 1);
        EXPECT_NE(receiver.Log().find(c.text), std::string::npos) << receiver.Log();
        EXPECT_FALSE(fs::exists(ScratchOf("data.bin")));
        EXPECT_FALSE(fs::exists(ReceiverDir() / "data.bin"));
    }
}

// Links planted under the names of the reception's files, to files elsewhere: the file arrives
// whole and the files elsewhere keep every byte.
TEST_F(EndToEnd, PlantedLinksAreNeverWrittenThrough) {
    struct Plant {
        fs::path name;
        bool hard;  // a hard link, else a symbolic one
    };
    struct Case {
        const char* what;
        bool classic;
        std::vector<Plant> plants;
    };
    const Case cases[] = {
        {"fast lane",
         false,
         {{ReceiverDir() / ".payload.bin.kvpart", true}, {ScratchOf("payload.bin"), false}}},
        {"/classic", true, {{ScratchOf("payload.bin"), true}}},
    };
    const fs::path outside = m_root / "outside";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(outside);
        fs::remove_all(ReceiverDir());
        fs::create_directories(outside);
        fs::create_directories(ReceiverDir() / "scratch");
        const auto bytesOf = [](size_t i) { return std::string(5000000, char('a' + i)); };
        for (size_t i = 0; i < c.plants.size(); ++i) {
            const fs::path target = outside / std::to_string(i);
            std::ofstream(target, std::ios::binary) << bytesOf(i);
            if (c.plants[i].hard)
                fs::create_hard_link(target, c.plants[i].name);
            else
                fs::create_symlink(target, c.plants[i].name);
        }
        std::vector<std::string> classic;
        if (c.classic) classic.push_back("/classic");
        TransferAndCompare(300000, classic, classic);
        for (size_t i = 0; i < c.plants.size(); ++i)
            EXPECT_TRUE(ReadText(outside / std::to_string(i)) == bytesOf(i)) << i;
        m_procs.clear();
    }
}

}  // namespace
}  // namespace kvtest
