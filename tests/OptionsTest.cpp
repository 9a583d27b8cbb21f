// The options command: what it stores in each state, and how it changes a running transfer.
#include "tests/EngineFixture.h"

namespace {

OptionsValues Values(bool tcp, int packetSize = 2048, int rateMode = RATE_LIMIT, float kps = 16.0f,
                     bool wantExit = false) {
    OptionsValues o;
    o.nPacketSize = packetSize;
    o.nRateMode = rateMode;
    o.fLimitKps = kps;
    o.bWantExit = wantExit;
    o.bTcpFallback = tcp;
    return o;
}

class OptionsTest : public CTransferDlgTest {
  protected:
    void Choose(std::optional<OptionsValues> values) {
        view.options = values;
        dlg->OnOptions();
    }
    void ExpectSetTransport(std::span<const uint8_t> msg, uint32_t transport) {
        ASSERT_EQ(msg.size(), kv::SET_TRANSPORT_SIZE);
        EXPECT_EQ(msg[0], MSG_SET_TRANSPORT);
        auto change = kv::ReadSetTransport(msg);
        EXPECT_EQ(change.nTransport, transport);
        EXPECT_EQ(change.nDataPort, static_cast<uint32_t>(dlg->m_job.nLocalDataPort.load()));
    }
    std::string Payload() { return WritePayload("payload.bin", std::string(5000, 'p')); }
};

TEST_F(OptionsTest, TheDialogShowsTheCurrentSettings) {
    OptionsValues start = Values(true, 512, RATE_FULL, 3.5f, true);
    ASSERT_TRUE(Start({}, start));
    Choose(std::nullopt);
    ASSERT_TRUE(view.shownOptions);
    EXPECT_EQ(view.shownOptions->nPacketSize, 512);
    EXPECT_EQ(view.shownOptions->nRateMode, RATE_FULL);
    EXPECT_FLOAT_EQ(view.shownOptions->fLimitKps, 3.5f);
    EXPECT_TRUE(view.shownOptions->bWantExit);
    EXPECT_TRUE(view.shownOptions->bTcpFallback);
    EXPECT_FALSE(view.shownOptions->bMultiServer);
}

TEST_F(OptionsTest, CancelChangesNothing) {
    ASSERT_TRUE(Start());
    Choose(std::nullopt);
    EXPECT_EQ(dlg->m_nPacketSize, 1024);
    EXPECT_EQ(dlg->m_job.nRateMode.load(), RATE_AUTO);
    EXPECT_FLOAT_EQ(dlg->m_job.fLimitKps.load(), 8.0f);
    EXPECT_FALSE(dlg->m_bWantExit);
    EXPECT_FALSE(dlg->m_bTcpFallback);
}

TEST_F(OptionsTest, OutsideATransferTheValuesAreStoredAndNothingIsSent) {
    ASSERT_TRUE(Start());
    Choose(Values(true, 2048, RATE_LIMIT, 16.0f, true));
    EXPECT_EQ(dlg->m_nPacketSize, 2048);
    EXPECT_EQ(dlg->m_job.nPacketSize.load(), 2048);
    EXPECT_EQ(dlg->m_job.nRateMode.load(), RATE_LIMIT);
    EXPECT_FLOAT_EQ(dlg->m_job.fLimitKps.load(), 16.0f);
    EXPECT_TRUE(dlg->m_bWantExit);
    EXPECT_TRUE(dlg->m_bTcpFallback);
    EXPECT_EQ(dlg->m_nTransport, TRANSPORT_UDP);  // only the next transfer uses TCP
    EXPECT_TRUE(dlg->m_outQueue.IsEmpty());
}

TEST_F(OptionsTest, WhileReceivingOnlyTheFlagIsStored) {
    ASSERT_TRUE(Start());
    HoldTimers();
    ReceiveOffer(3000);
    for (int i = 0; i < 3; ++i) Tick();  // reply, chunk request, pass start
    Choose(Values(true));
    EXPECT_TRUE(dlg->m_bTcpFallback);
    EXPECT_EQ(dlg->m_nTransport, TRANSPORT_UDP);
    EXPECT_TRUE(TickSendsNothing());
}

TEST_F(OptionsTest, SwitchingToTcpWhileAskingAnnouncesItAndWaitsForTheNewPort) {
    ASSERT_TRUE(Start());
    HoldTimers();
    dlg->m_shared->evTcpPort.Set();  // left set by an earlier TCP transfer
    dlg->m_strCmdFile = Payload();
    view.address = "127.0.0.1:" + std::to_string(peer.port);
    dlg->OnSendFile();
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    Choose(Values(true));
    EXPECT_EQ(dlg->m_nTransport, TRANSPORT_TCP);
    EXPECT_EQ(dlg->m_job.nTransport.load(), TRANSPORT_TCP);
    EXPECT_FALSE(dlg->m_shared->evTcpPort.IsSet());
    EXPECT_EQ(Tick()[0], MSG_SEND_REQUEST);
    ExpectSetTransport(Tick(), TRANSPORT_TCP);
}

TEST_F(OptionsTest, ChangesWhileSendingHoldTheThreadAndAnnounceTheTransport) {
    ASSERT_TRUE(Start());
    HoldTimers();
    SendOffer(Payload());
    dlg->m_shared->evTcpPort.Set();

    Choose(Values(true, 4096, RATE_FULL));
    EXPECT_EQ(dlg->m_job.nPacketSize.load(), 4096);
    EXPECT_EQ(dlg->m_job.nRateMode.load(), RATE_FULL);
    EXPECT_EQ(dlg->m_job.nTransport.load(), TRANSPORT_TCP);
    EXPECT_FALSE(dlg->m_shared->evTcpPort.IsSet());
    EXPECT_FALSE(dlg->m_job.bStop.load());
    EXPECT_TRUE(dlg->m_shared->evResume.IsSet());
    ExpectSetTransport(Tick(), TRANSPORT_TCP);

    Choose(Values(false, 4096, RATE_FULL));
    EXPECT_EQ(dlg->m_job.nTransport.load(), TRANSPORT_UDP);
    ExpectSetTransport(Tick(), TRANSPORT_UDP);

    // No change of transport: nothing is sent, but the thread is still stopped and resumed.
    Choose(Values(false, 1024, RATE_LIMIT, 50.0f));
    EXPECT_FLOAT_EQ(dlg->m_job.fLimitKps.load(), 50.0f);
    EXPECT_FALSE(dlg->m_job.bStop.load());
    EXPECT_TRUE(dlg->m_shared->evResume.IsSet());
    EXPECT_TRUE(TickSendsNothing());
}

TEST_F(OptionsTest, ATransferThatEndsWhileTheDialogIsOpenGetsTheValuesAsOutsideOne) {
    ASSERT_TRUE(Start());
    HoldTimers();
    SendOffer(Payload());
    view.whileOpen = [&] { dlg->SetState(STATE_READY); };
    Choose(Values(true));
    EXPECT_EQ(dlg->m_nTransport, TRANSPORT_UDP);
    EXPECT_TRUE(dlg->m_bTcpFallback);
    EXPECT_EQ(dlg->m_nPacketSize, 2048);
    EXPECT_TRUE(dlg->m_outQueue.IsEmpty());
}

}  // namespace
