// Start-up, the state machine and the window's commands.
#include <QTimer>
#include <set>

#include "platform/Format.h"
#include "tests/EngineFixture.h"

using kv::Format;

namespace {

struct Expect {
    int id;
    const char* caption;  // nullptr: any
    bool enabled;
};

// Checks just the controls listed; one left out of the list may have any caption and may be
// enabled or not. The trace carries the control's id, so a failure names the row.
void ExpectControls(const kv::DialogModel& m, std::initializer_list<Expect> expected) {
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(m.Control(e.id).bEnabled, e.enabled);
        if (e.caption) {
            EXPECT_EQ(m.Control(e.id).strCaption, e.caption);
        }
    }
}

}  // namespace

// The expected status is built from LocalPort(), so it has to show the port really bound,
// whichever one start-up ended up with. The data port must be known by then too, and a normal
// start opens no message box.
TEST_F(CTransferDlgTest, StartsReadyShowingTheBoundPort) {
    ASSERT_TRUE(Start());
    EXPECT_EQ(dlg->State(), STATE_READY);
    EXPECT_EQ(view.model.strTitle, "Kestrovan");
    EXPECT_EQ(view.model.strStatus, Format("Ready.. listening at %s : %d",
                                           kv::GetLocalIpText().c_str(), dlg->LocalPort()));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "scratch"));
    EXPECT_NE(Job().nLocalDataPort.load(), 0);
    EXPECT_TRUE(view.boxes.empty());
}

// Both descriptors stay open to the end of the test, so the two ports are occupied in both rounds.
// It makes no difference if opening the usual port fails here, because then another program is
// holding it.
TEST_F(CTransferDlgTest, FallsBackToAFreePortWhenTheWantedOnesAreTaken) {
    kv::Fd taken = kv::OpenUdp(0);
    kv::Fd usual =
        kv::OpenUdp(kv::DEFAULT_PORT);  // a second copy holds 25999 (or someone else does)
    // Neither 0 nor the number of a port already held may stop start-up: in both rounds the
    // program has to end up on some third port and show that one in its status.
    for (int wanted : {0, int(kv::LocalPort(taken.Get()))}) {
        SCOPED_TRACE(wanted);
        kv::CommandLine cmd;
        cmd.nPort = wanted;
        ASSERT_TRUE(StartAsGiven(cmd));
        EXPECT_NE(dlg->LocalPort(), kv::LocalPort(taken.Get()));
        EXPECT_NE(dlg->LocalPort(), kv::DEFAULT_PORT);
        EXPECT_NE(view.model.strStatus.find(Format(" : %d", dlg->LocalPort())), std::string::npos);
        dlg->DestroyWindow();
        dlg.reset();
    }
}

TEST_F(CTransferDlgTest, ScratchDirectoryThatCannotBeMadeFailsStartUp) {
    // The stream is a temporary, closed at the end of this statement, so the plain file is in
    // place before start-up runs. A path that goes through a plain file as if it were a directory
    // fails with ENOTDIR, the number expected in the box.
    std::ofstream(dir / "plain") << "a file where a directory should be";
    kv::g_strWorkDir = (dir / "plain").string();
    EXPECT_FALSE(Start());
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_TRUE(Ended());
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0], Format("Create directory failed: %d", ENOTDIR));
    EXPECT_TRUE(kv::OpenUdp(dlg->LocalPort()).IsOpen());  // the port is free again
}

// Names under .invalid are reserved and never resolve, so the lookup fails on any network. The
// failure costs one message box and start-up still succeeds.
TEST_F(CTransferDlgTest, UnresolvableAutoAcceptNameIsDroppedAndStartUpGoesOn) {
    kv::CommandLine cmd;
    cmd.strAutoAccept = "no-such-host.invalid";
    ASSERT_TRUE(Start(cmd));
    EXPECT_EQ(view.boxes, std::vector<std::string>{"Could not resolve auto accept domain name."});
    // An offer from the peer shows what is left of the option: it has to raise a question, which
    // it would not if the peer were accepted automatically.
    std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
    kv::BuildSendRequest(request, 10, TRANSPORT_UDP, peer.port, "a.bin");
    PeerSend(request);
    EXPECT_EQ(view.questions.size(), 1u);  // an offer is put to the user
}

