// The reliable control channel between the engine and a test socket: ticks, acknowledgements,
// numbering, the source and session filters and the closing rules.
#include "tests/EngineFixture.h"

namespace {

constexpr const char* kBadDatagram = "Bad datagram, transfer terminated.";
constexpr const char* kRemoteClosed = "Connection closed by remote site! Transfer terminated.";
constexpr const char* kTimeoutWarning = "Warning: connection timeout..";

std::vector<uint8_t> Sound() {
    return HeaderOnly(MSG_SOUND);
}

}  // namespace

class ReliableChannelTest : public CTransferDlgTest {
  protected:
    // The engine has offered a file to the peer and been accepted: SENDING, nothing queued,
    // TIMER_RESEND still running from the request.
    void StartSending() {
        ASSERT_TRUE(Start());
        HoldTimers();
        SendOffer(WritePayload("out.bin", "payload"));
    }

    // The engine is sending and its head (a MSG_SOUND) has left once, unacknowledged.
    std::vector<uint8_t> SendingWithUnackedHead() {
        QueueReliable(Sound());
        return Tick(false);
    }
};

TEST_F(ReliableChannelTest, MessageQueuedWhileTheTimerRunsLeavesAtTheNextTick) {
    StartSending();
    ASSERT_FALSE(AwaitingAck());
    ASSERT_TRUE(ResendTimerActive());

    TakeSent();
    QueueReliable(Sound());
    EXPECT_TRUE(ResendTimerActive());
    EXPECT_TRUE(TakeSent().empty());  // nothing at once

    auto sound = Tick();
    ASSERT_EQ(sound.size(), kv::HEADER_SIZE);
    EXPECT_EQ(sound[0], MSG_SOUND);
    EXPECT_EQ(SeqOf(sound), 1u);  // the request was 0
    EXPECT_EQ(SessionOf(sound), EngineSession());
}

TEST_F(ReliableChannelTest, AfterAnAcknowledgementTheNextMessageWaitsForTheNextTick) {
    StartSending();
    QueueReliable(Sound());
    QueueReliable(HeaderOnly(MSG_PASS_DONE));
    auto first = Tick(false);
    ASSERT_EQ(first[0], MSG_SOUND);
    TakeSent();
    PeerAck(first);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_TRUE(AwaitingAck());

    auto second = Tick();
    ASSERT_EQ(second.size(), kv::HEADER_SIZE);
    EXPECT_EQ(second[0], MSG_PASS_DONE);
    EXPECT_EQ(SeqOf(second), SeqOf(first) + 1);
    EXPECT_TRUE(TickSendsNothing());
    EXPECT_FALSE(ResendTimerActive());
}

TEST_F(ReliableChannelTest, LostAcknowledgementBringsTheSameMessageAgain) {
    StartSending();
    auto first = SendingWithUnackedHead();
    auto again = Tick(false);
    EXPECT_EQ(again, first);
    PeerAck(again);
    EXPECT_FALSE(AwaitingAck());
    EXPECT_TRUE(TickSendsNothing());
}

TEST_F(ReliableChannelTest, RepeatedNumberIsAcknowledgedAgainAndActedOnOnce) {
    StartSending();
    // A number above the expected one is new even though numbers in between never came.
    EXPECT_EQ(Exchange(peer, Sound(), 7), EngineAcks({7}));
    EXPECT_EQ(Exchange(peer, Sound(), 7), EngineAcks({7}));
    EXPECT_EQ(Exchange(peer, Sound(), 3), EngineAcks({3}));
    EXPECT_EQ(view.sounds.size(), 1u);
    EXPECT_EQ(NextPeerSeq(), 8u);
    EXPECT_EQ(dlg->State(), STATE_SENDING);
}

// The receiver's MSG_COMPLETE came but its acknowledgement was lost: the copy that comes again
// finds this side closing, which takes no such message, and is acknowledged all the same, so
// that the MSG_CLOSE the receiver queued behind it can leave.
TEST_F(ReliableChannelTest, RepeatOfAMessageTheStateNoLongerTakesIsAcknowledged) {
    StartSending();
    const uint32_t seq = peerSeq;
    EXPECT_EQ(Exchange(peer, HeaderOnly(MSG_COMPLETE), seq), EngineAcks({seq}));
    ASSERT_EQ(dlg->State(), STATE_CLOSING);
    EXPECT_EQ(Exchange(peer, HeaderOnly(MSG_COMPLETE), seq), EngineAcks({seq}));
    // A number not yet taken is still dropped unacknowledged by a state that does not take it.
    EXPECT_TRUE(Exchange(peer, HeaderOnly(MSG_COMPLETE), seq + 1).empty());
    EXPECT_EQ(dlg->State(), STATE_CLOSING);
}

