// The passes on both sides: chunk requests, acceptance of MSG_DATA from datagrams and from the
// TCP stream, completion, rate reports and the efficiency figure.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <limits>

#include "platform/Format.h"
#include "platform/Net.h"
#include "protocol/FastLane.h"
#include "protocol/FastMessages.h"
#include "protocol/Widths.h"
#include "scratch/ScratchFile.h"
#include "tests/EngineFixture.h"
#include "tests/FileSizeLimit.h"
#include "transfer/RateControl.h"

using kv::Format;

namespace {

struct Record {
    uint32_t offset;
    std::string data;
    bool operator==(const Record&) const = default;
};

// The records of a scratch log, after its 15-byte header.
std::vector<Record> LogRecords(const std::filesystem::path& path) {
    std::string log = ReadText(path);
    std::vector<Record> records;
    size_t pos = kv::SCRATCH_HEADER_SIZE;
    auto u = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(log[at + i]);
        return v;
    };
    while (pos + kv::SCRATCH_RECORD_HEAD <= log.size()) {
        uint32_t len = u(pos + 4, 2);
        records.push_back({u(pos, 4), log.substr(pos + kv::SCRATCH_RECORD_HEAD, len)});
        pos += kv::SCRATCH_RECORD_HEAD + len;
    }
    EXPECT_EQ(pos, log.size()) << "a record runs past the end of the log";
    return records;
}

}  // namespace

// A receiver in the middle of a reception of kFileSize bytes, its first pass requested.
class ReceivingTest : public CTransferDlgTest {
  protected:
    static constexpr uint32_t kFileSize = 3000;

    void SetUp() override {
        CTransferDlgTest::SetUp();
        ASSERT_TRUE(Start());
        ReceiveOffer(kFileSize, "data.bin", SavePath());
        TickAll();  // the reply and the first pass
    }
    // Where the user saves the file; the fixture's choice unless a test makes its own.
    virtual std::optional<std::string> SavePath() const { return std::nullopt; }
    std::vector<Record> Logged() { return LogRecords(ScratchLog()); }
    void Receive(uint32_t offset, uint32_t n) { PeerData(offset, FileBytes(offset, n)); }
};

// A burst far beyond what a 32768-byte receive buffer held arrives while the engine is busy:
// every datagram is kept, and each still passes the same filters.
TEST_F(CTransferDlgTest, ABurstIsKeptWholeAndEachDatagramIsFiltered) {
    constexpr uint32_t kChunk = 1000;
    constexpr uint32_t kCount = 400;
    ASSERT_TRUE(Start());
    ReceiveOffer(kChunk * kCount);
    TickAll();
    TestPeer stranger;
    for (uint32_t i = 0; i < kCount; ++i) {
        const uint32_t offset = i * kChunk;
        peer.Send(DataMessage(peerSession, offset, FileBytes(offset, kChunk)), dlg->LocalPort());
        if (i % 50 != 7) continue;
        // Wrong bytes, from another session or another port, and a datagram no base peer sends:
        // none of them may land in the log.
        const std::vector<uint8_t> junk(kChunk, 0xEE);
        peer.Send(DataMessage(peerSession + 1, offset, junk), dlg->LocalPort());
        stranger.Send(DataMessage(peerSession, offset, junk), dlg->LocalPort());
        peer.Send(DataMessage(peerSession, offset, std::vector<uint8_t>(5000, 0xEE)),
                  dlg->LocalPort());
    }
    EXPECT_FALSE(view.figures().bComplete);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() != STATE_RECEIVING; }, 5000))
        << "held: " << BytesDone() << " bytes";
    EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
    EXPECT_TRUE(view.figures().bComplete);
    EXPECT_EQ(ReadText(*view.savePath), Text(FileBytes(0, kChunk * kCount)));
}

// The control socket takes the data: it gets a buffer for a burst at the link's rate, never
// less than a fresh socket has, and the size is told once.
TEST_F(CTransferDlgTest, ControlSocketGetsALargeReceiveBufferAndSaysSo) {
    kv::Fd fresh = kv::OpenUdp(0);
    int standard = 0;
    int got = 0;
    socklen_t len = sizeof standard;
    ASSERT_EQ(::getsockopt(fresh.Get(), SOL_SOCKET, SO_RCVBUF, &standard, &len), 0);
    ASSERT_TRUE(Start());
    ASSERT_EQ(::getsockopt(ControlSocket(), SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
    EXPECT_GT(got, standard);
    ASSERT_EQ(view.notices.size(), 1u);
    EXPECT_EQ(view.notices[0].rfind(Format("UDP receive buffer: %d KiB", got / 1024), 0), 0u)
        << view.notices[0];
}

TEST_F(CTransferDlgTest, EnteringReceivingRequestsTheWholeFileAsPassOne) {
    ASSERT_TRUE(Start());
    ReceiveOffer(5000);
    auto sent = TickAll();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][0], MSG_SEND_REPLY);
    ASSERT_EQ(sent[1][0], MSG_CHUNK_REQUEST);
    EXPECT_EQ(sent[1].size(), 23u);
    EXPECT_EQ(kv::ReadRangeCount(sent[1]), 1u);
    EXPECT_EQ(kv::ReadRangePair(sent[1], 0), std::make_pair(0u, 5000u));
    EXPECT_EQ(sent[2][0], MSG_PASS_START);
    EXPECT_EQ(sent[2].size(), kv::HEADER_SIZE);
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Pass 1...");
}