TEST_F(CTransferDlgTest, SendIpGoesIntoTheAddressBoxAndFileIsSentOnceTheLoopRuns) {
    kv::CommandLine cmd;
    cmd.strSendIp = "127.0.0.1:" + std::to_string(peer.port);
    cmd.cmdFiles = {WritePayload("a.txt", "hello")};
    ASSERT_TRUE(Start(cmd));
    EXPECT_EQ(view.model.history, std::vector<std::string>{cmd.strSendIp});
    EXPECT_EQ(view.model.strAddress, cmd.strSendIp);
    EXPECT_EQ(dlg->State(), STATE_READY);  // the click is posted, not handled yet
    // The test plays the edit box here: what the dialog put in the model is copied to the address
    // the view reports, before the loop delivers the posted click.
    view.address = view.model.strAddress;
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_ASKING; }));
    // Once only: the next Send File asks for a file, and the user cancels.
    dlg->SetState(STATE_READY);
    dlg->OnSendFile();
    EXPECT_EQ(dlg->State(), STATE_READY);
}

// A file opened with the program waits for the address; given one, it is offered without a file
// dialog. With /sendip: it goes at once, as with /file:.
TEST_F(CTransferDlgTest, AnOpenedFileIsPutUpToBeSentAndAsksForTheAddress) {
    const std::string address = "127.0.0.1:" + std::to_string(peer.port);
    for (bool withAddress : {false, true}) {
        SCOPED_TRACE(withAddress);
        kv::CommandLine cmd;
        cmd.strOpenFile = WritePayload("opened file.txt", "hello");
        if (withAddress) cmd.strSendIp = address;
        ASSERT_TRUE(Start(cmd));
        // Gives a posted click time to arrive. Still being in STATE_READY afterwards then means
        // that none was posted, not merely that it had yet to be handled.
        Pump(30);
        if (!withAddress) {
            EXPECT_EQ(dlg->State(), STATE_READY);
            EXPECT_EQ(view.model.strStatus,
                      "Send opened file.txt: type the address and press Send File.");
            view.address = address;
            dlg->OnSendFile();
        } else {
            view.address = view.model.strAddress;
            ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_ASKING; }));
        }
        ASSERT_EQ(dlg->State(), STATE_ASKING);
        // Holds in both rounds: the name from the command line is used up by the send, so the user
        // is not asked to pick a file.
        EXPECT_EQ(view.openDialogs, 0);
        const auto request = kv::ReadSendRequest(Tick());
        ASSERT_TRUE(request);
        EXPECT_EQ(request->szFileName, "opened file.txt");
        // Shuts this copy down before it is destroyed, since the next round starts another one.
        dlg->SetState(STATE_SHUTDOWN);
        dlg.reset();
    }
}

// Two copies started at the same moment of the same clock draw unrelated ids, none of them 0:
// nobody can guess a session from when its copy started.
TEST_F(CTransferDlgTest, CopiesStartedWithTheSameClockDrawDifferentSessionIds) {
    ASSERT_TRUE(Start());
    RecordingView otherView;
    kv::CommandLine cmd;
    // The second copy gets a free port of its own, as both are alive at once.
    cmd.nPort = static_cast<int>(kvtest::FreeUdpPort());
    kv::CTransferDlg other(otherView, {cmd, {}});
    // The other copy reads the fixture's own clock variable, so both see the same time for every
    // draw. Ids derived from the clock alone would then come out equal in the two copies.
    other.SetClock({.ms = [this] { return clock; }});
    ASSERT_TRUE(other.OnInitDialog());
    std::set<uint32_t> ids;
    for (int i = 0; i < 100; ++i) {
        ids.insert(dlg->NewSessionId());
        ids.insert(other.NewSessionId());
    }
    // All 200 draws must differ. Random 32-bit ids give 200 * 199 / 2 = 19900 pairs, so a chance
    // match turns up about once in 216000 runs.
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(ids.count(0), 0u);
    other.DestroyWindow();
}

