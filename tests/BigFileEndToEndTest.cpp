// Two real copies in the fast lane on loopback with files of any size: a file past 4 GiB
// received identical and written once, receptions killed and resumed, a resume offered another
// file of the same name and size, and a partial file damaged under the receiver. The cases that
// move GiBs run only in a plain build with room for them on the disk.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/EndToEndFixture.h"

namespace {

using namespace kvtest;

constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;
constexpr uint64_t kBlock = 64 * kKiB;
// A transfer of GiBs on a slow machine, with its digests.
const auto kBigLimit = Scaled(240s);

class BigFile : public EndToEnd {
  protected:
    // Why a case that moves size bytes cannot run here, or nullopt.
    std::optional<std::string> CannotMove(uint64_t size) const {
#ifdef KV_SANITIZED
        (void)size;
        return "moves GiBs: too slow in a sanitizer build";
#else
        std::error_code ec;
        const auto space = fs::space(m_root, ec);
        if (ec) return "cannot read the free space: " + ec.message();
        if (space.available < 3 * size)
            return "needs " + std::to_string(3 * size / kMiB) + " MiB free on the disk, has " +
                   std::to_string(space.available / kMiB);
        return std::nullopt;
#endif
    }

    // A file of size bytes in the sender's directory, a block of random bytes at each offset
    // (cut at the end) and holes elsewhere.
    fs::path MakeBlockFile(const std::string& name, uint64_t size,
                           const std::vector<uint64_t>& offsets, unsigned seed) {
        fs::path path = SenderDir() / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
        std::mt19937_64 gen(seed);
        std::vector<uint64_t> block(kBlock / 8);
        for (const uint64_t at : offsets) {
            for (auto& word : block) word = gen();
            const size_t n = std::min(kBlock, size - at);
            EXPECT_EQ(::pwrite(fd, block.data(), n, off_t(at)), ssize_t(n));
        }
        ::close(fd);
        return path;
    }

    // Random bytes all through.
    fs::path MakeRandomFile(const std::string& name, uint64_t size, unsigned seed) {
        std::vector<uint64_t> offsets;
        for (uint64_t at = 0; at < size; at += kBlock) offsets.push_back(at);
        return MakeBlockFile(name, size, offsets, seed);
    }

    // Eight blocks: at the start, spread at odd offsets, one across 4 GiB when the file
    // reaches past it, and one ending the file.
    static std::vector<uint64_t> SpreadBlocks(uint64_t size) {
        std::vector<uint64_t> offsets = {0};
        for (uint64_t i = 1; i <= 5; ++i) offsets.push_back(size / 7 * i + 12345);
        offsets.push_back(size > 4 * kGiB ? 4 * kGiB - kBlock / 2 : size / 7 * 6);
        offsets.push_back(size - kBlock);
        return offsets;
    }

    // Compares in chunks, so that GiBs are not read into memory.
    static void ExpectSameBytes(const fs::path& sent, const fs::path& received) {
        ASSERT_TRUE(fs::exists(received)) << received;
        ASSERT_EQ(FileSize(received), FileSize(sent));
        std::ifstream a(sent, std::ios::binary), b(received, std::ios::binary);
        std::vector<char> x(4 * kMiB), y(4 * kMiB);
        for (uint64_t at = 0;; at += x.size()) {
            a.read(x.data(), std::streamsize(x.size()));
            b.read(y.data(), std::streamsize(y.size()));
            ASSERT_EQ(a.gcount(), b.gcount());
            if (a.gcount() == 0) return;
            ASSERT_EQ(std::memcmp(x.data(), y.data(), size_t(a.gcount())), 0)
                << received << " differs in the 4 MiB from " << at;
        }
    }

    fs::path PartialOf(const std::string& name) const {
        return ReceiverDir() / ("." + name + ".kvpart");
    }

    bool LogSays(Process& p, const std::string& text) {
        return WaitUntil([&] { return p.Log().find(text) != std::string::npos; }, kSessionLimit);
    }