TEST_F(ReliableChannelTest, AckForAnotherNumberOrOnAnEmptyQueueChangesNothing) {
    StartSending();
    auto head = SendingWithUnackedHead();
    uint32_t seq = SeqOf(head);
    for (uint32_t other : {seq + 1, seq - 1, kv::SEQ_UNSEQUENCED}) {
        SCOPED_TRACE(other);
        uint8_t ack[kv::ACK_SIZE];
        kv::BuildAck(ack, peerSession, other);
        peer.Send(ack, dlg->LocalPort());
        Pump(30);
        EXPECT_TRUE(AwaitingAck());  // the head, the only message queued
    }
    EXPECT_EQ(Tick(false), head);

    PeerAck(head);
    ASSERT_FALSE(AwaitingAck());
    PeerAck(head);  // a second copy finds the queue empty
    EXPECT_FALSE(AwaitingAck());
    EXPECT_EQ(dlg->State(), STATE_SENDING);
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_TRUE(peer.Drain().empty());
    QueueReliable(Sound());
    EXPECT_EQ(SeqOf(Tick()), seq + 1);  // the numbering goes on as it was
}

TEST_F(ReliableChannelTest, SequenceNumbersWrapFromFFFFFFFEToZero) {
    StartSending();
    SetNextSeq(0xFFFFFFFE);
    QueueReliable(Sound());
    QueueReliable(Sound());
    QueueReliable(Sound());
    EXPECT_EQ(SeqOf(Tick()), 0xFFFFFFFEu);
    EXPECT_EQ(SeqOf(Tick()), 0u);
    EXPECT_EQ(SeqOf(Tick()), 1u);

    EXPECT_EQ(Exchange(peer, Sound(), 0xFFFFFFFE), EngineAcks({0xFFFFFFFE}));
    EXPECT_EQ(NextPeerSeq(), 0u);
    EXPECT_EQ(Exchange(peer, Sound(), 0), EngineAcks({0}));
    EXPECT_EQ(view.sounds.size(), 2u);
    EXPECT_EQ(NextPeerSeq(), 1u);
}

TEST_F(ReliableChannelTest, AcknowledgementGoesToTheDatagramsSource) {
    ASSERT_TRUE(Start());
    HoldTimers();
    TestPeer dataPeer;  // the peer's sender-thread socket, named in its request
    std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
    kv::BuildSendRequest(request, 100, TRANSPORT_UDP, dataPeer.port, "data.bin");
    view.answers.push_back(true);
    view.savePath = (dir / "received.bin").string();
    const uint32_t seq = peerSeq++;
    ASSERT_EQ(Exchange(peer, request, seq), EngineAcks({seq}));
    ASSERT_EQ(dlg->State(), STATE_RECEIVING);
    TakeSent();
    EXPECT_EQ(Exchange(dataPeer, Sound(), 5), EngineAcks({5}));
    EXPECT_EQ(TakeSent(), EngineAcks({5}));  // nothing else, to the peer's control port neither
    EXPECT_EQ(view.sounds.size(), 1u);
}

TEST_F(ReliableChannelTest, ThirdPortIsDroppedOutsideReadyAndExaminedInReady) {
    ASSERT_TRUE(Start());
    HoldTimers();
    ReceiveOffer(100);
    TestPeer third;  // the right host, neither the peer's control nor its data port
    EXPECT_TRUE(Exchange(third, Sound(), 0, peerSession + 7).empty());
    EXPECT_TRUE(peer.Drain().empty());
    EXPECT_TRUE(view.sounds.empty());
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    // Neither the offer, taken in READY, nor the dropped datagram taught the engine a session:
    // the peer's next datagram is taken whatever session it names.
    const uint32_t seq = peerSeq++;
    EXPECT_EQ(Exchange(peer, Sound(), seq, peerSession + 1), EngineAcks({seq}));
    EXPECT_EQ(view.sounds.size(), 1u);

    dlg->SetState(STATE_READY);
    std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
    kv::BuildSendRequest(request, 10, TRANSPORT_UDP, third.port, "b.bin");
    EXPECT_EQ(Exchange(third, request, 0), EngineAcks({0}));
    EXPECT_EQ(PeerAsKnown().port, third.port);
    ASSERT_EQ(dlg->State(), STATE_CLOSING);  // the user declined
    // READY learns no session: the next datagram, of another session, is still acknowledged.
    std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
    kv::BuildSendReply(reply, true);
    EXPECT_EQ(Exchange(third, reply, 1, peerSession + 7), EngineAcks({1}));
}