TEST_F(CTransferDlgTest, ControlsFollowTheStateTable) {
    ASSERT_TRUE(Start());
    // A reception from the peer leaves its peer, file and paths behind for the states below.
    const std::string local = WritePayload("x", "0123456789");
    ReceiveOffer(10, "x", local);

    // Each state is entered from STATE_READY, so what the previous one left in the controls cannot
    // pass for its own work. The model is returned by value: m keeps its picture while the dialog
    // moves on.
    auto fromReady = [&](SessionState s) {
        dlg->SetState(STATE_READY);
        dlg->SetState(s);
        return view.model;
    };
    kv::DialogModel m = fromReady(STATE_READY);
    ExpectControls(m, {{IDC_SEND, "Send File", true},
                       {IDC_ADDRESS, nullptr, true},
                       {IDC_ADDRLABEL, "Send to IP:", true},
                       {IDC_PASS, "Stats:", false},
                       {IDC_RESET, "Reset", true},
                       {IDC_EXIT, "Exit", true}});
    // The reception above has just filled in figures, so these checks show that STATE_READY wipes
    // them and does not merely start out empty.
    EXPECT_EQ(m.strTitle, "Kestrovan");
    EXPECT_EQ(m.strEta, "");
    EXPECT_EQ(m.strBytes, "");
    EXPECT_EQ(m.strPercent, "");
    EXPECT_EQ(m.nProgress, 0);

    m = fromReady(STATE_ASKING);
    ExpectControls(m, {{IDC_SEND, nullptr, false},
                       {IDC_ADDRESS, nullptr, false},
                       {IDC_ADDRLABEL, "Send to IP:", false},
                       {IDC_PASS, nullptr, true},
                       {IDC_RESET, "Reset", true},
                       {IDC_EXIT, "Exit", true}});
    EXPECT_EQ(m.strStatus, "Asking for send permission...");

    m = fromReady(STATE_RECEIVING);
    ExpectControls(m, {{IDC_SEND, nullptr, false},
                       {IDC_ADDRESS, nullptr, false},
                       {IDC_ADDRLABEL, "From IP:", false},
                       {IDC_PASS, "Pass 1...", true}});
    // In a reception the address box turns into a display of the peer, with the label changed to
    // match and the box itself disabled.
    EXPECT_EQ(m.strAddress, Format("127.0.0.1:%d", peer.port));
    EXPECT_EQ(m.strStatus, "Receiving file " + local + "...");
    EXPECT_EQ(m.strPercent, "0% complete");

    m = fromReady(STATE_SENDING);
    ExpectControls(m, {{IDC_SEND, nullptr, true}, {IDC_PASS, "Stats:", false}});
    // No file was offered in this test, so the path shown is the one left by the reception.
    EXPECT_EQ(m.strStatus, "Sending file " + local + "...");
    EXPECT_EQ(m.strBytes, "bytes transferred: 0K of 0K (0.00 K/s)");

    m = fromReady(STATE_CLOSING);
    ExpectControls(m, {{IDC_RESET, "Reset NOW", true}, {IDC_EXIT, "Exit", false}});
    EXPECT_EQ(m.strStatus, "Closing comms...");

    m = fromReady(STATE_PROMPT);
    ExpectControls(m, {{IDC_SEND, nullptr, true}, {IDC_RESET, "Reset", true}});
    EXPECT_EQ(m.strStatus, "Receive file?");

    m = fromReady(STATE_WAITING);
    ExpectControls(m, {{IDC_RESET, nullptr, false}, {IDC_EXIT, nullptr, true}});
    EXPECT_EQ(m.strStatus, "Waiting...");
    EXPECT_TRUE(TimerRunning(kv::TIMER_WAIT));

    // Leaving for STATE_READY has to stop the wait timer just seen running, along with the stats
    // and resend timers of a transfer.
    dlg->SetState(STATE_READY);
    EXPECT_FALSE(TimerRunning(kv::TIMER_WAIT));
    EXPECT_FALSE(TimerRunning(kv::TIMER_STATS));
    EXPECT_FALSE(TimerRunning(kv::TIMER_RESEND));

    // The user who confirmed an exit sees the closing with Exit NOW instead.
    fromReady(STATE_SENDING);
    view.answers = {true};
    dlg->OnOK();
    ASSERT_EQ(dlg->State(), STATE_CLOSING);
    ExpectControls(view.model, {{IDC_RESET, "Reset", true}, {IDC_EXIT, "Exit NOW", false}});
}