// A session that agreed on nothing knows no type of the fast lane: each is dropped unread,
// unacknowledged even as a repeat, in time and in order alike.
TEST_F(ReceivingTest, TypesOfTheFastLaneAreUnknownToABaseSession) {
    using Bytes = std::vector<uint8_t>;
    Bytes feedback(kv::FEEDBACK_SIZE);
    kv::BuildFeedback(feedback, {});
    Bytes data64(kv::DATA64_HEAD_SIZE + 10 + kv::DATA_TRAILER_SIZE);
    kv::WriteData64Header(data64, static_cast<uint16_t>(data64.size()), peerSession);
    kv::WriteData64Chunk(data64, 0, 10);
    Bytes digest(kv::FILE_DIGEST_SIZE);
    kv::BuildFileDigest(digest, {kv::DIGEST_XXH3_128, 1, 2});
    Bytes request64;
    kv::CRangeList whole;
    whole.AddRange(0, kFileSize);
    kv::PackChunkRequests(
        kv::RangesOf(whole.GetHead()), kv::Offsets::Bits64, 1024,
        [&](std::span<const uint8_t> m) { request64.assign(m.begin(), m.end()); });
    Bytes report64(kv::RATE_REPORT64_SIZE);
    kv::BuildRateReport64(report64, {kFileSize, 1.0f});
    const uint32_t expected = NextPeerSeq();
    ASSERT_GT(expected, 0u);
    for (const Bytes& msg : {feedback, data64, digest, request64, report64}) {
        SCOPED_TRACE(int(msg[0]));
        for (uint32_t seq : {expected, expected - 1, kv::SEQ_UNSEQUENCED})
            EXPECT_EQ(Exchange(peer, msg, seq), std::vector<Bytes>{}) << seq;
        EXPECT_EQ(NextPeerSeq(), expected);
        EXPECT_EQ(dlg->State(), STATE_RECEIVING);
        EXPECT_EQ(BytesDone(), 0u);
    }
}

TEST_F(ReceivingTest, NextPassPacksTheMissingRangesIntoChunkRequests) {
    struct Case {
        uint32_t ranges;
        std::vector<uint32_t> counts;  // pairs per chunk request
        std::vector<size_t> lengths;
    };
    const Case cases[] = {
        {300, {126, 126, 48}, {1024, 1024, 399}},
        {126, {126}, {1024}},
        {127, {126, 1}, {1024, 23}},
        {0, {}, {}},  // nothing missing: no message, no pass counted
    };
    int pass = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ranges);
        RangeVec expected;
        for (uint32_t i = 0; i < c.ranges; ++i) {
            // Not in file order, to show the list order is kept.
            uint32_t start = (c.ranges - i) * 10;
            expected.emplace_back(start, start + 5);
        }
        SetMissing(expected);
        RequestNextPass();
        auto sent = TickAll();
        if (c.ranges == 0) {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, Format("Pass %d...", pass));
            continue;
        }
        ASSERT_EQ(sent.size(), c.counts.size() + 1);
        RangeVec got;
        for (size_t m = 0; m < c.counts.size(); ++m) {
            EXPECT_EQ(sent[m][0], MSG_CHUNK_REQUEST);
            EXPECT_EQ(sent[m].size(), c.lengths[m]);
            EXPECT_EQ(kv::ReadHeader(sent[m])->wLength, c.lengths[m]);
            ASSERT_EQ(kv::ReadRangeCount(sent[m]), c.counts[m]);
            for (uint32_t i = 0; i < c.counts[m]; ++i)
                got.push_back(*kv::ReadRangePair(sent[m], i));
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(sent.back()[0], MSG_PASS_START);
        EXPECT_EQ(sent.back().size(), kv::HEADER_SIZE);
        EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, Format("Pass %d...", ++pass));
    }
}

TEST_F(ReceivingTest, PassDoneRequestsWhatIsStillMissing) {
    Receive(0, 1000);
    PeerSend(HeaderOnly(MSG_PASS_DONE));
    auto sent = TickAll();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(kv::ReadRangePair(sent[0], 0), std::make_pair(1000u, kFileSize));
    EXPECT_EQ(sent[1][0], MSG_PASS_START);
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Pass 2...");
}

// The sender ends only a pass it has been told to start. Fifty MSG_PASS_DONE in a row (a peer
// gone wrong, or a forger) end the running pass and no more: those that come before the next
// pass's MSG_PASS_START is acknowledged are left unacknowledged, and a repeat of one once it is
// acknowledged ends that pass.
TEST_F(ReceivingTest, PassDoneEndsOnlyAPassTheSenderWasToldToStart) {
    const auto passCaption = [&] { return view.model.Control(IDC_PASS).strCaption; };
    const uint32_t first = peerSeq;
    std::vector<std::vector<uint8_t>> back;
    for (int i = 0; i < 50; ++i) {
        auto got = Exchange(peer, HeaderOnly(MSG_PASS_DONE), peerSeq++);
        back.insert(back.end(), got.begin(), got.end());
    }
    EXPECT_EQ(back, EngineAcks({first}));
    EXPECT_EQ(passCaption(), "Pass 2...");
    auto sent = TickAll();  // pass 2's request and start, acknowledged by the peer
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1][0], MSG_PASS_START);
    EXPECT_EQ(passCaption(), "Pass 2...");

    // The last of them again, now that the sender has pass 2: it ends pass 2.
    EXPECT_EQ(Exchange(peer, HeaderOnly(MSG_PASS_DONE), peerSeq - 1), EngineAcks({peerSeq - 1}));
    EXPECT_EQ(passCaption(), "Pass 3...");
    TickAll();
    EXPECT_EQ(Missing(), (RangeVec{{0, kFileSize}}));
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(ReceivingTest, NeededChunkIsLoggedAndLeavesTheMissingList) {
    Receive(1000, 1000);
    EXPECT_EQ(Logged(), (std::vector<Record>{{1000, Text(FileBytes(1000, 1000))}}));
    EXPECT_EQ(Missing(), (RangeVec{{0, 1000}, {2000, kFileSize}}));
    EXPECT_EQ(BytesDone(), 1000u);
    EXPECT_EQ(view.model.strBytes, "bytes transferred: 0K of 2K (0.00 K/s)");
    EXPECT_FALSE(AwaitingAck());  // data is never acknowledged
    EXPECT_TRUE(view.boxes.empty());
}

// The texts follow the chunks at most every 100 ms of the engine's clock; what is held back
// is drawn when that time is up, and the last chunk at once.
TEST_F(ReceivingTest, StatisticsAreRedrawnAtAHumanRate) {
    HoldTimers();
    clock += 100;  // since the texts were drawn on entering the state
    Receive(0, 1000);
    EXPECT_EQ(view.model.strPercent, "33% complete");
    Receive(1000, 1000);
    EXPECT_EQ(view.model.strPercent, "33% complete") << "drawn again within 100 ms";
    EXPECT_TRUE(RedrawPending()) << "the change is drawn later";
    clock += 100;
    Receive(2000, 500);
    EXPECT_EQ(view.model.strPercent, "83% complete");
    Receive(2500, 500);
    EXPECT_EQ(view.model.strPercent, "100% complete");
}