TEST_F(ReliableChannelTest, LateDatagramOfAnEarlierSessionIsDropped) {
    ASSERT_TRUE(Start());
    HoldTimers();
    ReceiveOffer(100);
    uint32_t earlier = peerSession;
    peerSession = earlier + 1;  // the peer has started a new session since
    EXPECT_EQ(Exchange(peer, Sound(), 5), EngineAcks({5}));
    for (MessageType late : {MSG_SOUND, MSG_CLOSE}) {
        SCOPED_TRACE(late);
        EXPECT_TRUE(Exchange(peer, HeaderOnly(late), 6, earlier).empty());
    }
    EXPECT_EQ(view.sounds.size(), 1u);
    // The new session is the one learnt: its datagrams are still taken.
    EXPECT_EQ(Exchange(peer, Sound(), 6), EngineAcks({6}));
    EXPECT_EQ(view.sounds.size(), 2u);
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(ReliableChannelTest, WLengthIsCheckedAgainstTheBytesReceived) {
    enum Outcome { Dropped, Taken, Bad };
    struct Case {
        const char* what;
        MessageType type;
        size_t bytes;
        uint16_t wLength;
        Outcome outcome;
    };
    const Case cases[] = {
        {"sound, wLength one past the end", MSG_SOUND, 11, 12, Dropped},
        {"sound, wLength 4096", MSG_SOUND, 11, 4096, Dropped},
        {"sound, a byte after wLength", MSG_SOUND, 12, 11, Taken},
        {"sound shorter than a header", MSG_SOUND, 10, 10, Dropped},
        {"empty datagram", MSG_SOUND, 0, 0, Dropped},
        {"sound of 5000 bytes", MSG_SOUND, 5000, 11, Dropped},  // longer than any message
        {"ack, wLength one past the end", MSG_ACK, 15, 16, Dropped},
        {"ack, wLength 0", MSG_ACK, 15, 0, Taken},
        {"ack of 16 bytes, wLength 15", MSG_ACK, 16, 15, Bad},
        {"ack of 14 bytes", MSG_ACK, 14, 14, Bad},
    };
    StartSending();
    const std::string file = (dir / "out.bin").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dlg->SetState(STATE_READY);
        peer.Drain();
        view.boxes.clear();
        view.sounds.clear();
        SendOffer(file);
        auto head = SendingWithUnackedHead();

        std::vector<uint8_t> msg(16);
        uint32_t seq = peerSeq++;
        if (c.type == MSG_ACK) {
            kv::BuildAck(msg, peerSession, SeqOf(head));
        } else {
            kv::BuildHeaderOnly(msg, c.type);
            kv::StampSeqSession(msg, seq, peerSession);
        }
        msg[1] = static_cast<uint8_t>(c.wLength);
        msg[2] = static_cast<uint8_t>(c.wLength >> 8);
        msg.resize(c.bytes);
        peer.Send(msg, dlg->LocalPort());
        Pump(30);
        auto answers = peer.Drain();

        bool headAcked = c.type == MSG_ACK && c.outcome == Taken;
        EXPECT_EQ(!AwaitingAck(), headAcked);
        EXPECT_EQ(view.sounds.size(), c.type == MSG_SOUND && c.outcome == Taken ? 1u : 0u);
        if (c.type == MSG_SOUND && c.outcome == Taken) {
            EXPECT_EQ(answers, EngineAcks({seq}));
        } else if (c.outcome == Bad) {
            // The transfer is over: the peer is told at once.
            auto close = HeaderOnly(MSG_CLOSE);
            kv::StampSeqSession(close, kv::SEQ_UNSEQUENCED, EngineSession());
            EXPECT_EQ(answers, std::vector<std::vector<uint8_t>>(3, close));
        } else {
            EXPECT_TRUE(answers.empty());
        }
        if (c.outcome == Bad) {
            EXPECT_EQ(dlg->State(), STATE_WAITING);
            EXPECT_EQ(view.boxes, std::vector<std::string>{kBadDatagram});
        } else {
            EXPECT_EQ(dlg->State(), STATE_SENDING);
            EXPECT_TRUE(view.boxes.empty());
        }
    }
}