TEST_F(CTransferDlgTest, ResetInReadyStartsAFreshSession) {
    ASSERT_TRUE(Start());
    HoldTimers();
    uint32_t before = EngineSession();
    uint8_t msg[kv::HEADER_SIZE];
    // Puts a message in the queue that the peer never acknowledges. Without it AwaitingAck() would
    // be false after the reset in any case, and the check would show nothing.
    QueueReliable({msg, kv::BuildHeaderOnly(msg, MSG_SOUND)});
    dlg->OnReset();
    EXPECT_NE(EngineSession(), before);
    EXPECT_FALSE(AwaitingAck());
    // The next offer is the first message of the new session.
    UserSendsFile(WritePayload("x", "abc"));
    auto request = Tick(false);
    ASSERT_EQ(request.size(), kv::SEND_REQUEST_SIZE);
    // Sequence 0 shows that the numbering began again with the new session and that the message
    // queued before the reset did not use up a number.
    EXPECT_EQ(SeqOf(request), 0u);
    EXPECT_EQ(SessionOf(request), EngineSession());
}

TEST_F(CTransferDlgTest, ResetDuringATransferAsksFirst) {
    struct Case {
        bool answer;
        bool stateChangesWhileAsked;
        SessionState expected;
    };
    // The rows share one dialog, started by the first. In the last row the state moves to
    // STATE_WAITING while the question is open, and the user's yes must not then pull it back to
    // STATE_CLOSING. Keep that row last: the hook it sets on the view is not cleared here.
    for (Case c : {Case{false, false, STATE_ASKING}, Case{true, false, STATE_CLOSING},
                   Case{true, true, STATE_WAITING}}) {
        SCOPED_TRACE(c.expected);
        if (!dlg) {
            ASSERT_TRUE(Start());
        }
        dlg->SetState(STATE_READY);
        dlg->SetState(STATE_ASKING);
        view.answers = {c.answer};
        if (c.stateChangesWhileAsked) view.whileOpen = [&] { dlg->SetState(STATE_WAITING); };
        dlg->OnReset();
        EXPECT_EQ(view.questions.back(), "Are you sure you want to cancel the current operation?");
        EXPECT_EQ(dlg->State(), c.expected);
    }
}

// A second reset while closing does not wait for the peer. The three copies are outside the
// numbered sequence but carry the session's id, which must still be the engine's once the state is
// STATE_WAITING.
TEST_F(CTransferDlgTest, ResetNowSendsThreeClosesAndWaits) {
    FreshSessionIn(STATE_CLOSING);
    dlg->OnReset();
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    auto got = peer.Drain();
    ASSERT_EQ(got.size(), 3u);
    for (auto& msg : got) {
        EXPECT_EQ(msg[0], MSG_CLOSE);
        EXPECT_EQ(SeqOf(msg), kv::SEQ_UNSEQUENCED);
        EXPECT_EQ(SessionOf(msg), EngineSession());
    }
}

TEST_F(CTransferDlgTest, ExitEndsAtOnceWhenIdle) {
    // Each round starts a new dialog, but the view's list of questions is shared, so its being
    // empty covers every round so far.
    for (SessionState s : {STATE_READY, STATE_WAITING}) {
        ASSERT_TRUE(Start());
        dlg->SetState(s);
        dlg->OnOK();
        EXPECT_TRUE(Ended()) << s;
        EXPECT_TRUE(view.questions.empty());
        dlg->DestroyWindow();
    }
}

// Closing the window sends the same three copies as a reset in this state, but ends the program
// instead of going to STATE_WAITING.
TEST_F(CTransferDlgTest, CloseInClosingSendsThreeClosesAndEnds) {
    FreshSessionIn(STATE_CLOSING);
    dlg->OnClose();
    EXPECT_TRUE(Ended());
    EXPECT_EQ(peer.Drain().size(), 3u);
}

