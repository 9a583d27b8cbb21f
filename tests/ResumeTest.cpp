// The scratch-file steps of a reception inside the engine: a fresh log, a resumed one, a log
// that is already complete, and the failures around them.
#include <cerrno>
#include <cstring>

#include "options/Stats.h"
#include "platform/Format.h"
#include "scratch/ScratchFile.h"
#include "tests/EngineFixture.h"

using kv::Format;

namespace {

constexpr uint32_t kFileSize = 3000;

// Notes at each box whether the received file exists yet.
class SnoopingView : public RecordingView {
  public:
    std::filesystem::path output;
    std::vector<bool> outputExisted;
    void MessageBox(const std::string& text, kv::BoxIcon icon) override {
        outputExisted.push_back(std::filesystem::exists(output));
        RecordingView::MessageBox(text, icon);
    }
};

}  // namespace

class ResumeTest : public CTransferDlgTest {
  protected:
    std::filesystem::path Scratch() const { return dir / "scratch" / "data.bin.kv"; }
    std::filesystem::path Output() const { return dir / "received-data.bin"; }

    // A log of the file's bytes in records (offset, length), then `tail` raw bytes.
    void WriteLog(uint32_t fileSize, std::initializer_list<std::pair<uint32_t, uint16_t>> records,
                  const std::string& tail = "", std::optional<std::filesystem::path> at = {}) {
        std::ofstream log(at.value_or(Scratch()), std::ios::binary | std::ios::trunc);
        kv::WriteScratchHeader(log, fileSize);
        for (auto [offset, length] : records) {
            std::vector<uint8_t> record(kv::SCRATCH_RECORD_HEAD);
            for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(offset >> (8 * i));
            record[4] = static_cast<uint8_t>(length);
            record[5] = static_cast<uint8_t>(length >> 8);
            auto data = FileBytes(offset, length);
            record.insert(record.end(), data.begin(), data.end());
            ASSERT_TRUE(kv::AppendScratchRecord(log, record));
        }
        log << tail;
    }

    // Starts the engine on the snooping view, whose boxes see the output file's state.
    void StartSnooping() {
        kv::CommandLine cmd;
        kv::Fd probe = kv::OpenUdp(0);
        cmd.nPort = kv::LocalPort(probe.Get());
        probe.Close();
        snoop.output = Output();
        dlg = std::make_unique<kv::CTransferDlg>(snoop, kv::CTransferDlg::Settings{cmd, {}});
        dlg->SetClock({.ms = [this] { return clock; }});
        ASSERT_TRUE(dlg->OnInitDialog());
    }

    // The peer offers data.bin and the user saves it at savePath; for offers that never
    // settle in the receiving state.
    void Offer(RecordingView& v, const std::filesystem::path& savePath) {
        std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
        kv::BuildSendRequest(request, kFileSize, TRANSPORT_UDP, peer.port, "data.bin");
        v.answers.push_back(true);
        v.savePath = savePath.string();
        PeerSend(request);
        ASSERT_TRUE(
            PumpUntil([&] { return dlg->State() != STATE_READY && dlg->State() != STATE_PROMPT; }));
    }

    SnoopingView snoop;
};

TEST_F(ResumeTest, MatchingLogResumesAndAsksOnlyForTheMissingBytes) {
    ASSERT_TRUE(Start());
    // Interrupted 3 bytes into the head of a third record.
    WriteLog(kFileSize, {{0, 1000}, {2000, 500}}, std::string("\x10\x00\x00", 3));
    ReceiveOffer(kFileSize);
    EXPECT_EQ(BytesDone(), 1500u);
    EXPECT_EQ(std::filesystem::file_size(Scratch()), 15u + 1006 + 506);
    // A log of the base format was written for a file of this name and size, whichever it was:
    // the user is told it is taken up, in the offer's question and in the status line.
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_TRUE(view.questions[0].ends_with("?\nResuming: 1.5 KiB of 2.9 KiB already here"))
        << view.questions[0];
    EXPECT_EQ(view.model.strStatus, "Receiving file " + Output().string() +
                                        "... Resuming: 1.5 KiB of 2.9 KiB already here");
    auto sent = TickAll();
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(sent[1][0], MSG_CHUNK_REQUEST);
    ASSERT_EQ(kv::ReadRangeCount(sent[1]), 2u);
    EXPECT_EQ(kv::ReadRangePair(sent[1], 0), std::make_pair(1000u, 2000u));
    EXPECT_EQ(kv::ReadRangePair(sent[1], 1), std::make_pair(2500u, kFileSize));
    EXPECT_EQ(sent[2][0], MSG_PASS_START);

    PeerData(2500, FileBytes(2500, 500));
    EXPECT_EQ(view.figures().strKeptPath, Scratch().string());
    PeerData(1000, FileBytes(1000, 1000));
    EXPECT_EQ(dlg->State(), STATE_CLOSING);
    // The summary's figures: what was already here, and time between the first chunk and the
    // last.
    EXPECT_EQ(view.figures().nBytesResumed, 1500u);
    EXPECT_GT(view.figures().nDataUs, 0u);
    EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
    EXPECT_EQ(ReadText(Output()), Text(FileBytes(0, kFileSize)));
    EXPECT_FALSE(std::filesystem::exists(Scratch()));
}