TEST_F(ReceivingTest, ChunkThatCannotBeLoggedKeepsItsRangeMissing) {
    BreakScratchLog();
    Receive(0, 1000);
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_EQ(view.boxes, std::vector<std::string>{"RecvFile.good() returned false!"});
    EXPECT_EQ(Missing(), (RangeVec{{0, kFileSize}}));
    EXPECT_EQ(BytesDone(), 0u);
}

TEST_F(ReceivingTest, ChunkAlreadyHeldIsDroppedWithoutATrace) {
    Receive(0, 1000);
    Receive(0, 1000);
    Receive(200, 300);
    EXPECT_EQ(Logged().size(), 1u);
    EXPECT_EQ(BytesDone(), 1000u);
    EXPECT_EQ(Missing(), (RangeVec{{1000, kFileSize}}));
    EXPECT_FALSE(AwaitingAck());
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(ReceivingTest, PartlyDuplicateChunkIsLoggedWholeAndCountsItsWholeLength) {
    Receive(0, 1000);
    Receive(500, 1000);
    auto log = Logged();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], (Record{500, Text(FileBytes(500, 1000))}));
    EXPECT_EQ(BytesDone(), 2000u);
    EXPECT_EQ(Missing(), (RangeVec{{1500, kFileSize}}));
}

TEST_F(ReceivingTest, LastMissingByteCompletesTheReception) {
    Receive(1000, 2000);
    Receive(0, 999);
    EXPECT_TRUE(view.boxes.empty());
    Receive(999, 1);
    EXPECT_EQ(dlg->State(), STATE_CLOSING);
    EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
    EXPECT_EQ(ReadText(*view.savePath), Text(FileBytes(0, kFileSize)));
    EXPECT_FALSE(std::filesystem::exists(ScratchLog()));
    EXPECT_TRUE(dlg->FileTransferred());
    EXPECT_EQ(view.model.strPercent, "100% complete");
    EXPECT_EQ(view.model.nProgress, 100);
    auto sent = TickAll();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], MSG_COMPLETE);
    EXPECT_EQ(sent[1][0], MSG_CLOSE);
}

// The log is buffered: its last records reach the disk only as it closes, and here they cannot
// (the log is longer than the limit, the file itself is not).
TEST_F(ReceivingTest, LastRecordsThatFailToReachTheDiskAreAWriteFailure) {
    kvtest::FileSizeLimit limit(kFileSize + 10);
    Receive(0, 1000);
    Receive(1000, 1000);
    Receive(2000, 1000);
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_EQ(view.boxes, std::vector<std::string>{"RecvFile.good() returned false!"});
    EXPECT_FALSE(std::filesystem::exists(*view.savePath));
    EXPECT_TRUE(std::filesystem::exists(ScratchLog()));
    EXPECT_FALSE(dlg->FileTransferred());
}

TEST_F(ReceivingTest, ChunkReachingPastTheEndOfTheFileIsDropped) {
    struct Case {
        uint32_t offset;
        uint32_t length;
    };
    for (Case c : {Case{2900, 101}, Case{kFileSize, 10}, Case{0xFFFFFFF0u, 0x20}}) {
        SCOPED_TRACE(c.offset);
        Receive(c.offset, c.length);
    }
    EXPECT_TRUE(Logged().empty());
    EXPECT_EQ(Missing(), (RangeVec{{0, kFileSize}}));
    EXPECT_EQ(BytesDone(), 0u);
    Receive(0, 1000);
    Receive(1000, 1000);
    Receive(2000, 1000);
    EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
    EXPECT_EQ(ReadText(*view.savePath), Text(FileBytes(0, kFileSize)));
}

// The output path chosen in Save As no longer works when the last byte arrives.
class FailedKnitTest : public ReceivingTest, public ::testing::WithParamInterface<const char*> {
  protected:
    std::optional<std::string> SavePath() const override { return (dir / GetParam()).string(); }
};

TEST_P(FailedKnitTest, EndsTheSessionWithoutClaimingTheFile) {
    std::filesystem::create_directory(dir / "a-directory");
    Receive(0, kFileSize);
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_TRUE(Ended());
    EXPECT_EQ(view.boxes, std::vector<std::string>{"Could not open output file for knitting!"});
    EXPECT_EQ(LogRecords(ScratchLog()).size(), 1u);  // kept for another try
    EXPECT_FALSE(dlg->FileTransferred());
    EXPECT_NE(view.model.strStatus, "Closing comms...");
}

INSTANTIATE_TEST_SUITE_P(OutputPaths, FailedKnitTest,
                         ::testing::Values("a-directory", "no-such-dir/out.bin"));

TEST_F(ReceivingTest, StatsTickReportsTheRateOfTheLastTick) {
    struct Case {
        uint32_t bytesThisTick;
        float rate;
    };
    for (Case c : {Case{1024, 0.125f}, Case{0, 0.0f}, Case{1536, 0.1875f}}) {
        SCOPED_TRACE(c.bytesThisTick);
        if (c.bytesThisTick) Receive(BytesDone(), c.bytesThisTick);
        OnStatsTick();
        auto sent = TickAll();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].size(), kv::RATE_REPORT_SIZE);
        EXPECT_EQ(sent[0][0], MSG_RATE_REPORT);
        kv::RateReport report = *kv::ReadRateReport(sent[0]);
        EXPECT_EQ(report.nBytesReceived, BytesDone());
        EXPECT_EQ(report.fRateKps, c.rate);
    }
}

// TCP data stream ---------------------------------------------------------------------------

class TcpStreamTest : public ReceivingTest {
  protected:
    void SetUp() override {
        ReceivingTest::SetUp();
        sender = AttachTcpData(&tcpData);
    }
    // Writes messages to the stream and waits until all of their bytes can be read.
    void Feed(const std::vector<std::vector<uint8_t>>& msgs) {
        std::vector<uint8_t> bytes;
        for (auto& m : msgs) bytes.insert(bytes.end(), m.begin(), m.end());
        ASSERT_TRUE(kv::SendAll(sender.Get(), bytes.data(), bytes.size()));
        ASSERT_TRUE(PumpUntil([&] { return Unread() >= static_cast<int>(bytes.size()); }));
    }
    int Unread() {
        int n = 0;
        ::ioctl(tcpData, FIONREAD, &n);
        return n;
    }
    std::vector<uint8_t> Data(uint32_t offset, uint32_t n) {
        return DataMessage(peerSession, offset, FileBytes(offset, n));
    }
    kv::Fd sender;
    int tcpData = -1;  // the engine's end
};