TEST_F(CTransferDlgTest, ConfirmedExitDuringATransferClosesAndDisablesOptions) {
    FreshSessionIn(STATE_SENDING);
    view.answers = {false};
    dlg->OnOK();
    EXPECT_EQ(dlg->State(), STATE_SENDING);
    // Declined, the exit is not wanted: a reset closes as usual and the session's end leaves
    // the program running.
    UserResets();
    ExpectControls(view.model, {{IDC_RESET, "Reset NOW", true}, {IDC_EXIT, "Exit", false}});
    UserResets();
    ASSERT_EQ(dlg->State(), STATE_WAITING);
    // Calls the handler directly rather than waiting for the timer. With the exit declined, the
    // end of the wait leads back to STATE_READY.
    dlg->OnTimer(kv::TIMER_WAIT);
    EXPECT_EQ(dlg->State(), STATE_READY);
    EXPECT_FALSE(Ended());

    // Throws away the closes of the first session before a second transfer is offered in the same
    // program.
    peer.Drain();
    SendOffer((dir / "out.bin").string());
    view.answers = {true};
    dlg->OnOK();
    EXPECT_EQ(view.questions.back(), "Are you sure you want to exit?");
    // A confirmed exit first closes the session, so the program is still running at this point and
    // its options are disabled meanwhile.
    EXPECT_EQ(dlg->State(), STATE_CLOSING);
    EXPECT_FALSE(Ended());
    ExpectControls(view.model, {{IDC_EXIT, "Exit NOW", false}, {IDC_OPTIONS, nullptr, false}});
}

// With no exit wanted, an open popup holds the state in STATE_WAITING and is left for the user to
// answer: the tick cancels nothing. Only a tick that finds no popup goes on to STATE_READY.
TEST_F(CTransferDlgTest, WaitTimerLeavesWaitingOnceNoPopupIsOpen) {
    ASSERT_TRUE(Start());
    dlg->SetState(STATE_WAITING);
    view.popup = kv::PopupKind::Message;
    dlg->OnTimer(kv::TIMER_WAIT);
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_EQ(view.cancelledPopups, 0);
    view.popup = kv::PopupKind::None;
    dlg->OnTimer(kv::TIMER_WAIT);
    EXPECT_EQ(dlg->State(), STATE_READY);
}

// With an exit wanted the popup is not waited for. It takes two ticks: the first cancels the
// popup, and the program ends on the one that finds none open.
TEST_F(CTransferDlgTest, WaitTimerWithExitWantedClosesPopupsThenEnds) {
    kv::CommandLine cmd;
    cmd.bWantExit = true;
    ASSERT_TRUE(Start(cmd));
    dlg->SetState(STATE_WAITING);
    view.popup = kv::PopupKind::Message;
    dlg->OnTimer(kv::TIMER_WAIT);
    EXPECT_EQ(view.cancelledPopups, 1);
    EXPECT_FALSE(Ended());
    view.popup = kv::PopupKind::None;
    dlg->OnTimer(kv::TIMER_WAIT);
    EXPECT_TRUE(Ended());
}

// A tick may still come after the wait was left for another state. It has to stop the timer and
// change nothing else, or the question in STATE_PROMPT would be cut short by a return to
// STATE_READY.
TEST_F(CTransferDlgTest, WaitTimerOutsideWaitingStopsItself) {
    ASSERT_TRUE(Start());
    dlg->SetState(STATE_WAITING);
    dlg->SetState(STATE_PROMPT);
    dlg->OnTimer(kv::TIMER_WAIT);
    EXPECT_FALSE(TimerRunning(kv::TIMER_WAIT));
    EXPECT_EQ(dlg->State(), STATE_PROMPT);
}