    // Kills both sides once the reception has logged more than bytes; what the log then holds.
    uint64_t KillPast(Process& receiver, Process& sender, const std::string& name, uint64_t bytes) {
        EXPECT_TRUE(ScratchGrowsPast(name, bytes)) << "no data arrived";
        receiver.Signal(SIGKILL);
        sender.Signal(SIGKILL);
        receiver.Wait(kEventLimit);
        sender.Wait(kEventLimit);
        return Logged(name);
    }
};

TEST_F(BigFile, PastFourGiBArrivesIdenticalAndIsWrittenOnce) {
    const uint64_t size = 4 * kGiB + kMiB;
    if (const auto why = CannotMove(size)) GTEST_SKIP() << *why;
    fs::path file = MakeBlockFile("big.bin", size, SpreadBlocks(size), 1);
    Process& receiver = StartReceiver("receiver", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file);
    const auto written = receiver.WaitWrittenBytes(kBigLimit);
    EXPECT_EQ(receiver.Wait(kEventLimit), 0);
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_NE(receiver.Log().find("File received."), std::string::npos);
    // The partial file once, a page here and there twice where a commit fell between the two
    // chunks that share it, and the small log.
    ASSERT_TRUE(written);
    EXPECT_GE(*written, size);
    EXPECT_LE(*written, size + size / 10) << "written: " << *written;
    ExpectSameBytes(file, ReceiverDir() / "big.bin");
    EXPECT_FALSE(fs::exists(ScratchOf("big.bin")));
    EXPECT_FALSE(fs::exists(PartialOf("big.bin")));
}

// The file is sparse: the case needs no room and runs in every build.
TEST_F(BigFile, PastFourGiBIsRefusedByAClassicSenderAndToAClassicReceiver) {
    const uint64_t size = 4 * kGiB + kMiB;
    fs::path file = MakeBlockFile("big.bin", size, SpreadBlocks(size), 1);
    Process& receiver = StartReceiver("receiver", {"/acceptall", "/classic"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file);
    EXPECT_EQ(sender.Wait(kSessionLimit), 1);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 1);
    EXPECT_NE(
        sender.Log().find("Cannot send files of 4 GB or more: the remote site cannot take them."),
        std::string::npos);
    EXPECT_NE(receiver.Log().find("Connection closed by remote site! Transfer terminated."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(ReceiverDir() / "big.bin"));
    EXPECT_FALSE(fs::exists(PartialOf("big.bin")));
    // The base receiver took the offer as 4 GiB - 1 bytes and logged nothing but its header.
    EXPECT_LE(FileSize(ScratchOf("big.bin")), 15u);

    m_receiverPort = FreeUdpPort();  // nobody listens: nothing may be sent
    Process& classic = StartSender("sender2", file, {"/classic"});
    EXPECT_EQ(classic.Wait(kSessionLimit), 1);
    EXPECT_NE(classic.Log().find("Cannot send files of 4 GB or more.\n"), std::string::npos)
        << classic.Log();
}

TEST_F(BigFile, ReceptionKilledThreeTimesResumesToAnIdenticalFile) {
    const uint64_t size = 2 * kGiB + 3 * kMiB + 5;
    if (const auto why = CannotMove(size)) GTEST_SKIP() << *why;
    const std::string name = "resumed.bin";
    fs::path file = MakeBlockFile(name, size, SpreadBlocks(size), 2);
    uint64_t held = 0;
    for (const int percent : {20, 50, 80, 100}) {
        SCOPED_TRACE(percent);
        Process& receiver = StartReceiver(held ? "receiver2" : "receiver", {"/acceptall"});
        ASSERT_NE(m_receiverPort, 0);
        // Held to about 150 MB/s until the last run, so that each kill lands mid-transfer
        // however fast the disk takes the data.
        Process& sender = StartSender(
            held ? "sender2" : "sender", file,
            percent == 100 ? std::vector<std::string>{} : std::vector<std::string>{"/rate:150000"});
        if (held) {
            // The log is taken up before the first pass, and keeps all it held.
            ASSERT_TRUE(LogSays(receiver, "Pass 1..."));
            EXPECT_GE(Logged(name), held) << "the resume lost what the log held";
        }
        if (percent == 100) {
            EXPECT_EQ(sender.Wait(kBigLimit), 0);
            EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
            break;
        }
        held = KillPast(receiver, sender, name, size / 100 * percent);
        ASSERT_GT(held, size / 100 * percent);
        ASSERT_LT(held, size);
        ASSERT_FALSE(fs::exists(ReceiverDir() / name));
    }
    ExpectSameBytes(file, ReceiverDir() / name);
    EXPECT_FALSE(fs::exists(ScratchOf(name)));
    EXPECT_FALSE(fs::exists(PartialOf(name)));
}

// A reception cut short, then a different file of the same name and size offered: the log of
// the first (of either format) is no base for the second.
struct OtherFileCase {
    const char* name;
    std::vector<std::string> firstOptions;
};

void PrintTo(const OtherFileCase& c, std::ostream* os) {
    *os << c.name;
}

class OtherFileResume : public BigFile, public testing::WithParamInterface<OtherFileCase> {};

TEST_P(OtherFileResume, StartsAfreshAndEndsWithTheNewFile) {
    const uint64_t size = 8 * kMiB;
    const std::string name = "same.bin";
    fs::path file = MakeRandomFile(name, size, 3);
    std::vector<std::string> receiverOptions = {"/acceptall"};
    std::vector<std::string> senderOptions = {"/rate:2000"};
    for (const auto& o : GetParam().firstOptions) {
        receiverOptions.push_back(o);
        senderOptions.push_back(o);
    }
    Process& receiver = StartReceiver("receiver", receiverOptions);
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file, senderOptions);
    const uint64_t held = KillPast(receiver, sender, name, kMiB);
    ASSERT_LT(held, size);

    const auto mtime = fs::last_write_time(file);
    file = MakeRandomFile(name, size, 4);
    fs::last_write_time(file, mtime + 1h);
    Process& receiver2 = StartReceiver("receiver2", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender2 = StartSender("sender2", file);
    EXPECT_EQ(sender2.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver2.Wait(kSessionLimit), 0);
    EXPECT_NE(sender2.Log().find("(fast lane, sealed)"), std::string::npos);
    ExpectSameBytes(file, ReceiverDir() / name);
    EXPECT_FALSE(fs::exists(ScratchOf(name)));
    EXPECT_FALSE(fs::exists(PartialOf(name)));
}

INSTANTIATE_TEST_SUITE_P(Loopback, OtherFileResume,
                         testing::Values(OtherFileCase{"AfterFastLaneLog", {}},
                                         OtherFileCase{"AfterBaseLog", {"/classic"}}),
                         [](const testing::TestParamInfo<OtherFileCase>& info) {
                             return info.param.name;
                         });

// A byte of the partial file flipped while no copy holds the reception (it was cut short): the
// resumed reception did not receive those bytes itself, so its check reads them from the disk.
// (What arrives in file order is hashed as it is written, and only the rest is read.)
TEST_F(BigFile, ByteFlippedInThePartialFileIsCaughtByTheDigest) {
    const uint64_t size = 16 * kMiB;
    const std::string name = "tampered.bin";
    fs::path file = MakeRandomFile(name, size, 5);
    {
        Process& receiver = StartReceiver("receiver", {"/acceptall"});
        ASSERT_NE(m_receiverPort, 0);
        Process& sender = StartSender("sender", file, {"/rate:4000"});
        ASSERT_LT(KillPast(receiver, sender, name, 2 * kMiB), size);
    }
    const auto held = HeldRanges(name);
    ASSERT_TRUE(held && !held->empty());
    const uint64_t at = (held->front().first + held->front().second) / 2;
    {
        std::fstream partial(PartialOf(name), std::ios::binary | std::ios::in | std::ios::out);
        partial.seekg(off_t(at));
        const char c = char(partial.get() ^ 0x20);
        partial.seekp(off_t(at));
        partial.put(c);
        ASSERT_TRUE(partial.good()) << PartialOf(name);
    }
    Process& receiver = StartReceiver("receiver2", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender2", file);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 1);
    EXPECT_EQ(sender.Wait(kSessionLimit), 1);
    EXPECT_NE(receiver.Log().find("The file received differs from the file sent (digest "
                                  "mismatch); nothing was kept."),
              std::string::npos);
    EXPECT_EQ(receiver.Log().find("File received."), std::string::npos);
    EXPECT_NE(sender.Log().find("Connection closed by remote site! Transfer terminated."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(ReceiverDir() / name));
    EXPECT_FALSE(fs::exists(PartialOf(name)));
    EXPECT_FALSE(fs::exists(ScratchOf(name)));
}

// A record appended to the log of a reception cut short, whole and with a good check, that
// claims the whole file: the resume believes it, and the digest finds the bytes never sent.
TEST_F(BigFile, LogClaimingBytesNeverReceivedIsCaughtByTheDigest) {
    const uint64_t size = 16 * kMiB;
    const std::string name = "claimed.bin";
    fs::path file = MakeRandomFile(name, size, 7);
    {
        Process& receiver = StartReceiver("receiver", {"/acceptall"});
        ASSERT_NE(m_receiverPort, 0);
        Process& sender = StartSender("sender", file, {"/rate:4000"});
        ASSERT_LT(KillPast(receiver, sender, name, 2 * kMiB), size);
    }
    uint8_t record[4 + 16 + 8] = {1};
    for (int i = 0; i < 8; ++i) record[12 + i] = uint8_t(size >> (8 * i));
    const uint64_t check = XXH3_64bits(record, 20);
    for (int i = 0; i < 8; ++i) record[20 + i] = uint8_t(check >> (8 * i));
    std::ofstream(ScratchOf(name), std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(record), sizeof record);

    Process& receiver = StartReceiver("receiver2", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender2", file);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 1);
    EXPECT_EQ(sender.Wait(kSessionLimit), 1);
    EXPECT_NE(receiver.Log().find("The file received differs from the file sent (digest "
                                  "mismatch); nothing was kept."),
              std::string::npos);
    EXPECT_EQ(receiver.Log().find("File received."), std::string::npos);
    EXPECT_FALSE(fs::exists(ReceiverDir() / name));
    EXPECT_FALSE(fs::exists(PartialOf(name)));
    EXPECT_FALSE(fs::exists(ScratchOf(name)));
}

// Two copies that speak only the base protocol resume a log of the base format and knit it.
TEST_F(BigFile, ClassicReceptionKilledResumesItsBaseLog) {
    const uint64_t size = kMiB;
    const std::string name = "classic.bin";
    fs::path file = MakeRandomFile(name, size, 6);
    {
        Process& receiver = StartReceiver("receiver", {"/acceptall", "/classic"});
        ASSERT_NE(m_receiverPort, 0);
        Process& sender = StartSender("sender", file, {"/rate:256", "/classic"});
        ASSERT_LT(KillPast(receiver, sender, name, size / 2), size);
    }
    const std::string log = ReadText(ScratchOf(name));
    ASSERT_GE(log.size(), 11u);
    EXPECT_EQ(log.substr(0, 11), std::string("KVSCRATCH\x00\x01", 11));

    Process& receiver = StartReceiver("receiver2", {"/acceptall", "/classic"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender2", file, {"/classic"});
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Log().find("(fast lane"), std::string::npos);
    // Nothing tells a base log's file apart from another of its name and size: the user sees
    // that it is taken up.
    EXPECT_NE(receiver.Log().find("\nResuming: "), std::string::npos) << receiver.Log();
    ExpectSameBytes(file, ReceiverDir() / name);
    EXPECT_FALSE(fs::exists(ScratchOf(name)));
}

}  // namespace