// Pumping would let the socket's own notifier read the stream, so these tests call the handler
// themselves and only wait on the kernel.
TEST_F(TcpStreamTest, MessagesOfAnotherSessionOrTypeAreSkipped) {
    auto rate = std::vector<uint8_t>(kv::RATE_REPORT_SIZE);
    kv::BuildRateReport(rate, 5, 1.0f);
    kv::StampSeqSession(rate, 0, peerSession);
    auto sound = HeaderOnly(MSG_SOUND);
    kv::StampSeqSession(sound, 1, peerSession);
    Feed({DataMessage(peerSession + 1, 0, FileBytes(0, 500)), rate, sound, Data(0, 100),
          Data(100, 100)});
    OnTcpDataReceive();
    EXPECT_EQ(Logged(), (std::vector<Record>{{0, Text(FileBytes(0, 100))},
                                             {100, Text(FileBytes(100, 100))}}));
    EXPECT_EQ(BytesDone(), 200u);
    EXPECT_EQ(TcpBytesHeld(), 0u);
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(TcpStreamTest, ChunkReachingPastTheEndOfTheFileIsDroppedAndTheNextTaken) {
    Feed({Data(2900, 101), Data(0, 100)});
    OnTcpDataReceive();
    EXPECT_EQ(Logged(), (std::vector<Record>{{0, Text(FileBytes(0, 100))}}));
    EXPECT_EQ(BytesDone(), 100u);
    EXPECT_EQ(Missing(), (RangeVec{{100, kFileSize}}));
    EXPECT_EQ(TcpBytesHeld(), 0u);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(TcpStreamTest, ChunkNotNeededStopsTheNotificationAndTheNextGoesOn) {
    auto behind = Data(200, 100);
    Feed({Data(0, 100), Data(50, 50), behind});
    OnTcpDataReceive();
    EXPECT_EQ(BytesDone(), 100u);
    EXPECT_EQ(TcpBytesHeld(), behind.size());
    EXPECT_EQ(Missing(), (RangeVec{{100, kFileSize}}));

    Feed({Data(100, 100)});
    OnTcpDataReceive();
    EXPECT_EQ(TcpBytesHeld(), 0u);
    EXPECT_EQ(BytesDone(), 300u);
    EXPECT_EQ(Missing(), (RangeVec{{300, kFileSize}}));
    auto log = Logged();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].offset, 200u);
    EXPECT_EQ(log[2].offset, 100u);
}

// In the fast lane MSG_PASS_DONE comes at once and can overtake the pass's last bytes on the
// data connection: the pass ends, and the next is asked for, only when the sender's end closes,
// so those bytes are kept rather than asked for again.
TEST_F(TcpStreamTest, InTheFastLaneThePassEndsWithItsDataConnection) {
    AgreeFastLane(kv::fastlane::FEATURE_FAST_CHANNEL);
    PeerSend(HeaderOnly(MSG_PASS_DONE));
    EXPECT_TRUE(TcpDataOpen());
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Pass 1...");
    Feed({Data(0, 100)});
    ::shutdown(sender.Get(), SHUT_WR);
    ASSERT_TRUE(PumpUntil([&] {
        OnTcpDataReceive();
        return !TcpDataOpen();
    }));
    EXPECT_EQ(Logged(), (std::vector<Record>{{0, Text(FileBytes(0, 100))}}));
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Pass 2...");
}

TEST_F(TcpStreamTest, MessagesSplitAcrossNotificationsAreJoined) {
    auto msg = Data(0, 700);
    Feed({{msg.begin(), msg.begin() + 5}});
    OnTcpDataReceive();
    EXPECT_EQ(TcpBytesHeld(), 5u);
    Feed({{msg.begin() + 5, msg.begin() + 300}});
    OnTcpDataReceive();
    EXPECT_EQ(BytesDone(), 0u);
    Feed({{msg.begin() + 300, msg.end()}, Data(700, 2300)});
    OnTcpDataReceive();
    EXPECT_EQ(BytesDone(), kFileSize);
    EXPECT_EQ(dlg->State(), STATE_CLOSING);
    EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
    EXPECT_EQ(ReadText(*view.savePath), Text(FileBytes(0, kFileSize)));
}

struct MalformedCase {
    const char* what;
    uint16_t wLength;  // of a message of 117 bytes carrying a chunk of 100
    uint8_t type;
};

class MalformedTcpTest : public TcpStreamTest,
                         public ::testing::WithParamInterface<MalformedCase> {};

