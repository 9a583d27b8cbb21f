// /timeout:S: a session whose peer has sent nothing for S seconds ends. The engine's clock is
// the test's, and the test takes each look at the silence itself, so that a late timer tick
// cannot change what is seen; the end-to-end tests run the real timer.
#include "tests/EngineFixture.h"

namespace {

constexpr int kLimitS = 15;

class PeerTimeoutTest : public CTransferDlgTest {
  protected:
    bool StartWithTimeout(int seconds = kLimitS) {
        kv::CommandLine cmd;
        cmd.nTimeoutS = seconds;
        return Start(cmd);
    }
    // Offers a file to the peer, which stays silent.
    void AskSilentPeer() {
        UserSendsFile(WritePayload("a.bin", "payload"));
        ASSERT_EQ(dlg->State(), STATE_ASKING);
    }
    // Lets time pass on the engine's clock, then gives it a look at the silence.
    void Wait(uint32_t ms) {
        clock += ms;
        OnPeerTimeoutTick();
    }
    // A datagram from the peer, seen by the engine once its acknowledgement is back.
    void PeerRateReport() {
        std::vector<uint8_t> report(kv::RATE_REPORT_SIZE);
        kv::BuildRateReport(report, 5, 1.0f);
        PeerSend(report);
        ASSERT_EQ(peer.Receive().size(), kv::ACK_SIZE);
    }
    const std::string kEnded =
        "No answer from remote site for " + std::to_string(kLimitS) + " seconds! Session ended.";
};

TEST_F(PeerTimeoutTest, SilentPeerEndsTheSessionAfterTheLimitAndIsToldSo) {
    ASSERT_TRUE(StartWithTimeout());
    AskSilentPeer();
    Wait(0);  // the wait begins
    Wait(kLimitS * 1000 - 1);
    EXPECT_EQ(dlg->State(), STATE_ASKING);
    EXPECT_TRUE(view.boxes.empty());
    peer.Drain();
    Wait(1);
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_EQ(view.boxes, std::vector<std::string>{kEnded});
    int closes = 0;
    for (const auto& msg : peer.Drain())
        if (msg.size() == kv::HEADER_SIZE && msg[0] == MSG_CLOSE) ++closes;
    EXPECT_EQ(closes, 3);
}

TEST_F(PeerTimeoutTest, EveryDatagramFromThePeerRestartsTheCount) {
    ASSERT_TRUE(StartWithTimeout());
    SendOffer(WritePayload("a.bin", "payload"));
    for (int i = 0; i < 4; ++i) {
        Wait(10000);
        PeerRateReport();
        Wait(kLimitS * 1000 - 10001);
        ASSERT_EQ(dlg->State(), STATE_SENDING) << i;
    }
    // Nobody else's datagram counts.
    TestPeer stranger;
    stranger.SendStamped(HeaderOnly(MSG_PASS_DONE), 0, peerSession, dlg->LocalPort());
    Pump(100);
    Wait(10001);
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_EQ(view.boxes, std::vector<std::string>{kEnded});
}

TEST_F(PeerTimeoutTest, TheLocalUsersAnswerIsNoSilenceOfThePeer) {
    ASSERT_TRUE(StartWithTimeout());
    view.whileOpen = [&] {
        Wait(0);
        Wait(60000);
    };
    ReceiveOffer(5000);
    Wait(kLimitS * 1000 - 1000);
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(PeerTimeoutTest, WithoutTheOptionThePeerIsWaitedForAsBefore) {
    ASSERT_TRUE(Start());
    AskSilentPeer();
    clock += 1000000;
    Pump(1200);  // a second's worth of timer ticks, had the option started its timer
    EXPECT_EQ(dlg->State(), STATE_ASKING);
    EXPECT_TRUE(view.boxes.empty());
}

}  // namespace
