// With a code the request names no file: the sending engine puts a neutral name in it and tells
// the real one (with the file's time) under the keys; the receiving engine asks, saves and
// resumes under the real one.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "protocol/SealedName.h"
#include "tests/SealedPeer.h"

namespace {

constexpr const char* kRealName = "quarterly report.pdf";
constexpr uint64_t kMtimeNs = 1'700'000'000'123'456'789ull;

bool Holds(std::span<const uint8_t> bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

kv::CommandLine WithCode(const std::string& code) {
    kv::CommandLine cmd;
    cmd.strCode = code;
    return cmd;
}

class SealedNameSender : public CTransferDlgTest {
  protected:
    std::string TimedPayload() {
        const std::string path = WritePayload(kRealName, std::string(5000, 'x'));
        const timespec times[2] = {
            {0, UTIME_OMIT}, {time_t(kMtimeNs / 1'000'000'000), long(kMtimeNs % 1'000'000'000)}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }
    // What leaves first when the user sends the payload with cmd.
    std::vector<uint8_t> Request(const kv::CommandLine& cmd) {
        EXPECT_TRUE(Start(cmd));
        HoldTimers();
        UserSendsFile(TimedPayload());
        return Tick(false);
    }
};

// Only a code makes the request neutral; without one the peer, whoever it is, gets the real
// name as it always did.
TEST_F(SealedNameSender, OnlyACodeTakesTheNameAndTimeOutOfTheRequest) {
    kv::CommandLine sealed;
    sealed.bSealed = true;
    struct Case {
        const char* what;
        kv::CommandLine cmd;
        bool neutral;
    };
    const Case cases[] = {
        {"no option", {}, false},
        {"/sealed", sealed, false},
        {"/classic", ClassicCmd(), false},
        {"/code:", WithCode("tulip"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto request = Request(c.cmd);
        const auto fields = kv::ReadSendRequest(request);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->szFileName, c.neutral ? kv::NEUTRAL_NAME : kRealName);
        EXPECT_EQ(Holds(request, kRealName), !c.neutral);
        if (const auto offer = fl::ReadOffer(request)) {
            EXPECT_EQ((offer->features & fl::FEATURE_SEALED_NAME) != 0, c.neutral);
            const auto file = kv::ReadOfferedFile(request);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->nMtimeNs, c.neutral ? 0 : kMtimeNs);
        } else {
            EXPECT_FALSE(c.neutral);
        }
        dlg->DestroyWindow();
        dlg.reset();
        peer.Drain();
    }
}

// The first thing sealed after the keys is the real name and time, and only a copy with the
// keys reads it.
TEST_F(SealedNameSender, WithACodeTheNameFollowsUnderTheKeys) {
    const auto request = Request(WithCode("tulip"));
    const auto offer = fl::ReadOffer(request);
    ASSERT_TRUE(offer);
    seal::ReceiverHandshake receiver(request, offer->nonce, "tulip", peerSession);
    peer.Send(receiver.Hello(), dlg->LocalPort());
    std::vector<uint8_t> reply;
    std::vector<std::vector<uint8_t>> records;
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& msg : peer.Drain(10)) {
            if (msg[0] == seal::MSG_SEAL_REPLY) reply = msg;
            if (msg[0] == seal::MSG_SEALED) records.push_back(msg);
        }
        return !reply.empty() && !records.empty();
    }));
    for (const auto& record : records) EXPECT_FALSE(Holds(record, kRealName));
    const auto keys = receiver.OnReply(reply);
    ASSERT_TRUE(keys);
    kv::SealedLink link(*keys, false);
    std::vector<uint8_t> out(kv::MAX_MESSAGE);
    const auto inner = link.Open(records.front(), out);
    ASSERT_TRUE(inner);
    const auto told = kv::ReadFileName(*inner);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->strName, kRealName);
    EXPECT_EQ(told->nMtimeNs, kMtimeNs);
}

class SealedNameReceiver : public SealedEngineTest {
  protected:
    static constexpr uint32_t kChunk = 1000;
    static constexpr uint32_t kSize = 3 * kChunk + 10;