TEST_F(ReliableChannelTest, FiftiethUnacknowledgedSendWarnsAndRestartsTheCount) {
    struct Case {
        SessionState state;
        SessionState after;
    };
    for (Case c : {Case{STATE_SENDING, STATE_SENDING}, Case{STATE_CLOSING, STATE_WAITING}}) {
        SCOPED_TRACE(c.state);
        StartSending();
        if (c.state == STATE_CLOSING) {
            UserResets();  // queues MSG_CLOSE
        } else {
            QueueReliable(Sound());
        }
        std::vector<uint8_t> head;
        for (int tries = 1; tries < 50; ++tries) {
            head = Tick(false);
            ASSERT_FALSE(head.empty());
            ASSERT_NE(view.model.strStatus, kTimeoutWarning) << tries;
        }
        EXPECT_EQ(dlg->State(), c.state);

        EXPECT_EQ(Tick(false), head);
        EXPECT_EQ(dlg->State(), c.after);
        EXPECT_EQ(view.model.strStatus, c.after == STATE_WAITING ? "Waiting..." : kTimeoutWarning);

        // Resending goes on and the count starts again: the view is told nothing new until the
        // next warning, 50 tries on.
        view.model.strStatus.clear();
        for (int tries = 1; tries < 50; ++tries) {
            ASSERT_EQ(Tick(false), head) << tries;
            ASSERT_EQ(view.model.strStatus, "") << tries;
        }
        EXPECT_EQ(Tick(false), head);
        EXPECT_EQ(view.model.strStatus, kTimeoutWarning);
        dlg->DestroyWindow();
        peer.Drain();
    }
}

TEST_F(ReliableChannelTest, ClosingEndsAtTheFirstTickThatFindsTheQueueEmpty) {
    StartSending();
    UserResets();
    auto close = Tick();
    ASSERT_EQ(close.size(), kv::HEADER_SIZE);
    EXPECT_EQ(close[0], MSG_CLOSE);
    EXPECT_EQ(dlg->State(), STATE_CLOSING);  // acknowledged, but only a tick moves on
    EXPECT_TRUE(TickSendsNothing());
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_FALSE(ResendTimerActive());
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(ReliableChannelTest, CloseInReadyIsNotAcknowledged) {
    FreshSessionIn(STATE_READY);
    ASSERT_EQ(PeerAsKnown().port, peer.port);
    EXPECT_TRUE(Exchange(peer, HeaderOnly(MSG_CLOSE), 0).empty());
    EXPECT_EQ(dlg->State(), STATE_READY);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(ReliableChannelTest, PeerCloseEndsTheSession) {
    enum Copy { Sequenced, Unsequenced, Repeated };
    struct Case {
        SessionState state;
        Copy copy;
        SessionState after;
        bool box;
    };
    const Case cases[] = {
        {STATE_ASKING, Sequenced, STATE_WAITING, true},
        {STATE_RECEIVING, Sequenced, STATE_WAITING, true},
        {STATE_SENDING, Sequenced, STATE_WAITING, true},
        {STATE_PROMPT, Sequenced, STATE_WAITING, true},
        {STATE_CLOSING, Sequenced, STATE_WAITING, false},
        {STATE_SENDING, Unsequenced, STATE_WAITING, true},
        {STATE_CLOSING, Unsequenced, STATE_WAITING, false},
        {STATE_SENDING, Repeated, STATE_SENDING, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " copy " << c.copy);
        bool closed = false;
        FreshSessionIn(c.state, [&] {
            ASSERT_EQ(dlg->State(), c.state);
            if (c.copy == Repeated) {
                ASSERT_EQ(Exchange(peer, Sound(), peerSeq + 4), EngineAcks({peerSeq + 4}));
            }
            uint32_t seq = c.copy == Sequenced  ? peerSeq
                           : c.copy == Repeated ? peerSeq + 2
                                                : kv::SEQ_UNSEQUENCED;
            auto answers = Exchange(peer, HeaderOnly(MSG_CLOSE), seq);
            if (c.copy == Unsequenced) {
                EXPECT_TRUE(answers.empty());
                // "Reset NOW" sends three copies; the first ends the session, so the others are
                // dropped.
                for (int i = 0; i < 2; ++i)
                    EXPECT_TRUE(Exchange(peer, HeaderOnly(MSG_CLOSE), seq).empty());
            } else {
                EXPECT_EQ(answers, EngineAcks({seq}));
            }
            closed = true;
        });
        ASSERT_TRUE(closed);
        EXPECT_EQ(dlg->State(), c.after);
        EXPECT_EQ(view.boxes,
                  c.box ? std::vector<std::string>{kRemoteClosed} : std::vector<std::string>{});
    }
}