TEST_F(CTransferDlgTest, ShutdownTwiceReleasesOnceAndEndsTheThread) {
    ASSERT_TRUE(Start());
    // The shutdown is complete when this call returns: the worker thread has signalled its end and
    // the port can be bound again, with no need to pump the loop.
    dlg->SetState(STATE_SHUTDOWN);
    EXPECT_TRUE(Link().evEnded.IsSet());
    EXPECT_TRUE(kv::OpenUdp(dlg->LocalPort()).IsOpen());  // the port is free again
    // A second release would join the ended thread again and throw.
    dlg->SetState(STATE_SHUTDOWN);
    EXPECT_TRUE(Link().evQuit.IsSet());
    dlg->OnTimer(kv::TIMER_RESEND);  // a tick after shutdown finds nothing to do
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
}

// The order of the steps matters, as STATE_SHUTDOWN is final. An ordinary error shows its text and
// leads to STATE_WAITING, a fatal one ends the program, and a notification arriving after that
// adds no box and changes no state.
TEST_F(CTransferDlgTest, WorkerNotificationsEndTheTransferOrTheProgram) {
    ASSERT_TRUE(Start());
    OnWorkerNotify(NOTIFY_ERROR, "Error in worker: Send failed: 32");
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_EQ(view.boxes.back(), "Error in worker: Send failed: 32");
    OnWorkerNotify(NOTIFY_PASS_DONE, "");  // outside sending: nothing
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    OnWorkerNotify(NOTIFY_FATAL, "Error in worker: Could not create tcp data socket!");
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_TRUE(Ended());
    size_t boxes = view.boxes.size();
    OnWorkerNotify(NOTIFY_ERROR, "late");  // after shutdown nothing comes back to life
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_EQ(view.boxes.size(), boxes);
}

TEST_F(CTransferDlgTest, DoModalRunsUntilExit) {
    dlg = nullptr;
    kv::CommandLine cmd;
    // Borrows a free port number from the system. The probe must be closed before the dialog
    // starts, or the port would still be taken.
    kv::Fd probe = kv::OpenUdp(0);
    cmd.nPort = kv::LocalPort(probe.Get());
    probe.Close();
    dlg = std::make_unique<kv::CTransferDlg>(view, kv::CTransferDlg::Settings{cmd, {}});
    // DoModal() blocks in the event loop, so the exit has to be scheduled beforehand; without it
    // the call would not return. OnOK() is also what makes the result IDOK.
    QTimer::singleShot(50, [&] { dlg->OnOK(); });
    EXPECT_EQ(dlg->DoModal(), kv::IDOK);
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_FALSE(dlg->StartUpFailed());
}

// The copied text has no spaces around the colon, unlike the status line, and so has the form that
// the address box takes.
TEST_F(CTransferDlgTest, DoubleClickCopiesTheOwnAddress) {
    ASSERT_TRUE(Start());
    dlg->OnLButtonDblClk();
    EXPECT_EQ(view.clipboard, std::vector<std::string>{
                                  Format("%s:%d", kv::GetLocalIpText().c_str(), dlg->LocalPort())});
}

TEST_F(CTransferDlgTest, TitleShowsThePercentWhileMinimised) {
    ASSERT_TRUE(Start());
    HoldTimers();
    SendOffer(WritePayload("x", std::string(3000000, 'x')));
    std::vector<uint8_t> report(kv::RATE_REPORT_SIZE);
    kv::BuildRateReport(report, 1000000, 0.0f);
    PeerSend(report);
    // Makes sure the report was taken in before the tick works out the figures: 1000000 of 3000000
    // bytes is 33%, which goes in front of the title.
    ASSERT_EQ(BytesDone(), 1000000u);
    view.minimized = true;
    OnStatsTick();
    EXPECT_EQ(view.model.strTitle, "33%-Kestrovan");
    // Restoring the window must bring back the plain title by itself, without waiting for another
    // stats tick.
    dlg->OnSize(kv::SIZE_RESTORED);
    EXPECT_EQ(view.model.strTitle, "Kestrovan");
}