// A length below the header's cannot be stepped over, so the stream is given up rather than
// read for ever without consuming a byte.
TEST_P(MalformedTcpTest, EndsTheTransfer) {
    auto msg = DataMessage(peerSession, 0, FileBytes(0, 100), GetParam().wLength);
    msg[0] = GetParam().type;
    Feed({msg, Data(100, 100)});
    OnTcpDataReceive();
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_EQ(view.boxes, std::vector<std::string>{"Bad message, transfer terminated."});
    EXPECT_EQ(BytesDone(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MalformedTcpTest,
                         ::testing::Values(MalformedCase{"zero", 0, MSG_DATA},
                                           MalformedCase{"one", 1, MSG_DATA},
                                           MalformedCase{"belowHeader", 10, MSG_DATA},
                                           MalformedCase{"belowHeaderOtherType", 10, MSG_SOUND},
                                           MalformedCase{"headerOnly", 11, MSG_DATA},
                                           MalformedCase{"noChunkHead", 16, MSG_DATA},
                                           MalformedCase{"shorterThanItsChunk", 17 + 99, MSG_DATA}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(TcpStreamTest, MessageLongerThanAnyRunsOutOfSpace) {
    auto msg = DataMessage(peerSession, 0, FileBytes(0, 4096), 4097);
    Feed({msg});
    for (int i = 0; i < 10 && view.boxes.empty(); ++i) {
        EXPECT_EQ(dlg->State(), STATE_RECEIVING);
        OnTcpDataReceive();
    }
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_EQ(view.boxes, std::vector<std::string>{"Ran out of buffer space on tcp data socket."});
    EXPECT_EQ(BytesDone(), 0u);
}

struct StreamLimitCase {
    const char* what;
    uint32_t features;
    bool taken;
};

class StreamLimitTest : public TcpStreamTest,
                        public ::testing::WithParamInterface<StreamLimitCase> {};

// With big datagrams agreed a stream carries messages as long as wLength can say; any other
// stream keeps the limit of every receive buffer.
TEST_P(StreamLimitTest, LongestMessageIsTakenOnlyWithBigDatagramsAgreed) {
    AgreeFastLane(GetParam().features);
    sender = AcceptTcpData(&tcpData);
    auto msg = DataMessage(peerSession, 0, FileBytes(0, kFileSize), 65535);
    msg.resize(65535);
    Feed({msg});
    for (int i = 0; i < 10 && view.boxes.empty(); ++i) OnTcpDataReceive();
    if (GetParam().taken) {
        EXPECT_EQ(BytesDone(), kFileSize);
        EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
    } else {
        EXPECT_EQ(BytesDone(), 0u);
        EXPECT_EQ(view.boxes,
                  std::vector<std::string>{"Ran out of buffer space on tcp data socket."});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Agreements, StreamLimitTest,
    ::testing::Values(StreamLimitCase{"base", 0, false},
                      StreamLimitCase{"fastLane", kv::fastlane::FEATURE_FAST_CHANNEL, false},
                      StreamLimitCase{
                          "bigDatagrams",
                          kv::fastlane::FEATURE_FAST_CHANNEL | kv::fastlane::FEATURE_BIG_DATAGRAMS,
                          true}),
    [](const auto& info) { return std::string(info.param.what); });

// A stream that keeps the buffer full is read beyond one buffer in one notification.
TEST_F(TcpStreamTest, OneNotificationReadsMoreThanOneBuffer) {
    ASSERT_GT(kv::SetReceiveBuffer(tcpData, 4 << 20), 0);
    std::vector<std::vector<uint8_t>> msgs(400,
                                           DataMessage(peerSession + 1, 0, FileBytes(0, 1000)));
    msgs.push_back(Data(0, 100));
    Feed(msgs);
    OnTcpDataReceive();
    EXPECT_EQ(BytesDone(), 100u);
    EXPECT_EQ(TcpBytesHeld(), 0u);
}

// Sending side ------------------------------------------------------------------------------

class SendingTest : public CTransferDlgTest {
  protected:
    static constexpr uint32_t kFileSize = 2500;

    void SetUp() override {
        CTransferDlgTest::SetUp();
        ASSERT_TRUE(Start());
        auto bytes = FileBytes(0, kFileSize);
        SendOffer(WritePayload("sent.bin", Text(bytes)));
    }
    // The receiver asks for ranges, in one chunk request or more.
    void PeerRequests(const RangeVec& ranges) {
        kv::CRangeList list;
        for (auto [start, end] : ranges) list.AddRange(start, end);
        kv::PackChunkRequests(kv::RangesOf(list.GetHead()), kv::Offsets::Bits32, 1024,
                              [&](std::span<const uint8_t> m) {
                                  PeerSend(std::vector<uint8_t>(m.begin(), m.end()));
                              });
    }
    // The receiver starts a pass; the test holds the thread back with the job lock if told, and
    // waits otherwise for the thread to stream it and the engine to say it is done.
    void PeerStartsPass(std::unique_lock<std::mutex>* hold = nullptr) {
        if (hold) *hold = std::unique_lock(Link().mtxJob);
        PeerSend(HeaderOnly(MSG_PASS_START));
        if (hold) return;
        ASSERT_TRUE(PumpUntil([&] { return AwaitingAck(); }));
        TickAll();
    }
    kv::TransferFigures Figures() const { return view.figures(); }
};

TEST_F(SendingTest, RequestedPassIsStreamedFromTheDataPort) {
    kv::CRangeList wanted;
    wanted.AddRange(0, kFileSize);
    std::vector<uint8_t> request;
    kv::PackChunkRequests(kv::RangesOf(wanted.GetHead()), kv::Offsets::Bits32, 1024,
                          [&](std::span<const uint8_t> m) { request.assign(m.begin(), m.end()); });
    PeerSend(request);
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Receiving chunk request for pass 1");
    PeerSend(HeaderOnly(MSG_PASS_START));

    struct Chunk {
        uint32_t offset;
        uint16_t length;
    };
    const Chunk expected[] = {{0, 1007}, {1007, 1007}, {2014, 486}};
    const uint16_t dataPort = static_cast<uint16_t>(Job().nLocalDataPort.load());
    std::vector<std::vector<uint8_t>> data;
    for (int i = 0; i < 20 && data.size() < std::size(expected); ++i) {
        uint16_t from = 0;
        auto msg = peer.ReceiveFrom(from);
        if (msg.empty() || msg[0] != MSG_DATA) continue;
        EXPECT_EQ(from, dataPort);
        data.push_back(msg);
    }
    ASSERT_EQ(data.size(), std::size(expected));
    for (size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(data[i].size(), 1024u);
        auto header = *kv::ReadHeader(data[i]);
        EXPECT_EQ(header.wLength, 1024u);
        EXPECT_EQ(header.nSeq, kv::SEQ_UNSEQUENCED);
        EXPECT_EQ(header.nSession, EngineSession());
        auto chunk = kv::ReadDataChunk(data[i]);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->nOffset, expected[i].offset);
        EXPECT_EQ(chunk->wChunkLen, expected[i].length);
        EXPECT_EQ(Text(chunk->data), Text(FileBytes(expected[i].offset, expected[i].length)));
    }

    ASSERT_TRUE(PumpUntil([&] { return AwaitingAck(); }));
    auto sent = TickAll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], MSG_PASS_DONE);
    EXPECT_EQ(sent[0].size(), kv::HEADER_SIZE);
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Pass 1 complete");
    EXPECT_EQ(Job().nBytesSent.load(), static_cast<int32_t>(kFileSize));
}

namespace fl = kv::fastlane;

struct RepairCase {
    const char* szName;
    uint32_t nFeatures;
    bool bDuringPass;  // the request comes while a pass is streamed
    bool bQueued;
    bool bStops;
};

class ChunkRequestTable : public SendingTest, public ::testing::WithParamInterface<RepairCase> {};

// In the fast lane with repairs a chunk request that comes while a pass is streamed joins it
// through the thread's queue, ahead of the rest, without a stop; otherwise, a pass's own request
// among them, it appends to the list, and stops the thread outside the fast lane.
TEST_P(ChunkRequestTable, JoinsThePassOnlyInTheFastLaneWithRepairs) {
    const RepairCase& c = GetParam();
    if (c.nFeatures) AgreeFastLane(c.nFeatures);
    // Held, the thread streams nothing of the pass while the test looks.
    std::unique_lock<std::mutex> pass;
    if (c.bDuringPass) {
        PeerStartsPass(&pass);
    } else {
        Job().bStop = false;  // as in a pass
    }
    std::vector<uint8_t> request;
    kv::CRangeList wanted;
    wanted.AddRange(100, 300);
    wanted.AddRange(1000, 1100);
    kv::PackChunkRequests(kv::RangesOf(wanted.GetHead()), kv::Offsets::Bits32, 1024,
                          [&](std::span<const uint8_t> m) { request.assign(m.begin(), m.end()); });
    PeerSend(request);
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption,
              c.bDuringPass ? "Pass 1..." : "Receiving chunk request for pass 1");
    EXPECT_EQ(Job().bStop.load(), c.bStops);
    EXPECT_EQ(RequestedBytes(), 300u);
    const RangeVec expected{{100, 300}, {1000, 1100}};
    if (!pass.owns_lock()) pass = std::unique_lock(Link().mtxJob);
    std::lock_guard repairs(Link().mtxRepairs);
    EXPECT_EQ(Missing(), c.bQueued ? RangeVec{} : expected);
    EXPECT_EQ(RangesIn(Link().repairs), c.bQueued ? expected : RangeVec{});
    EXPECT_EQ(Link().bRepairsQueued.load(), c.bQueued);
}

constexpr uint32_t REPAIRING = fl::FEATURE_FAST_CHANNEL | fl::FEATURE_FEEDBACK | fl::FEATURE_REPAIR;
INSTANTIATE_TEST_SUITE_P(
    Peers, ChunkRequestTable,
    ::testing::Values(RepairCase{"Base", 0, false, false, true},
                      RepairCase{"FastWithoutRepairs",
                                 fl::FEATURE_FAST_CHANNEL | fl::FEATURE_FEEDBACK, false, false,
                                 true},
                      RepairCase{"FastWithRepairsBeforeAPass", REPAIRING, false, false, false},
                      RepairCase{"FastWithRepairsDuringAPass", REPAIRING, true, true, false}),
    [](const auto& info) { return info.param.szName; });

// A hole asked for while the pass streams goes ahead of what the pass has still to send, not
// behind all of it: the receiver has it again a round trip or so after it was lost.
TEST_F(SendingTest, ARepairAskedDuringAPassGoesAheadOfTheRestOfIt) {
    AgreeFastLane(REPAIRING);
    PeerRequests({{0, kFileSize}});
    std::unique_lock<std::mutex> pass;
    PeerStartsPass(&pass);
    PeerRequests({{2000, 2100}});
    pass.unlock();
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 40 && offsets.size() < 4; ++i) {
        uint16_t from = 0;
        const auto msg = peer.ReceiveFrom(from);
        if (const auto chunk = kv::ReadAnyData(msg, true)) offsets.push_back(chunk->nOffset);
    }
    ASSERT_EQ(offsets.size(), 4u);
    EXPECT_EQ(offsets[0], 2000u) << "the repair went behind the pass";
    EXPECT_EQ(offsets[1], 0u);
}