    // A sealed session offered under the neutral name; the engine has its keys and waits.
    void AgreeNeutral() {
        std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
        kv::BuildSendRequest(request, kSize, TRANSPORT_UDP, peer.port, kv::NEUTRAL_NAME);
        ASSERT_TRUE(
            kv::WriteOfferWithFile(request, kNonce, kWide | fl::FEATURE_SEALED_NAME, {kSize, 0}));
        Agree(
            "tulip", WithCode("tulip"), [] {}, 0, request);
        ASSERT_TRUE(m_link);
        view.savePath = (dir / kRealName).string();
        Pump(30);
        EXPECT_TRUE(view.questions.empty()) << "asked before the name came";
        EXPECT_EQ(dlg->State(), STATE_PROMPT);
    }
    void TellName(uint64_t mtime) {
        std::vector<uint8_t> msg(kv::FILE_NAME_HEAD_SIZE + kv::FILE_NAME_FIELD);
        msg.resize(kv::BuildFileName(msg, {mtime, kRealName}));
        peer.Send(Sealed(msg, peerSeq++), dlg->LocalPort());
        PumpUntil([&] { return !view.questions.empty(); });
    }
    void SendChunks(std::initializer_list<uint32_t> chunks) {
        for (const uint32_t no : chunks)
            peer.Send(SealedChunk(no * kChunk, no < 3 ? kChunk : 10, no), dlg->LocalPort());
        Pump(50);
    }
    void ExpectReceived() {
        peer.Send(SealedDigest(FileBytes(0, kSize)), dlg->LocalPort());
        ASSERT_TRUE(PumpUntil([&] { return dlg->State() != STATE_RECEIVING; }));
        EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
        std::ifstream in(dir / kRealName, std::ios::binary);
        EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}),
                  FileBytes(0, kSize));
        EXPECT_FALSE(std::filesystem::exists(dir / kv::NEUTRAL_NAME));
    }
    // The engine goes, as the program would end, and a fresh one takes the next session.
    void NextSession() {
        dlg->DestroyWindow();
        dlg.reset();
        peerSeq = 0;
        ++peerSession;
        view.questions.clear();
        view.saveDialogs.clear();
        view.boxes.clear();
        view.answers.clear();
        peer.Drain();
    }
};

TEST_F(SealedNameReceiver, TheQuestionTheSaveDialogAndTheFileTakeTheSealedName) {
    AgreeNeutral();
    TellName(kMtimeNs);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_NE(view.questions[0].find(kRealName), std::string::npos) << view.questions[0];
    EXPECT_EQ(view.questions[0].find(kv::NEUTRAL_NAME), std::string::npos) << view.questions[0];
    EXPECT_EQ(view.saveDialogs, std::vector<std::string>{kRealName});
    SendChunks({0, 1, 2, 3});
    ExpectReceived();
}

// The log of an interrupted reception is the real name's, and holds for the time told under
// the keys: another time starts afresh, the same one resumes.
TEST_F(SealedNameReceiver, AnInterruptedReceptionResumesUnderTheRealNameAndTime) {
    AgreeNeutral();
    TellName(kMtimeNs);
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    SendChunks({0, 2});
    peer.Send(Sealed(HeaderOnly(MSG_CLOSE), peerSeq++), dlg->LocalPort());
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() != STATE_RECEIVING; }));
    EXPECT_TRUE(std::filesystem::exists(dir / "scratch" / (std::string(kRealName) + ".kv")));

    NextSession();
    AgreeNeutral();
    view.answers = {false};
    TellName(kMtimeNs + 1);
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_EQ(view.questions[0].find("Resuming"), std::string::npos) << view.questions[0];

    NextSession();
    AgreeNeutral();
    TellName(kMtimeNs);
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_NE(view.questions[0].find("Resuming: 2.0 KiB of 2.9 KiB already here"),
              std::string::npos)
        << view.questions[0];
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
    EXPECT_NE(view.model.strStatus.find("Resuming"), std::string::npos) << view.model.strStatus;
    SendChunks({1, 3});
    ExpectReceived();
}

// A name no sender would tell ends the session before anyone is asked.
TEST_F(SealedNameReceiver, ASealedNameWithADirectoryPartEndsTheSession) {
    for (const std::string name : {"../x", "a/b", ".."}) {
        SCOPED_TRACE(name);
        AgreeNeutral();
        std::vector<uint8_t> msg(kv::FILE_NAME_HEAD_SIZE + kv::FILE_NAME_FIELD);
        msg.resize(kv::BuildFileName(msg, {0, name}));
        peer.Send(Sealed(msg, peerSeq++), dlg->LocalPort());
        ASSERT_TRUE(PumpUntil([&] { return dlg->State() != STATE_PROMPT; }));
        EXPECT_TRUE(view.questions.empty());
        EXPECT_EQ(view.boxes, std::vector<std::string>{"Bad datagram, transfer terminated."});
        NextSession();
    }
}

}  // namespace