// When this side ends a transfer on an error, the peer learns it at once from the three
// unsequenced MSG_CLOSE copies of "Exit NOW"; the other ends of a session send none.
TEST_F(CTransferDlgTest, TransferEndedByAnErrorTellsThePeerAtOnce) {
    struct Case {
        const char* what;
        SessionState state;
        std::function<void()> trigger;
        SessionState after;
        bool told;
    };
    // Declared outside the trigger so that the connection stays open after it returns. Were it
    // closed there, the dialog could see the connection end as well as the bad message.
    kv::Fd tcp;
    // The datagram is one byte short for its type, while its length field gives its true size. The
    // header therefore agrees with the datagram, and only the size of a rate report is wrong.
    auto badRateReport = [&] {
        std::vector<uint8_t> report(kv::RATE_REPORT_SIZE - 1);
        report[0] = MSG_RATE_REPORT;
        report[1] = static_cast<uint8_t>(report.size());
        PeerSend(report);
    };
    // Being told depends on the state as well as on the trigger. OnCancel() sends the closes from
    // STATE_CLOSING but not from STATE_READY or STATE_PROMPT, and the Escape key sends none even
    // in STATE_SENDING. A confirmed reset only enters STATE_CLOSING, so no copies go out yet.
    const Case cases[] = {
        {"worker error", STATE_SENDING,
         [&] { OnWorkerNotify(NOTIFY_ERROR, "Error in worker: sendfile read failure"); },
         STATE_WAITING, true},
        {"fatal worker error", STATE_SENDING,
         [&] { OnWorkerNotify(NOTIFY_FATAL, "Error in worker: x"); }, STATE_SHUTDOWN, true},
        {"bad datagram", STATE_SENDING, badRateReport, STATE_WAITING, true},
        {"scratch write failure", STATE_RECEIVING,
         [&] {
             // The log is broken first and the data follows, so the failure comes from writing the
             // ten bytes that arrive.
             BreakScratchLog();
             PeerData(0, FileBytes(0, 10));
         },
         STATE_SHUTDOWN, true},
        {"bad message on the data connection", STATE_RECEIVING,
         [&] {
             tcp = AttachTcpData();
             auto msg = DataMessage(peerSession, 0, FileBytes(0, 10), 12);
             ASSERT_EQ(::send(tcp.Get(), msg.data(), msg.size(), 0), long(msg.size()));
             // The message arrives through the event loop, so the trigger has to pump until it was
             // handled; checked straight after the send, the state would still be STATE_RECEIVING.
             ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_WAITING; }));
         },
         STATE_WAITING, true},
        {"fatal error while closing", STATE_CLOSING, [&] { dlg->OnCancel(); }, STATE_SHUTDOWN,
         true},
        {"fatal error with no transfer", STATE_READY, [&] { dlg->OnCancel(); }, STATE_SHUTDOWN,
         false},
        {"fatal error while asking the user", STATE_PROMPT, [&] { dlg->OnCancel(); },
         STATE_SHUTDOWN, false},
        {"the Escape key", STATE_SENDING, [&] { dlg->OnEscape(); }, STATE_SHUTDOWN, false},
        {"the peer's close", STATE_SENDING, [&] { PeerSend(HeaderOnly(MSG_CLOSE)); }, STATE_WAITING,
         false},
        {"a confirmed reset", STATE_RECEIVING,
         [&] {
             view.answers = {true};
             dlg->OnReset();
         },
         STATE_CLOSING, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t session = 0;
        // The id is noted in the callback, once the session is in the wanted state and just before
        // the trigger, because the closes must carry the id of the transfer that ended.
        FreshSessionIn(c.state, [&] {
            session = EngineSession();
            c.trigger();
        });
        // The id is never drawn as 0, so a 0 here means that the callback did not run and nothing
        // was triggered.
        ASSERT_NE(session, 0u);
        EXPECT_EQ(dlg->State(), c.after);
        std::vector<std::vector<uint8_t>> closes;
        // Acknowledgements are normal traffic and are left out. Any other message is kept, so an
        // unexpected one fails the comparison too.
        for (auto& msg : peer.Drain())
            if (msg[0] != MSG_ACK) closes.push_back(msg);
        auto close = HeaderOnly(MSG_CLOSE);
        kv::StampSeqSession(close, kv::SEQ_UNSEQUENCED, session);
        std::vector<std::vector<uint8_t>> expected;
        // Either exactly three identical copies, compared byte for byte, or an empty list when the
        // peer is not to be told.
        if (c.told) expected.assign(3, close);
        EXPECT_EQ(closes, expected);
    }
}