struct LaterPassCase {
    const char* szName;
    uint32_t nFeatures;
    std::vector<uint64_t> offsets;  // of the later pass's datagrams, in the order they leave
};

class LaterPassTable : public SendingTest, public ::testing::WithParamInterface<LaterPassCase> {};

// A later pass that the path carries in a small part of a round trip goes twice in the fast
// lane, the copy behind the whole of it; the base protocol sends each range it is asked for once.
TEST_P(LaterPassTable, ASmallOneGoesTwiceInTheFastLaneOnly) {
    const LaterPassCase& c = GetParam();
    if (c.nFeatures) AgreeFastLane(c.nFeatures);
    PeerRequests({{0, kFileSize}});
    PeerStartsPass();
    // What the first pass sent is out of the way.
    for (uint16_t from = 0; !peer.ReceiveFrom(from, 200).empty();) {
    }
    PeerRequests({{1000, 1100}, {1500, 1600}});
    PeerSend(HeaderOnly(MSG_PASS_START));
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 40 && offsets.size() <= c.offsets.size(); ++i) {
        uint16_t from = 0;
        const auto msg = peer.ReceiveFrom(from, 300);
        if (msg.empty()) break;
        if (const auto chunk = kv::ReadAnyData(msg, c.nFeatures != 0))
            offsets.push_back(chunk->nOffset);
    }
    EXPECT_EQ(offsets, c.offsets);
}

INSTANTIATE_TEST_SUITE_P(Peers, LaterPassTable,
                         ::testing::Values(LaterPassCase{"Base", 0, {1000, 1500}},
                                           LaterPassCase{
                                               "Fast", REPAIRING, {1000, 1500, 1000, 1500}}),
                         [](const auto& info) { return info.param.szName; });

struct AgreementCase {
    const char* szName;
    uint32_t nFeatures;
    bool bFast;
    int nPathSize;
};

class SenderAgreementTable : public CTransferDlgTest,
                             public ::testing::WithParamInterface<AgreementCase> {};