TEST_F(ResumeTest, CompleteLogIsKnittedBeforeItIsAnnounced) {
    StartSnooping();
    WriteLog(kFileSize, {{0, 2000}, {1500, 1500}});
    Offer(snoop, Output());
    EXPECT_EQ(snoop.boxes, std::vector<std::string>{"File received."});
    EXPECT_EQ(snoop.outputExisted, std::vector<bool>{true});
    EXPECT_EQ(ReadText(Output()), Text(FileBytes(0, kFileSize)));
    EXPECT_FALSE(std::filesystem::exists(Scratch()));
    EXPECT_EQ(snoop.model.strPercent, "116% complete");  // 3500 bytes logged, 500 twice
    EXPECT_EQ(dlg->State(), STATE_CLOSING);
    EXPECT_FALSE(TimerRunning(kv::TIMER_STATS));
    EXPECT_TRUE(dlg->FileTransferred());
    std::vector<uint8_t> types;
    for (auto& msg : TickAll()) types.push_back(msg[0]);
    EXPECT_EQ(types, (std::vector<uint8_t>{MSG_SEND_REPLY, MSG_COMPLETE, MSG_CLOSE}));
}

TEST_F(ResumeTest, CompleteLogThatCannotBeKnittedIsNotAnnounced) {
    StartSnooping();
    WriteLog(kFileSize, {{0, 3000}});
    std::filesystem::create_directory(dir / "a-directory");
    Offer(snoop, dir / "a-directory");
    EXPECT_EQ(snoop.boxes, (std::vector<std::string>{"Could not open output file for knitting!"}));
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_TRUE(Ended());
    EXPECT_TRUE(std::filesystem::exists(Scratch()));
    EXPECT_FALSE(dlg->FileTransferred());
}

// A name of 253 to 255 bytes is a valid file name, but "<name>.kv" is not.
TEST_F(ResumeTest, LongestFileNamesHaveALogThatTheNextOfferFinds) {
    ASSERT_TRUE(Start());
    const std::string name(255, 'n');
    const auto log = dir / "scratch" / kv::ScratchFileName(name);
    WriteLog(kFileSize, {{0, 1000}}, "", log);
    ReceiveOffer(kFileSize, name);
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_EQ(ScratchLog(), log);
    EXPECT_EQ(BytesDone(), 1000u);
    EXPECT_EQ(Missing(), (RangeVec{{1000, kFileSize}}));
}

TEST_F(ResumeTest, ScratchFileThatCannotBeCreatedEndsTheProgram) {
    ASSERT_TRUE(Start());
    std::filesystem::remove_all(dir / "scratch");
    Offer(view, Output());
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_TRUE(Ended());
    const std::string log = Scratch().string();
    EXPECT_EQ(view.boxes,
              std::vector<std::string>{Format("Could not open scratch receive file: %d!\n%s: %s",
                                              ENOENT, log.c_str(), std::strerror(ENOENT))});
}

TEST_F(ResumeTest, LogOfAnotherSizeIsDiscarded) {
    ASSERT_TRUE(Start());
    WriteLog(kFileSize - 1, {{0, 1000}});
    ReceiveOffer(kFileSize);
    EXPECT_EQ(BytesDone(), 0u);
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_TRUE(view.questions[0].ends_with(" ?")) << view.questions[0];
    EXPECT_TRUE(view.model.strStatus.ends_with("...")) << view.model.strStatus;
    EXPECT_EQ(Missing(), (RangeVec{{0, kFileSize}}));
    ASSERT_EQ(ScratchLog(), Scratch());  // written through
    std::ostringstream fresh;
    kv::WriteScratchHeader(fresh, kFileSize);
    EXPECT_EQ(ReadText(Scratch()), fresh.str());
    auto sent = TickAll();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(kv::ReadRangePair(sent[1], 0), std::make_pair(0u, kFileSize));
}
