// The options command: what it stores in each state, and how it changes a running transfer.
#include "tests/EngineFixture.h"

namespace {

// The defaults differ from what CancelChangesNothing finds after a plain Start(), which is 1024
// bytes, RATE_AUTO and 8 K/s, so a test can tell a stored value from one left alone. bMultiServer
// is not set here and keeps the default of the struct.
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

// Each test puts the engine into a state, passes values through the options dialog with Choose(),
// and then looks at the job, the known peer and the messages that leave on the following ticks.
class OptionsTest : public CTransferDlgTest {
  protected:
    // An empty optional stands for Cancel. The value has to be in the view before OnOptions()
    // runs, since that call collects the user's answer.
    void Choose(std::optional<OptionsValues> values) {
        view.options = values;
        dlg->OnOptions();
    }
    // What the dialog shows when the user opens it again (and cancels).
    OptionsValues Shown() {
        // Cleared first, so that values left from an earlier opening cannot pass for those of this
        // one.
        view.shownOptions.reset();
        Choose(std::nullopt);
        EXPECT_TRUE(view.shownOptions);
        // EXPECT_TRUE lets the function go on after a failure, so an empty optional must not be
        // dereferenced here.
        return view.shownOptions.value_or(OptionsValues{});
    }
    void ExpectSetTransport(std::span<const uint8_t> msg, uint32_t transport) {
        // The size is asserted before msg[0] is read and the parsed result is dereferenced. A
        // failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(msg.size(), kv::SET_TRANSPORT_SIZE);
        EXPECT_EQ(msg[0], MSG_SET_TRANSPORT);
        auto change = *kv::ReadSetTransport(msg);
        EXPECT_EQ(change.nTransport, transport);
        EXPECT_EQ(change.nDataPort, static_cast<uint32_t>(Job().nLocalDataPort.load()));
    }
    // 5000 bytes exceed even the largest packet size chosen below, 4096, so the file needs more
    // than one packet.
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
    OptionsValues shown = Shown();
    EXPECT_EQ(shown.nPacketSize, 1024);
    EXPECT_FALSE(shown.bWantExit);
    EXPECT_FALSE(shown.bTcpFallback);
    EXPECT_EQ(Job().nRateMode.load(), RATE_AUTO);
    EXPECT_FLOAT_EQ(Job().fLimitKps.load(), 8.0f);
}

TEST_F(OptionsTest, OutsideATransferTheValuesAreStoredAndNothingIsSent) {
    ASSERT_TRUE(Start());
    // Discards what starting up sent, so the check for emptiness below covers the options command
    // alone.
    TakeSent();
    Choose(Values(true, 2048, RATE_LIMIT, 16.0f, true));
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_FALSE(AwaitingAck());
    EXPECT_EQ(Job().nPacketSize.load(), 2048);
    EXPECT_EQ(Job().nRateMode.load(), RATE_LIMIT);
    EXPECT_FLOAT_EQ(Job().fLimitKps.load(), 16.0f);
    EXPECT_EQ(PeerAsKnown().transport, TRANSPORT_UDP);  // only the next transfer uses TCP
    OptionsValues shown = Shown();
    EXPECT_EQ(shown.nPacketSize, 2048);
    EXPECT_TRUE(shown.bWantExit);
    EXPECT_TRUE(shown.bTcpFallback);
}

TEST_F(OptionsTest, WhileReceivingOnlyTheFlagIsStored) {
    ASSERT_TRUE(Start());
    HoldTimers();
    ReceiveOffer(3000);
    for (int i = 0; i < 3; ++i) Tick();  // reply, chunk request, pass start
    Choose(Values(true));
    EXPECT_EQ(PeerAsKnown().transport, TRANSPORT_UDP);
    EXPECT_TRUE(TickSendsNothing());
    EXPECT_TRUE(Shown().bTcpFallback);
}

TEST_F(OptionsTest, SwitchingToTcpWhileAskingAnnouncesItAndWaitsForTheNewPort) {
    ASSERT_TRUE(Start(ClassicCmd()));
    HoldTimers();
    Link().evTcpPort.Set();  // left set by an earlier TCP transfer
    UserSendsFile(Payload());
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    Choose(Values(true));
    EXPECT_EQ(PeerAsKnown().transport, TRANSPORT_TCP);
    EXPECT_EQ(Job().nTransport.load(), TRANSPORT_TCP);
    // An event still set would let a wait for the peer's port end at once, on the port of the
    // earlier transfer.
    EXPECT_FALSE(Link().evTcpPort.IsSet());
    // The request was queued on entering the asking state, so it leaves on the first tick and the
    // change of transport follows on the second.
    EXPECT_EQ(Tick()[0], MSG_SEND_REQUEST);
    ExpectSetTransport(Tick(), TRANSPORT_TCP);
}

TEST_F(OptionsTest, ChangesWhileSendingHoldTheThreadAndAnnounceTheTransport) {
    ASSERT_TRUE(Start());
    HoldTimers();
    SendOffer(Payload());
    // Set by hand, so that finding it clear after the switch shows that the command cleared it.
    Link().evTcpPort.Set();

    Choose(Values(true, 4096, RATE_FULL));
    EXPECT_EQ(Job().nPacketSize.load(), 4096);
    EXPECT_EQ(Job().nRateMode.load(), RATE_FULL);
    EXPECT_EQ(Job().nTransport.load(), TRANSPORT_TCP);
    EXPECT_FALSE(Link().evTcpPort.IsSet());
    // The stop is over by the time the command returns: a bStop left true, or an evResume left
    // clear, would leave the sending thread halted.
    EXPECT_FALSE(Job().bStop.load());
    EXPECT_TRUE(Link().evResume.IsSet());
    ExpectSetTransport(Tick(), TRANSPORT_TCP);

    // Only the transport differs from the previous choice, and going back to UDP is announced just
    // as going to TCP was.
    Choose(Values(false, 4096, RATE_FULL));
    EXPECT_EQ(Job().nTransport.load(), TRANSPORT_UDP);
    ExpectSetTransport(Tick(), TRANSPORT_UDP);

    // No change of transport: nothing is sent, but the thread is still stopped and resumed.
    Choose(Values(false, 1024, RATE_LIMIT, 50.0f));
    EXPECT_FLOAT_EQ(Job().fLimitKps.load(), 50.0f);
    EXPECT_FALSE(Job().bStop.load());
    EXPECT_TRUE(Link().evResume.IsSet());
    EXPECT_TRUE(TickSendsNothing());
}

TEST_F(OptionsTest, ATransferThatEndsWhileTheDialogIsOpenGetsTheValuesAsOutsideOne) {
    ASSERT_TRUE(Start());
    HoldTimers();
    SendOffer(Payload());
    // The state changes between opening the dialog and taking its answer. The command has to go by
    // the state it finds afterwards: going by the earlier one, it would switch the peer to TCP and
    // queue an announcement for a transfer that has ended.
    view.whileOpen = [&] { dlg->SetState(STATE_READY); };
    Choose(Values(true));
    EXPECT_EQ(PeerAsKnown().transport, TRANSPORT_UDP);
    EXPECT_FALSE(AwaitingAck());
    OptionsValues shown = Shown();
    EXPECT_TRUE(shown.bTcpFallback);
    EXPECT_EQ(shown.nPacketSize, 2048);
}

}  // namespace