// Agreement on the sending side turns on the thread's fast lane at the rate control's first
// figures; big datagrams take the size of the path to the peer, loopback here.
TEST_P(SenderAgreementTable, SetsUpTheDataLane) {
    const AgreementCase& c = GetParam();
    ASSERT_TRUE(Start());
    UserSendsFile(WritePayload("sent.bin", std::string(5000, 'x')));
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    AgreeFastLane(c.nFeatures);
    const kv::SendJob& job = Job();
    EXPECT_EQ(job.bFastLane.load(), c.bFast);
    EXPECT_EQ(job.nPathPacketSize.load(), c.nPathSize);
    EXPECT_EQ(job.DataPacketSize(), c.nPathSize ? c.nPathSize : 1024);
    if (c.bFast) {
        EXPECT_EQ(job.fPacingRateBps.load(), kv::CRateControl{}.PacingRate());
        EXPECT_EQ(job.nInflightCap.load(), kv::CRateControl{}.InflightCap());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Features, SenderAgreementTable,
    ::testing::Values(
        AgreementCase{"Feedback", fl::FEATURE_FAST_CHANNEL | fl::FEATURE_FEEDBACK, true, 0},
        AgreementCase{"BigDatagrams", fl::FEATURE_FEEDBACK | fl::FEATURE_BIG_DATAGRAMS, true,
                      kv::MAX_UDP_PAYLOAD},
        AgreementCase{"ChannelOnly", fl::FEATURE_FAST_CHANNEL, false, 0}),
    [](const auto& info) { return info.param.szName; });

TEST_F(CTransferDlgTest, ReceiverAgreementLeavesTheDataLaneOff) {
    ASSERT_TRUE(Start());
    ReceiveOffer(3000);
    AgreeFastLane(kv::fastlane::FEATURE_FEEDBACK | kv::fastlane::FEATURE_BIG_DATAGRAMS);
    EXPECT_FALSE(Job().bFastLane);
    EXPECT_EQ(Job().nPathPacketSize, 0);
}

TEST_F(SendingTest, RateReportUpdatesTheDisplayAndThePacing) {
    std::vector<uint8_t> report(kv::RATE_REPORT_SIZE);
    kv::BuildRateReport(report, 2048, 42.5f);
    PeerSend(report);
    EXPECT_EQ(BytesDone(), 2048u);
    EXPECT_EQ(Job().fPacingRateBps.load(), 43.5 * 1024);
    EXPECT_EQ(view.model.strBytes, "bytes transferred: 2K of 2K (42.50 K/s)");
}

// A base receiver reports every 8 s; in between the sender counts what the receiver held as a
// pass began (the file less what it asked for) and what the pass has sent since.
TEST_F(SendingTest, ProgressBetweenBaseReportsIsWhatThePassesSent) {
    PeerRequests({{500, kFileSize}});
    EXPECT_EQ(Figures().nBytesDone, 0u) << "nothing is known before the pass";
    std::unique_lock<std::mutex> hold;
    PeerStartsPass(&hold);
    EXPECT_EQ(Figures().nBytesDone, 500u);
    EXPECT_EQ(Figures().nBytesResumed, 500u);
    hold.unlock();
    ASSERT_TRUE(PumpUntil([&] { return AwaitingAck(); }));
    TickAll();
    EXPECT_EQ(Figures().nBytesDone, kFileSize);

    // Two chunks were lost: the next pass starts from what the receiver holds.
    PeerRequests({{1000, 1400}, {2000, 2100}});
    PeerStartsPass(&hold);
    EXPECT_EQ(Figures().nBytesDone, 2000u);
    // A report of more stands; the count of the pass takes over again as it sends.
    std::vector<uint8_t> report(kv::RATE_REPORT_SIZE);
    kv::BuildRateReport(report, 2200, 10.0f);
    PeerSend(report);
    EXPECT_EQ(Figures().nBytesDone, 2200u);
    hold.unlock();
    ASSERT_TRUE(PumpUntil([&] { return AwaitingAck(); }));
    TickAll();
    EXPECT_EQ(Figures().nBytesDone, kFileSize);

    // The figures outlast the transfer, for its summary.
    PeerSend(HeaderOnly(MSG_COMPLETE));
    const kv::TransferFigures after = Figures();
    EXPECT_FALSE(after.bActive);
    EXPECT_TRUE(after.bSending);
    EXPECT_EQ(after.nBytesDone, kFileSize);
    EXPECT_EQ(after.nBytesResumed, 500u);
    EXPECT_EQ(after.nPass, 2);
    EXPECT_GT(Job().nFirstSentUs.load(), 0u);
    EXPECT_EQ(after.nDataUs, Job().nLastSentUs - Job().nFirstSentUs);
}

// In the fast lane the receiver says many times a second what it holds: that is the progress,
// on the window too; a heartbeat's zero, an older report and an impossible claim change nothing.
TEST_F(SendingTest, InTheFastLaneProgressIsWhatTheReceiverReportsHolding) {
    AgreeFastLane(fl::FEATURE_FAST_CHANNEL | fl::FEATURE_FEEDBACK);
    const auto feedback = [&](uint64_t held) { PeerReportsHolding(held); };
    clock += 1000;
    feedback(1200);
    EXPECT_EQ(Figures().nBytesDone, 1200u);
    EXPECT_EQ(view.model.strBytes, "bytes transferred: 1K of 2K (0.00 K/s)");
    feedback(0);
    EXPECT_EQ(Figures().nBytesDone, 1200u);
    std::vector<uint8_t> report(kv::RATE_REPORT_SIZE);
    kv::BuildRateReport(report, 800, 10.0f);
    PeerSend(report);
    EXPECT_EQ(Figures().nBytesDone, 1200u);
    feedback(uint64_t{1} << 40);
    EXPECT_EQ(Figures().nBytesDone, kFileSize);
}

// Repairs that join the pass being streamed are part of it: the caption says the next pass is
// asked for only once the pass is done, so the console prints it once. (In the base protocol a
// request stops the pass, and names the next one, as ChunkRequestTable shows.)
TEST_F(SendingTest, RepairsJoiningThePassLeaveItsCaption) {
    AgreeFastLane(fl::FEATURE_FAST_CHANNEL | fl::FEATURE_FEEDBACK | fl::FEATURE_REPAIR);
    PeerRequests({{0, kFileSize}});
    std::unique_lock<std::mutex> hold;
    PeerStartsPass(&hold);
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Pass 1...");
    PeerRequests({{0, 100}});
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Pass 1...");
    hold.unlock();
    ASSERT_TRUE(PumpUntil([&] { return AwaitingAck(); }));
    TickAll();
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Pass 1 complete");
    PeerRequests({{100, 200}});
    EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Receiving chunk request for pass 2");
}

// A report whose rate is no usable number counts as 0 K/s, on the display and for the pacing.
TEST_F(SendingTest, RateReportThatIsNoRateCountsAsZero) {
    const float rates[] = {std::numeric_limits<float>::quiet_NaN(), -1.0e30f, -0.0f,
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::infinity()};
    for (float rate : rates) {
        SCOPED_TRACE(rate);
        Job().fPacingRateBps = 7.0;
        std::vector<uint8_t> report(kv::RATE_REPORT_SIZE);
        kv::BuildRateReport(report, 1024, rate);
        PeerSend(report);
        EXPECT_EQ(BytesDone(), 1024u);
        EXPECT_EQ(Job().fPacingRateBps.load(), 1024.0);
        EXPECT_EQ(view.model.strBytes, "bytes transferred: 1K of 2K (0.00 K/s)");
    }
}

TEST_F(SendingTest, StatsTickSendsNoReport) {
    OnStatsTick();
    EXPECT_FALSE(AwaitingAck());
}

struct EfficiencyCase {
    const char* what;
    std::vector<RangeVec> requests;  // the ranges of each chunk request, in order
    int64_t bytesSent;
    const char* text;
};

void PrintTo(const EfficiencyCase& c, std::ostream* os) {
    *os << c.what;
}

// Sends a sparse file of the largest size the base protocol carries, so that every range of the
// cases lies inside it.
class EfficiencyTest : public CTransferDlgTest,
                       public ::testing::WithParamInterface<EfficiencyCase> {
  protected:
    void SetUp() override {
        CTransferDlgTest::SetUp();
        ASSERT_TRUE(Start());
        const std::string path = WritePayload("sent.bin", "");
        std::filesystem::resize_file(path, 0xFFFFFFFFu);
        SendOffer(path);
    }
};

// The figure is the distinct bytes asked for in this session over the bytes sent, whatever the
// file's size.
TEST_P(EfficiencyTest, CompletionShowsTheEfficiency) {
    for (const RangeVec& ranges : GetParam().requests) {
        kv::CRangeList list;
        for (auto [start, end] : ranges) list.AddRange(start, end);
        kv::PackChunkRequests(kv::RangesOf(list.GetHead()), kv::Offsets::Bits32, 1024,
                              [&](std::span<const uint8_t> m) {
                                  PeerSend(std::vector<uint8_t>(m.begin(), m.end()));
                              });
    }
    Job().nBytesSent = GetParam().bytesSent;
    PeerSend(HeaderOnly(MSG_COMPLETE));
    EXPECT_EQ(dlg->State(), STATE_CLOSING);
    EXPECT_EQ(view.boxes, std::vector<std::string>{GetParam().text});
    EXPECT_TRUE(dlg->FileTransferred());
    EXPECT_TRUE(view.figures().bComplete);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, EfficiencyTest,
    ::testing::Values(
        EfficiencyCase{
            "resent chunks", {{{0, 1000000}}}, 1250000, "File send complete. efficiency: %80"},
        EfficiencyCase{"nothing sent", {{{0, 1000000}}}, 0, "File send complete. efficiency: %100"},
        EfficiencyCase{
            "sent three times", {{{0, 1000000}}}, 3000000, "File send complete. efficiency: %33"},
        // a resumed reception asks for its holes only
        EfficiencyCase{"resume",
                       {{{100, 200000}, {600000, 800100}}},
                       400000,
                       "File send complete. efficiency: %100"},
        EfficiencyCase{"later passes ask again",
                       {{{0, 1000000}}, {{0, 200000}, {500000, 550000}}},
                       1250000,
                       "File send complete. efficiency: %80"},
        EfficiencyCase{"overlapping requests",
                       {{{0, 600}, {400, 1000}}, {{900, 1200}}},
                       2400,
                       "File send complete. efficiency: %50"},
        EfficiencyCase{"3 GB in one pass",
                       {{{0, 3000000000u}}},
                       3000000000,
                       "File send complete. efficiency: %100"},
        EfficiencyCase{"4 GB less a byte, resent once",
                       {{{0, 0xFFFFFFFFu}}},
                       2 * int64_t{0xFFFFFFFF},
                       "File send complete. efficiency: %50"}),
    [](const ::testing::TestParamInfo<EfficiencyCase>& info) {
        std::string name;
        for (char c : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

// The union of the requested ranges, each distinct byte counted once.
TEST(RangeUnion, CountsEachRequestedByteOnce) {
    struct Case {
        const char* what;
        RangeVec added;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"nothing", {}, 0},
        {"empty and inverted ranges", {{5, 5}, {9, 3}}, 0},
        {"disjoint", {{0, 10}, {20, 30}}, 20},
        {"the same twice", {{0, 10}, {0, 10}}, 10},
        {"touching", {{0, 10}, {10, 20}}, 20},
        {"overlapping from below and above", {{10, 20}, {5, 12}, {18, 25}}, 20},
        {"one covering several", {{0, 2}, {4, 6}, {8, 10}, {1, 9}}, 10},
        {"inside another", {{0, 100}, {40, 60}}, 100},
        {"to the very end", {{0xFFFFFFF0u, 0xFFFFFFFFu}, {0, 0xFFFFFFF0u}}, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv::CRangeUnion u;
        for (auto [start, end] : c.added) u.Add(start, end);
        EXPECT_EQ(u.Bytes(), c.bytes);
    }
}

// The base pacing keeps the receiver's last report from one session to the next, as the job's
// peer rate does; a fast-lane session in between leaves nothing of its own controller behind.
TEST_F(SendingTest, NextSessionPacesFromTheLastReportedRate) {
    std::vector<uint8_t> report(kv::RATE_REPORT_SIZE);
    kv::BuildRateReport(report, 2048, 42.5f);
    PeerSend(report);
    // A reset, and "Reset NOW" where it only closes, end the session.
    const auto endSession = [&] {
        for (int i = 0; i < 2 && dlg->State() != STATE_WAITING && dlg->State() != STATE_READY; ++i)
            UserResets();
        if (dlg->State() == STATE_WAITING) dlg->OnTimer(kv::TIMER_WAIT);
        ASSERT_EQ(dlg->State(), STATE_READY);
    };
    endSession();
    EXPECT_EQ(Job().fPacingRateBps.load(), 43.5 * 1024);

    UserSendsFile(WritePayload("next.bin", "next"));
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    AgreeFastLane(kv::fastlane::FEATURE_FEEDBACK);
    EXPECT_EQ(Job().fPacingRateBps.load(), kv::CRateControl{}.PacingRate());
    endSession();
    EXPECT_EQ(Job().fPacingRateBps.load(), 43.5 * 1024);
    EXPECT_EQ(Job().nInflightCap.load(), 0u);
}
