// The fast lane between the engine and a test peer that plays another copy of Kestrovan (or
// one that only looks like it): what turns it on, and the channel it brings.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>

#include "options/Stats.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/FastMessages.h"
#include "protocol/RttEstimator.h"
#include "protocol/Widths.h"
#include "tests/EngineFixture.h"
#include "tests/FileSizeLimit.h"

namespace fl = kv::fastlane;
using kv::Format;

namespace {

constexpr uint32_t kFeatures = fl::FEATURE_FAST_CHANNEL | fl::FEATURE_FEEDBACK;
constexpr uint64_t kNonce = 0x0123456789ABCDEFull;

std::vector<uint8_t> Request(uint32_t size, uint16_t dataPort, const std::string& name) {
    std::vector<uint8_t> msg(kv::SEND_REQUEST_SIZE);
    kv::BuildSendRequest(msg, size, TRANSPORT_UDP, dataPort, name);
    return msg;
}

uint16_t ReservedOf(std::span<const uint8_t> reply) {
    return static_cast<uint16_t>(reply[13] | reply[14] << 8);
}

class FastLaneTest : public CTransferDlgTest {
  protected:
    // The peer offers a file with the given request and the engine accepts it; returns the
    // engine's reply. What the fast channel sent in the same breath is in behindReply.
    std::vector<uint8_t> Offered(std::vector<uint8_t> request, kv::CommandLine cmd = {}) {
        EXPECT_TRUE(Start(cmd));
        HoldTimers();
        view.answers.push_back(true);
        view.savePath = (dir / "received.bin").string();
        PeerSend(std::move(request));
        EXPECT_TRUE(PumpUntil([&] { return dlg->State() == STATE_RECEIVING; }));
        // The acknowledgement, and the reply with what follows it if the channel is a fast
        // one; else the reply at the tick.
        std::vector<uint8_t> reply;
        behindReply.clear();
        for (auto& msg : peer.Drain()) {
            if (msg[0] == MSG_SEND_REPLY) {
                reply = msg;
            } else if (!reply.empty() && SeqOf(msg) != kv::SEQ_UNSEQUENCED) {
                behindReply.push_back(msg);
            }
        }
        if (reply.empty()) reply = Tick(false);
        return reply;
    }
    std::vector<std::vector<uint8_t>> behindReply;

    // The peer's offer in the fast lane taken, and the first pass under way.
    void InTheFirstPass() {
        auto request = Request(3000, peer.port, "data.bin");
        fl::WriteOffer(request, kNonce, kFeatures);
        Offered(request);
        ASSERT_TRUE(dlg->FastLane());
        TickAll();
        ASSERT_EQ(PassCaption(), "Pass 1...");
    }
    std::string PassCaption() const { return view.model.Control(IDC_PASS).strCaption; }
    // The sequenced messages the engine sent since the last call; read right after its turn,
    // none means none at all.
    std::vector<std::vector<uint8_t>> SequencedSent() {
        std::vector<std::vector<uint8_t>> out;
        for (auto& msg : TakeSent())
            if (msg[0] != MSG_ACK && SeqOf(msg) != kv::SEQ_UNSEQUENCED) out.push_back(msg);
        return out;
    }

    // The engine offers a file and the peer answers with this reply; returns the request.
    std::vector<uint8_t> Answered(
        const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>& reply,
        kv::CommandLine cmd = {}) {
        EXPECT_TRUE(Start(cmd));
        HoldTimers();
        UserSendsFile(WritePayload("out.bin", std::string(5000, 'x')));
        auto request = Tick();
        PeerSend(reply(request));
        EXPECT_TRUE(PumpUntil([&] { return dlg->State() == STATE_SENDING; }));
        peer.Drain(30);
        return request;
    }
    // The engine offers its 5000-byte file and the peer takes the fast lane it offers.
    void SendingInTheFastLane() {
        Answered([](const std::vector<uint8_t>& request) {
            std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
            kv::BuildSendReply(reply, true);
            fl::WriteReply(reply, *fl::TakeOffer(request, std::nullopt));
            return reply;
        });
        ASSERT_EQ(dlg->State(), STATE_SENDING);
    }
    // The peer's request for that file from 'from' to its end, as a wide receiver asks.
    void PeerAsksForTheFile(uint64_t from = 0) {
        kv::CRangeList whole;
        whole.AddRange(from, 5000);
        std::vector<uint8_t> chunks;
        kv::PackChunkRequests(
            kv::RangesOf(whole.GetHead()), kv::Offsets::Bits64, kv::MAX_BIG_CHUNK_REQUEST,
            [&](std::span<const uint8_t> m) { chunks.assign(m.begin(), m.end()); });
        PeerSend(chunks);
    }
    // The digest the engine gives within timeoutMs, every sequenced message acknowledged.
    std::optional<kv::Digest> DigestSent(int timeoutMs) {
        std::optional<kv::Digest> digest;
        PumpUntil(
            [&] {
                for (auto& msg : peer.Drain(10)) {
                    if (SeqOf(msg) != kv::SEQ_UNSEQUENCED) PeerAck(msg);
                    if (const auto d =
                            msg[0] == kv::MSG_FILE_DIGEST ? kv::ReadFileDigest(msg) : std::nullopt)
                        digest = kv::Digest{d->nLow, d->nHigh};
                }
                return digest.has_value();
            },
            timeoutMs);
        return digest;
    }
    static kv::Digest TheFilesDigest() {
        const std::string bytes(5000, 'x');
        kv::CDigestStream stream;
        stream.Update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        return stream.Value();
    }
};

TEST_F(FastLaneTest, AnOfferOfOurKindIsTakenAndAnswered) {
    auto request = Request(3000, peer.port, "data.bin");
    ASSERT_TRUE(fl::WriteOffer(request, kNonce, kFeatures));
    auto reply = Offered(request);
    ASSERT_EQ(reply.size(), kv::SEND_REPLY_SIZE);
    EXPECT_EQ(fl::ReadReply(reply, kNonce, kFeatures), kFeatures);
    EXPECT_TRUE(dlg->FastLane());
    EXPECT_EQ(view.model.strStatus, "Receiving file " + *view.savePath + "... (fast lane)");
}

TEST_F(FastLaneTest, RequestsWithoutAValidOfferGetTheBaseReply) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> make;
    };
    std::mt19937 random(3);
    const Case cases[] = {
        {"zero filler", [](std::vector<uint8_t>&) {}},
        {"random filler",
         [&](std::vector<uint8_t>& r) {
             for (size_t i = 23 + 9; i < 279; ++i) r[i] = static_cast<uint8_t>(random());
         }},
        {"offer of another request",
         [](std::vector<uint8_t>& r) {
             auto other = Request(3001, 0, "data.bin");
             fl::WriteOffer(other, kNonce, kFeatures);
             std::copy(other.begin() + 23, other.begin() + 279, r.begin() + 23);
         }},
        {"one byte of the offer changed",
         [](std::vector<uint8_t>& r) {
             fl::WriteOffer(r, kNonce, kFeatures);
             r[270] ^= 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = Request(3000, peer.port, "data.bin");
        c.make(request);
        auto reply = Offered(request);
        ASSERT_EQ(reply.size(), kv::SEND_REPLY_SIZE);
        EXPECT_EQ(ReservedOf(reply), 0);
        EXPECT_FALSE(dlg->FastLane());
        EXPECT_EQ(view.model.strStatus, "Receiving file " + *view.savePath + "...");
        TearDown();
        SetUp();
    }
}

TEST_F(FastLaneTest, ClassicReceiverGivesTheBaseReplyToAnyOffer) {
    auto request = Request(3000, peer.port, "data.bin");
    fl::WriteOffer(request, kNonce, kFeatures);
    auto reply = Offered(request, ClassicCmd());
    EXPECT_EQ(ReservedOf(reply), 0);
    EXPECT_FALSE(dlg->FastLane());
}

TEST_F(FastLaneTest, SenderTakesOnlyTheTokenOfItsOwnOffer) {
    struct Case {
        const char* what;
        bool agreed;
        std::function<uint16_t(const std::vector<uint8_t>& request)> reserved;
    };
    const Case cases[] = {
        {"the token", true,
         [](const std::vector<uint8_t>& request) {
             std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
             kv::BuildSendReply(reply, true);
             fl::WriteReply(reply, *fl::TakeOffer(request, std::nullopt));
             return ReservedOf(reply);
         }},
        {"zero", false, [](const std::vector<uint8_t>&) { return uint16_t{0}; }},
        {"random", false, [](const std::vector<uint8_t>&) { return uint16_t{0x5A3C}; }},
        {"another offer's token", false,
         [](const std::vector<uint8_t>&) {
             auto other = Request(5000, 0, "out.bin");
             fl::WriteOffer(other, kNonce, kFeatures);
             std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
             fl::WriteReply(reply, *fl::TakeOffer(other, std::nullopt));
             return ReservedOf(reply);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = Answered([&](const std::vector<uint8_t>& req) {
            std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
            kv::BuildSendReply(reply, true);
            const uint16_t reserved = c.reserved(req);
            reply[13] = static_cast<uint8_t>(reserved);
            reply[14] = static_cast<uint8_t>(reserved >> 8);
            return reply;
        });
        ASSERT_TRUE(fl::ReadOffer(request)) << "the engine offers the fast lane";
        EXPECT_EQ(dlg->FastLane(), c.agreed);
        TearDown();
        SetUp();
    }
}

TEST_F(FastLaneTest, ClassicSenderOffersNothing) {
    auto request = Answered(
        [](const std::vector<uint8_t>&) {
            std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
            kv::BuildSendReply(reply, true);
            return reply;
        },
        ClassicCmd());
    ASSERT_EQ(request.size(), kv::SEND_REQUEST_SIZE);
    EXPECT_FALSE(fl::ReadOffer(request));
    for (size_t i = 23 + 8; i < 279; ++i) EXPECT_EQ(request[i], 0) << i;
}

// The request of a default copy leaves as soon as the user sends, a /classic copy's at the
// first tick; both are then resent at each tick, the very same bytes.
TEST_F(FastLaneTest, RequestLeavesAtOnceUnlessClassicThenAtEachTick) {
    for (bool classic : {false, true}) {
        SCOPED_TRACE(classic ? "classic" : "default");
        ASSERT_TRUE(Start(classic ? ClassicCmd() : kv::CommandLine{}));
        HoldTimers();
        UserSendsFile(WritePayload("out.bin", "abc"));
        auto atOnce = peer.Drain();
        std::vector<uint8_t> request;
        if (classic) {
            EXPECT_TRUE(atOnce.empty());
        } else {
            ASSERT_EQ(atOnce.size(), 1u);
            request = atOnce[0];
            EXPECT_TRUE(fl::ReadOffer(request));
        }
        for (int tick = 0; tick < 2; ++tick) {
            auto resent = Tick(false);
            ASSERT_EQ(resent.size(), kv::SEND_REQUEST_SIZE);
            EXPECT_EQ(resent[0], MSG_SEND_REQUEST);
            if (request.empty()) request = resent;
            EXPECT_EQ(resent, request);
        }
        EXPECT_TRUE(peer.Drain().empty());
        TearDown();
        SetUp();
    }
}

// The channel: messages leave as they are queued, up to a window of them in flight, the next
// one as an acknowledgement makes room; a lost one comes again alone after the timeout, with no
// tick. The heartbeats in between are unsequenced and left aside.
TEST_F(FastLaneTest, ChannelKeepsAWindowInFlightAndResendsALostOneAlone) {
    auto request = Request(3000, peer.port, "data.bin");
    fl::WriteOffer(request, kNonce, kFeatures);
    auto reply = Offered(request);
    ASSERT_TRUE(dlg->FastLane());
    // The reply, the first pass's chunk request and MSG_PASS_START left together.
    ASSERT_EQ(behindReply.size(), 2u);
    EXPECT_EQ(behindReply[0][0], MSG_CHUNK_REQUEST);
    EXPECT_EQ(behindReply[1][0], MSG_PASS_START);
    EXPECT_EQ(SeqOf(behindReply[1]), SeqOf(reply) + 2);

    // The reply is lost: the two behind it are acknowledged, and only the reply comes again,
    // once the timeout armed for it has run out. The round trip is long enough that the
    // engine's turns, on the real clock, do not see the reply overtaken as lost.
    *usAhead += 400'000;
    PeerAck(behindReply[0]);
    PeerAck(behindReply[1]);
    TakeSent();
    const int timeoutMs = RetransmitTimerMs();
    ASSERT_GT(timeoutMs, 0) << "no timeout armed for the reply";
    EXPECT_LE(timeoutMs, kv::RttEstimator::INITIAL_RTO_US / 1000);
    *usAhead += static_cast<uint64_t>(timeoutMs) * 1000;
    RetransmitTimeout();
    EXPECT_EQ(SequencedSent(), std::vector<std::vector<uint8_t>>{reply});
    PeerAck(reply);

    // More than a window queued at once: a window leaves, then one per acknowledgement of the
    // oldest. One acknowledged out of order keeps its place, as the peer holds no more than a
    // window beyond its gap: what left past it would be dropped there unanswered.
    constexpr size_t queued = kv::FAST_WINDOW + 2;
    TakeSent();
    for (size_t i = 0; i < queued; ++i) QueueReliable(HeaderOnly(MSG_SOUND));
    const auto inFlight = SequencedSent();
    ASSERT_EQ(inFlight.size(), kv::FAST_WINDOW);
    PeerAck(inFlight[3]);
    EXPECT_TRUE(SequencedSent().empty());
    PeerAck(inFlight[0]);
    auto next = SequencedSent();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(SeqOf(next[0]), SeqOf(inFlight.back()) + 1);
    for (auto& msg : inFlight) PeerAck(msg);
    PeerAck(next[0]);
    auto last = SequencedSent();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(SeqOf(last[0]), SeqOf(next[0]) + 1);
    PeerAck(last[0]);
    EXPECT_TRUE(SequencedSent().empty());
}

// A message passed by the acknowledgement of one sent after it is lost: it goes again a little
// over a round trip after it left rather than at the timeout, and that says nothing of a path
// gone slow, so the timeout of its new copy is not doubled; a timeout is. The acknowledgement of
// a copy that came a round trip after it left ends the doubling for the next message.
TEST_F(FastLaneTest, AMessageOvertakenByAnAcknowledgementGoesAgainAfterARoundTrip) {
    auto request = Request(3000, peer.port, "data.bin");
    fl::WriteOffer(request, kNonce, kFeatures);
    const auto reply = Offered(request);
    ASSERT_TRUE(dlg->FastLane());
    ASSERT_EQ(behindReply.size(), 2u);
    TakeSent();
    // Long enough that the engine's turns, on the real clock, take no part of it.
    constexpr int rttMs = 400;
    *usAhead += rttMs * 1000;
    PeerAck(behindReply[0]);
    PeerAck(behindReply[1]);
    EXPECT_TRUE(SequencedSent().empty());
    const int lossMs = RetransmitTimerMs();
    EXPECT_GT(lossMs, 0);
    EXPECT_LT(lossMs, rttMs / 4) << "not a round trip and a little after the reply left";
    *usAhead += static_cast<uint64_t>(lossMs) * 1000;
    RetransmitTimeout();
    EXPECT_EQ(SequencedSent(), std::vector<std::vector<uint8_t>>{reply});
    const int rtoMs = RetransmitTimerMs();
    EXPECT_GT(rtoMs, rttMs);
    RetransmitTimeout();
    EXPECT_EQ(SequencedSent(), std::vector<std::vector<uint8_t>>{reply});
    EXPECT_EQ(RetransmitTimerMs(), std::min<int>(2 * rtoMs, kv::RttEstimator::MAX_RTO_US / 1000))
        << "the early resend doubled the timeout";
    *usAhead += rttMs * 1000;
    PeerAck(reply);
    QueueReliable(HeaderOnly(MSG_SOUND));
    ASSERT_EQ(SequencedSent().size(), 1u);
    EXPECT_NEAR(RetransmitTimerMs(), rtoMs, 1);
}

// The receiving end: messages that come ahead of a gap are acknowledged at once and taken only
// when the gap fills, in order; a repeat of a held one is acknowledged and taken once, and one
// beyond the window is neither acknowledged nor taken. A held message that the state leaves
// unacknowledged for now waits for the state to take it, as its resend would have.
TEST_F(FastLaneTest, MessagesAheadOfAGapAreHeldAndTakenInOrder) {
    InTheFirstPass();
    const auto acksIn = [](const std::vector<std::vector<uint8_t>>& got) {
        std::vector<uint32_t> acked;
        for (const auto& msg : got)
            if (msg[0] == MSG_ACK) acked.push_back(*kv::ReadAckedSeq(msg));
        return acked;
    };
    const uint32_t gap = peerSeq;
    const auto sound = HeaderOnly(MSG_SOUND);
    EXPECT_EQ(acksIn(Exchange(peer, sound, gap + 2)), std::vector<uint32_t>{gap + 2});
    EXPECT_EQ(acksIn(Exchange(peer, sound, gap + 1)), std::vector<uint32_t>{gap + 1});
    EXPECT_EQ(acksIn(Exchange(peer, sound, gap + 2)), std::vector<uint32_t>{gap + 2});
    EXPECT_TRUE(acksIn(Exchange(peer, sound, gap + kv::FAST_WINDOW)).empty());
    EXPECT_TRUE(view.sounds.empty()) << "nothing is taken ahead of the gap";
    EXPECT_EQ(acksIn(Exchange(peer, sound, gap)), std::vector<uint32_t>{gap});
    EXPECT_EQ(view.sounds.size(), 3u);
    // Next in order now: gap + 3.
    EXPECT_EQ(acksIn(Exchange(peer, sound, gap + 3)), std::vector<uint32_t>{gap + 3});
    EXPECT_EQ(view.sounds.size(), 4u);

    // The pass that the first MSG_PASS_DONE ends is followed by a MSG_PASS_START that the
    // sender has not yet acknowledged: the second one, which came first, ends its pass only then.
    const uint32_t next = gap + 4;
    const auto done = HeaderOnly(MSG_PASS_DONE);
    EXPECT_EQ(acksIn(Exchange(peer, done, next + 1)), std::vector<uint32_t>{next + 1});
    EXPECT_EQ(acksIn(Exchange(peer, done, next)), std::vector<uint32_t>{next});
    EXPECT_EQ(PassCaption(), "Pass 2...");
    const auto out = TakeSent();
    const auto start = std::find_if(out.rbegin(), out.rend(), [](const std::vector<uint8_t>& m) {
        return m[0] == MSG_PASS_START;
    });
    ASSERT_NE(start, out.rend());
    PeerAck(*start);
    EXPECT_EQ(PassCaption(), "Pass 3...");
}

// Once both sides have closed, nothing of the session is sent again: a resent message would be
// the first the peer hears in its next session, and the peer would take it for that session's.
TEST_F(FastLaneTest, NothingIsResentOnceThePeerHasClosed) {
    auto request = Request(3000, peer.port, "data.bin");
    fl::WriteOffer(request, kNonce, kFeatures);
    Offered(request);  // the reply stays unacknowledged
    ASSERT_TRUE(dlg->FastLane());
    PeerSend(HeaderOnly(MSG_CLOSE));
    ASSERT_TRUE(PumpUntil([&] { return dlg->State() == STATE_WAITING; }));
    EXPECT_EQ(RetransmitTimerMs(), 0) << "the reply's timeout still runs";
    TakeSent();
    // Longer than the first timeout, after which the reply would otherwise come again.
    *usAhead += 2'500'000;
    HeartbeatTick();
    EXPECT_EQ(RetransmitTimerMs(), 0);
    EXPECT_FALSE(ResendTimerActive());
    EXPECT_TRUE(TakeSent().empty());
}

// A peer that has said nothing for 15 s is gone: the transfer ends with the reason, and the
// peer, should it only have paused, is told. Each word of the peer starts the silence afresh.
TEST_F(FastLaneTest, APeerSilentForFifteenSecondsEndsTheTransfer) {
    InTheFirstPass();
    *usAhead += 10'000'000;
    PeerSend(HeaderOnly(MSG_SOUND));
    TakeSent();
    *usAhead += fl::SILENCE_LIMIT_US - 500'000;
    HeartbeatTick();
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_TRUE(view.boxes.empty());
    *usAhead += 1'000'000;
    HeartbeatTick();
    EXPECT_NE(dlg->State(), STATE_RECEIVING);
    EXPECT_EQ(view.boxes, std::vector<std::string>{
                              "Connection lost: no word from the remote site for 15 seconds."});
    const auto out = TakeSent();
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::vector<uint8_t>& m) {
        return m[0] == MSG_CLOSE;
    })) << "the peer was not told";
}

// Both sides have closed: a side leaves as soon as the peer acknowledged its close, since the
// peer then needs nothing more of it. Until then it stays a little, so that a close of the
// peer's that comes again (its acknowledgement lost) is answered rather than resent for long.
TEST_F(FastLaneTest, AClosedSideLeavesOnceItsCloseIsAcknowledgedAndAnswersTheCloseUntilThen) {
    for (const bool acknowledged : {true, false}) {
        SCOPED_TRACE(acknowledged ? "its close acknowledged" : "no acknowledgement comes");
        InTheFirstPass();
        view.answers.push_back(true);
        dlg->OnReset();
        ASSERT_EQ(dlg->State(), STATE_CLOSING);
        std::vector<uint8_t> ownClose;
        for (auto& msg : peer.Drain())
            if (msg[0] == MSG_CLOSE) ownClose = msg;
        ASSERT_FALSE(ownClose.empty());
        const auto acksIn = [](const std::vector<std::vector<uint8_t>>& got) {
            std::vector<uint32_t> acked;
            for (const auto& msg : got)
                if (msg[0] == MSG_ACK) acked.push_back(*kv::ReadAckedSeq(msg));
            return acked;
        };
        const auto peerClose = HeaderOnly(MSG_CLOSE);
        EXPECT_EQ(acksIn(Exchange(peer, peerClose, peerSeq)), std::vector<uint32_t>{peerSeq});
        ASSERT_EQ(dlg->State(), STATE_WAITING);
        EXPECT_GE(WaitTimerMs(), 2 * kv::RttEstimator::MIN_RTO_US / 1000) << "it lingers";
        // The peer's close again, as after a lost acknowledgement: still answered.
        EXPECT_EQ(acksIn(Exchange(peer, peerClose, peerSeq)), std::vector<uint32_t>{peerSeq});
        if (acknowledged) {
            PeerAck(ownClose);
            ASSERT_TRUE(PumpUntil([&] { return !AwaitingAck(); }));
            EXPECT_EQ(WaitTimerMs(), 0) << "it leaves at once";
        }
        dlg->OnTimer(kv::TIMER_WAIT);
        EXPECT_EQ(dlg->State(), STATE_READY);
        TearDown();
        SetUp();
    }
}

TEST_F(FastLaneTest, DuplicatesAreAcknowledgedAndNotActedOn) {
    InTheFirstPass();
    auto done = HeaderOnly(MSG_PASS_DONE);
    auto first = Exchange(peer, done, peerSeq);
    auto second = Exchange(peer, done, peerSeq);
    ++peerSeq;
    EXPECT_EQ(PassCaption(), "Pass 2...");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), EngineAcks({peerSeq - 1}).front());
}

// A control datagram the local stack refuses for a moment (a firewall's drop, a full queue) is a
// lost datagram in the fast lane: the transfer goes on and the peer's resend is answered. In the
// base protocol, and for any other failure, the transfer ends as it always did.
TEST_F(FastLaneTest, ARefusedControlSendIsALostDatagramInTheFastLane) {
    struct Case {
        const char* what;
        bool fast;
        int err;
        bool ends;
    };
    const Case cases[] = {
        {"fast lane, EPERM", true, EPERM, false},
        {"fast lane, ENOBUFS", true, ENOBUFS, false},
        {"fast lane, EAGAIN", true, EAGAIN, false},
        {"fast lane, ECONNREFUSED", true, ECONNREFUSED, false},
        {"fast lane, EINVAL", true, EINVAL, true},
        {"base, EPERM", false, EPERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.Drain();
        view.boxes.clear();
        auto request = Request(3000, peer.port, "data.bin");
        if (c.fast) fl::WriteOffer(request, kNonce, kFeatures);
        Offered(request);
        ASSERT_EQ(dlg->FastLane(), c.fast);
        TickAll();
        control.refuse = c.err;
        const uint32_t seq = peerSeq;
        PeerSend(HeaderOnly(MSG_PASS_DONE));  // its acknowledgement is refused
        if (c.ends) {
            EXPECT_EQ(dlg->State(), STATE_WAITING);
            EXPECT_EQ(view.boxes, std::vector<std::string>{"SendTo failed, transfer terminated."});
        } else {
            EXPECT_EQ(dlg->State(), STATE_RECEIVING);
            EXPECT_TRUE(view.boxes.empty());
            control.refuse.reset();
            peer.SendStamped(HeaderOnly(MSG_PASS_DONE), seq, peerSession, dlg->LocalPort());
            Pump(30);
            const auto back = peer.Drain(30);
            EXPECT_NE(std::find(back.begin(), back.end(), EngineAcks({seq}).front()), back.end());
            EXPECT_EQ(view.model.Control(IDC_PASS).strCaption, "Pass 2...");
        }
        TearDown();
        SetUp();
    }
}

// The receiving side of the fast lane, with a peer that agreed the given features.
class FastReceiverTest : public FastLaneTest {
  protected:
    static constexpr uint32_t kChunk = 1000;

    void Receiving(uint32_t fileSize, uint32_t features) {
        auto request = Request(fileSize, peer.port, "data.bin");
        ASSERT_TRUE(fl::WriteOffer(request, kNonce, features));
        AckEach(Offered(request));
        ASSERT_TRUE(dlg->FastLane());
        for (const auto& msg : behindReply) AckEach(msg);  // the first pass's request
        while (auto msg = NextSequenced(100)) AckEach(*msg);
    }
    // Acknowledges a sequenced message, which lets the next one go.
    void AckEach(const std::vector<uint8_t>& msg) { PeerAck(msg); }
    // The next sequenced message within the time, the reports in between left aside.
    std::optional<std::vector<uint8_t>> NextSequenced(int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            auto msg = peer.Receive(static_cast<int>(timeoutMs - timer.elapsed()));
            if (!msg.empty() && SeqOf(msg) != kv::SEQ_UNSEQUENCED) return msg;
        }
        return std::nullopt;
    }
    // A MSG_DATA of chunk number `no` as two copies send it: its trailer inside wLength.
    std::vector<uint8_t> Datagram(uint32_t no, uint32_t offset, uint32_t len) {
        auto msg = DataMessage(peerSession, offset, FileBytes(offset, len));
        msg.resize(msg.size() + kv::DATA_TRAILER_SIZE);
        msg[1] = static_cast<uint8_t>(msg.size());
        msg[2] = static_cast<uint8_t>(msg.size() >> 8);
        kv::WriteDataTrailer(msg, {no, 5000 + no});
        return msg;
    }
    void Chunks(std::initializer_list<uint32_t> numbers) {
        for (uint32_t no : numbers) peer.Send(Datagram(no, no * kChunk, kChunk), dlg->LocalPort());
        Pump(30);
    }
    std::vector<std::pair<uint32_t, uint32_t>> PairsOf(const std::vector<uint8_t>& request) {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t i = 0; i < *kv::ReadRangeCount(request); ++i)
            pairs.push_back(*kv::ReadRangePair(request, i));
        return pairs;
    }
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
};

TEST_F(FastReceiverTest, DatagramsUpTo64KiBAreTakenOnlyInTheFastLane) {
    struct Case {
        const char* what;
        uint32_t features;  // 0: a base peer
        uint32_t chunk;
        bool taken;
    };
    const Case cases[] = {
        {"fast lane, 40000 bytes", kFeatures | fl::FEATURE_BIG_DATAGRAMS, 40000, true},
        {"fast lane, the largest", kFeatures | fl::FEATURE_BIG_DATAGRAMS, 65507 - 25, true},
        {"base peer, 4096 bytes", 0, 4096 - 17, true},
        {"base peer, 4097 bytes", 0, 4097 - 17, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.features) {
            Receiving(100000, c.features);
            peer.Send(Datagram(0, 0, c.chunk), dlg->LocalPort());
        } else {
            ASSERT_TRUE(Start());
            ReceiveOffer(100000);
            TickAll();
            peer.Send(DataMessage(peerSession, 0, FileBytes(0, c.chunk)), dlg->LocalPort());
        }
        Pump(30);
        EXPECT_EQ(BytesDone(), c.taken ? c.chunk : 0);
        TearDown();
        SetUp();
    }
}

// Every 25 ms the receiver reports what its meter saw; the reports are the heartbeat too. A
// base peer never gets one.
TEST_F(FastReceiverTest, ReportsTellWhatArrivedAndWhatWasLost) {
    Receiving(10 * kChunk, kFeatures);
    EXPECT_TRUE(FeedbackTimerActive());
    Chunks({0, 1, 2, 4, 5, 6});
    // A duplicate and a chunk without a trailer: neither adds wire bytes, the second is good data.
    peer.Send(Datagram(6, 6 * kChunk, kChunk), dlg->LocalPort());
    peer.Send(DataMessage(peerSession, 9 * kChunk, FileBytes(9 * kChunk, kChunk)),
              dlg->LocalPort());
    Pump(30);
    peer.Drain();
    FeedbackTick();
    auto msg = peer.Receive();
    ASSERT_EQ(msg.size(), kv::FEEDBACK_SIZE);
    EXPECT_EQ(SeqOf(msg), kv::SEQ_UNSEQUENCED);
    auto f = kv::ReadFeedback(msg);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->nBytesStored, 7 * kChunk);
    EXPECT_EQ(f->nWireBytes, 6 * kChunk);  // the duplicate counts once
    EXPECT_EQ(f->nDatagrams, 7u);
    EXPECT_EQ(f->nLost, 1u);  // number 3: three above it have come
    EXPECT_EQ(f->nHighestNo, 6u);
    EXPECT_EQ(f->nEchoStampUs, 5006u);
    EXPECT_LT(f->nEchoDelayUs, 2'000'000u);

    TearDown();
    SetUp();
    ASSERT_TRUE(Start());
    ReceiveOffer(10 * kChunk);
    EXPECT_FALSE(FeedbackTimerActive());
}

// With repair agreed, a hole more than three chunks behind the furthest one of the pass is
// asked for at the next report, once the channel is free, and only once in that pass; the next
// pass asks for all still missing.
TEST_F(FastReceiverTest, LostHolesAreAskedForWithinThePassOnce) {
    Receiving(20 * kChunk, kFeatures | fl::FEATURE_REPAIR);
    TakeSent();
    Chunks({0, 1, 3, 4});
    FeedbackTick();
    EXPECT_TRUE(SequencedSent().empty()) << "two chunks behind: it may still come";
    Chunks({5});
    FeedbackTick();
    auto repair = SequencedSent();
    ASSERT_EQ(repair.size(), 1u);
    EXPECT_EQ(repair[0][0], MSG_CHUNK_REQUEST);
    EXPECT_EQ(PairsOf(repair[0]), (Pairs{{2 * kChunk, 3 * kChunk}}));
    AckEach(repair[0]);

    Chunks({6, 7, 8});
    FeedbackTick();
    EXPECT_TRUE(SequencedSent().empty()) << "asked once in this pass";
    Chunks({10, 11, 12});
    FeedbackTick();
    repair = SequencedSent();
    ASSERT_EQ(repair.size(), 1u);
    EXPECT_EQ(PairsOf(repair[0]), (Pairs{{9 * kChunk, 10 * kChunk}}));
    AckEach(repair[0]);

    PeerSend(HeaderOnly(MSG_PASS_DONE));
    const auto next = SequencedSent();  // the next pass's request, and its start
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0][0], MSG_CHUNK_REQUEST);
    EXPECT_EQ(
        PairsOf(next[0]),
        (Pairs{{2 * kChunk, 3 * kChunk}, {9 * kChunk, 10 * kChunk}, {13 * kChunk, 20 * kChunk}}));
}

// A peer that takes big datagrams takes chunk requests of up to 16 KiB: a pass of 600 holes
// goes in one request instead of five.
TEST_F(FastReceiverTest, BigDatagramPeersGetLongChunkRequests) {
    for (uint32_t features : {kFeatures, kFeatures | fl::FEATURE_BIG_DATAGRAMS}) {
        SCOPED_TRACE(features);
        Receiving(1200 * kChunk, features);
        for (uint32_t no = 0; no < 600; ++no)
            peer.Send(Datagram(no, 2 * no * kChunk, kChunk), dlg->LocalPort());
        ASSERT_TRUE(PumpUntil([&] { return BytesDone() == 600 * kChunk; }));
        PeerSend(HeaderOnly(MSG_PASS_DONE));
        std::vector<std::vector<uint8_t>> requests;
        while (auto msg = NextSequenced(200)) {
            AckEach(*msg);
            if ((*msg)[0] == MSG_CHUNK_REQUEST) requests.push_back(*msg);
        }
        size_t pairs = 0;
        for (auto& r : requests) pairs += *kv::ReadRangeCount(r);
        EXPECT_EQ(pairs, 600u);
        const bool big = (features & fl::FEATURE_BIG_DATAGRAMS) != 0;
        EXPECT_EQ(requests.size(), big ? 1u : 5u);
        EXPECT_EQ(requests[0].size(), big ? 15u + 8 * 600 : 1024u);
        TearDown();
        SetUp();
    }
}

}  // namespace

// Files of any size: with 64-bit sizes and the digest agreed, the data goes as MSG_DATA64 into
// a partial file beside the target, and only a file whose digest matches the sender's is named.
class WideFileTest : public FastReceiverTest {
  protected:
    static constexpr uint32_t kWide = kFeatures | fl::FEATURE_DIGEST;

    std::string Target() const { return (dir / "received.bin").string(); }
    std::string Partial() const { return (dir / ".received.bin.kvpart").string(); }

    // The engine takes the offer of a file of fileSize bytes; returns the first pass's
    // requests, each acknowledged.
    std::vector<std::vector<uint8_t>> ReceivingWide(uint64_t fileSize) {
        AckEach(Offered(WideRequest(fileSize)));
        std::vector<std::vector<uint8_t>> sequenced = behindReply;
        for (const auto& msg : behindReply) AckEach(msg);
        while (auto msg = NextSequenced(100)) {
            AckEach(*msg);
            sequenced.push_back(*msg);
        }
        return sequenced;
    }
    // The request of a copy of our kind that offers data.bin of fileSize bytes.
    std::vector<uint8_t> WideRequest(uint64_t fileSize) {
        std::vector<uint8_t> request(kv::SEND_REQUEST_SIZE);
        const auto size32 =
            static_cast<uint32_t>(fileSize > UINT32_MAX ? kv::SIZE32_TOO_BIG : fileSize);
        kv::BuildSendRequest(request, size32, TRANSPORT_UDP, peer.port, "data.bin");
        EXPECT_TRUE(kv::WriteOfferWithFile(request, kNonce, kWide, {fileSize, 1234}));
        return request;
    }
    // The names left in the test's folder, the scratch folder aside.
    std::set<std::string> Left() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "scratch") names.insert(e.path().filename().string());
        return names;
    }
    void Data64(uint32_t no, uint64_t offset, uint32_t len) {
        const size_t size = kv::DATA64_HEAD_SIZE + len + kv::DATA_TRAILER_SIZE;
        std::vector<uint8_t> msg(size);
        kv::WriteData64Header(msg, static_cast<uint16_t>(size), peerSession);
        kv::WriteData64Chunk(msg, offset, static_cast<uint16_t>(len));
        const auto bytes = FileBytes(static_cast<uint32_t>(offset), len);
        std::copy(bytes.begin(), bytes.end(), msg.begin() + kv::DATA64_HEAD_SIZE);
        kv::WriteDataTrailer(msg, {no, 5000 + no});
        peer.Send(msg, dlg->LocalPort());
    }
    void PeerDigest(kv::Digest d) {
        std::vector<uint8_t> msg(kv::FILE_DIGEST_SIZE);
        kv::BuildFileDigest(msg, {kv::DIGEST_XXH3_128, d.nLow, d.nHigh});
        PeerSend(msg);
    }
    static std::vector<uint8_t> ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    kv::Digest DigestOf(uint32_t size) {
        kv::CDigestStream stream;
        stream.Update(FileBytes(0, size));
        return stream.Value();
    }
};

TEST_F(WideFileTest, ReceptionIsWrittenInPlaceAndNamedOnlyWithTheSendersDigest) {
    struct Case {
        const char* what;
        bool digestFirst;
        bool rightDigest;
    };
    const Case cases[] = {
        {"digest after the data", false, true},
        {"digest before the data", true, true},
        {"another file's digest", false, false},
    };
    constexpr uint32_t size = 3 * kChunk + 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view.boxes.clear();
        auto requests = ReceivingWide(size);
        ASSERT_FALSE(requests.empty());
        ASSERT_EQ(requests[0][0], kv::MSG_CHUNK_REQUEST64);
        EXPECT_EQ(kv::ReadRangePair64(requests[0], 0), std::make_pair(uint64_t{0}, uint64_t{size}));
        EXPECT_TRUE(std::filesystem::exists(Partial()));
        const kv::Digest digest = c.rightDigest ? DigestOf(size) : kv::Digest{1, 2};
        if (c.digestFirst) PeerDigest(digest);
        for (uint32_t no = 0; no < 4; ++no) Data64(no, no * kChunk, no < 3 ? kChunk : 10);
        Pump(30);
        if (!c.digestFirst) {
            EXPECT_FALSE(std::filesystem::exists(Target())) << "named before it was checked";
            PeerDigest(digest);
        }
        ASSERT_TRUE(PumpUntil([&] { return dlg->State() != STATE_RECEIVING; }));
        EXPECT_FALSE(std::filesystem::exists(Partial()));
        EXPECT_FALSE(std::filesystem::exists(ScratchLog()));
        if (c.rightDigest) {
            EXPECT_EQ(view.boxes, std::vector<std::string>{"File received."});
            EXPECT_EQ(ReadFile(Target()), FileBytes(0, size));
        } else {
            EXPECT_EQ(view.boxes,
                      std::vector<std::string>{"The file received differs from the file sent "
                                               "(digest mismatch); nothing was kept."});
            EXPECT_FALSE(std::filesystem::exists(Target()));
        }
        TearDown();
        SetUp();
    }
}

// An offer of a file that cannot be saved is refused before the reception begins, with a text
// that says why, and a copy of our kind hears it at once. Where the folder is known before the
// question (the console's) nobody is asked; where the user picks it, the refusal follows the
// "Save As", except for a size that no file can have.
TEST_F(WideFileTest, AnOfferThatCannotBeSavedIsRefusedWithTheReason) {
    // Far enough beyond that others freeing space on a shared disk meanwhile cannot make it fit.
    const uint64_t above = *kv::FreeSpaceIn(dir.string()) + (uint64_t{1} << 40);
    struct Case {
        const char* what;
        uint64_t size;
        bool folderKnown;
        bool asked;
        bool noSpace;  // the text names the space, else that no file can be that large
    };
    const Case cases[] = {
        {"beyond the free space", above, true, false, true},
        {"2^63 bytes", uint64_t{1} << 63, true, false, true},
        {"2^64 - 1 bytes", UINT64_MAX, true, false, true},
        {"beyond the free space of the folder picked", above, false, true, true},
        {"2^63 bytes, the folder not yet picked", uint64_t{1} << 63, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view = RecordingView();
        ASSERT_TRUE(Start());
        HoldTimers();
        if (c.folderKnown) view.saveFolder = dir.string();
        view.answers.push_back(true);
        view.savePath = Target();
        PeerSend(WideRequest(c.size));

        EXPECT_EQ(view.questions.size(), c.asked ? 1u : 0u);
        EXPECT_EQ(view.saveDialogs.size(), c.asked ? 1u : 0u);
        ASSERT_EQ(view.boxes.size(), 1u);
        const std::string& box = view.boxes[0];
        if (c.noSpace) {
            const std::string head =
                Format("Cannot receive data.bin: it needs %llu bytes, and %s has ",
                       static_cast<unsigned long long>(c.size), dir.string().c_str());
            EXPECT_EQ(box.substr(0, head.size()), head);
            EXPECT_TRUE(box.ends_with(" bytes free.")) << box;
        } else {
            EXPECT_EQ(box, Format("Cannot receive data.bin: %llu bytes are more than a file can "
                                  "hold.",
                                  static_cast<unsigned long long>(c.size)));
        }
        EXPECT_EQ(dlg->State(), STATE_CLOSING);
        // The refusal has left without a tick of the resend timer.
        std::optional<uint16_t> accepted;
        for (const auto& msg : TakeSent())
            if (msg[0] == MSG_SEND_REPLY) accepted = kv::ReadSendReplyAccepted(msg);
        EXPECT_EQ(accepted, std::optional<uint16_t>(0));
        EXPECT_EQ(Left(), std::set<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(ScratchLog()));
        TearDown();
        SetUp();
    }
}

// What the offer asks for may still fail when its files are made: that transfer ends, the peer
// is told, nothing of it stays, and the program goes on to the next session.
TEST_F(WideFileTest, AReceptionThatCannotBeSetUpEndsOnlyThatTransfer) {
    struct Case {
        const char* what;
        bool directory;  // in the way of the partial file, else a limit below the file's size
        int err;
    };
    const Case cases[] = {
        {"a directory under the partial file's name", true, EISDIR},
        {"a file larger than files may be here", false, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view = RecordingView();
        ASSERT_TRUE(Start());
        HoldTimers();
        if (c.directory) std::filesystem::create_directory(Partial());
        view.answers.push_back(true);
        view.savePath = Target();
        {
            std::optional<kvtest::FileSizeLimit> limit;
            if (!c.directory) limit.emplace(1 << 20);
            PeerSend(WideRequest(4 << 20));
        }
        EXPECT_EQ(view.boxes,
                  std::vector<std::string>{Format("Could not set up the reception in %s: %s.",
                                                  Partial().c_str(), std::strerror(c.err))});
        EXPECT_EQ(dlg->State(), STATE_WAITING);
        EXPECT_FALSE(Ended());
        size_t closes = 0;
        for (const auto& msg : TakeSent()) closes += msg[0] == MSG_CLOSE;
        EXPECT_EQ(closes, 3u);
        EXPECT_EQ(Left(), c.directory ? std::set<std::string>{".received.bin.kvpart"}
                                      : std::set<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(ScratchLog()));
        dlg->OnTimer(kv::TIMER_WAIT);
        EXPECT_EQ(dlg->State(), STATE_READY);
        TearDown();
        SetUp();
    }
}

// A file beyond 4 GiB is offered with its size in the file block; a peer that answers
// without taking 64-bit sizes cannot take it and is told at once.
// A reception that stops as the program ends keeps every chunk it took for the next one: a
// chunk is logged at a commit, and the last commit comes with the end.
TEST_F(WideFileTest, ProgramEndingMidReceptionLogsWhatItHolds) {
    constexpr uint32_t size = 3 * kChunk;
    ReceivingWide(size);
    Data64(0, 0, kChunk);
    Data64(1, 2 * kChunk, kChunk);
    ASSERT_TRUE(PumpUntil([&] { return BytesDone() == 2 * kChunk; }));
    dlg->DestroyWindow();
    dlg.reset();
    kv::CRangeList missing;
    const auto reopened = kv::OpenReceiveStore((dir / "scratch" / "data.bin.kv").string(), Target(),
                                               {"data.bin", size, 1234}, missing);
    ASSERT_EQ(reopened.result, kv::StoreOpen::Resumed);
    EXPECT_EQ(RangesIn(missing), (RangeVec{{kChunk, 2 * kChunk}}));
}

TEST_F(FastLaneTest, BaseReceiverOfAFileOfFourGiBIsToldItCannotTakeIt) {
    constexpr uint64_t size = (uint64_t{4} << 30) + 1;
    Start();
    HoldTimers();
    const auto path = dir / "big.bin";
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);  // sparse
    UserSendsFile(path.string());
    auto request = Tick();
    ASSERT_EQ(kv::ReadSendRequest(request)->nFileSize, kv::SIZE32_TOO_BIG);
    ASSERT_EQ(kv::ReadOfferedFile(request)->nFileSize, size);
    std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
    kv::BuildSendReply(reply, true);
    PeerSend(reply);
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_EQ(view.boxes,
              std::vector<std::string>{
                  "Cannot send files of 4 GB or more: the remote site cannot take them."});
    size_t closes = 0;
    for (const auto& msg : peer.Drain(30)) closes += msg[0] == MSG_CLOSE;
    EXPECT_EQ(closes, 3u);
}

// Hostile or broken messages of the big-file kind: a chunk outside the file is dropped, a
// message its reader refuses ends the transfer with the usual text, and nothing is stored.
TEST_F(WideFileTest, BrokenMessagesNeverReachTheFile) {
    constexpr uint32_t size = 2 * kChunk;
    const auto data64 = [&](uint64_t offset, uint16_t len, size_t total) {
        std::vector<uint8_t> msg(total);
        kv::WriteData64Header(msg, static_cast<uint16_t>(total), peerSession);
        kv::WriteData64Chunk(msg, offset, len);
        return msg;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
        bool sequenced;
        const char* box;  // nullptr: dropped, the reception goes on
    };
    std::vector<uint8_t> shortDigest(kv::FILE_DIGEST_SIZE - 1);
    shortDigest[0] = kv::MSG_FILE_DIGEST;
    std::vector<uint8_t> otherAlgorithm(kv::FILE_DIGEST_SIZE);
    kv::BuildFileDigest(otherAlgorithm, {7, 1, 2});
    std::vector<uint8_t> countPastEnd(kv::CHUNK_REQUEST64_HEAD_SIZE);
    countPastEnd[0] = kv::MSG_CHUNK_REQUEST64;
    countPastEnd[11] = 5;
    const Case cases[] = {
        {"chunk past the end", data64(size - 10, 20, kv::DATA64_HEAD_SIZE + 28), false, nullptr},
        {"chunk far beyond 4 GiB", data64(uint64_t{9} << 32, 20, kv::DATA64_HEAD_SIZE + 28), false,
         nullptr},
        {"chunk longer than its datagram", data64(0, 500, kv::DATA64_HEAD_SIZE + 28), false,
         "Bad datagram, transfer terminated."},
        {"offset that wraps", data64(UINT64_MAX - 5, 20, kv::DATA64_HEAD_SIZE + 28), false,
         "Bad datagram, transfer terminated."},
        {"digest cut short", shortDigest, true, "Bad datagram, transfer terminated."},
        {"digest of another kind", otherAlgorithm, true,
         "The remote site checks files in a way this copy does not know."},
        // A sender's message, in a receiving session: dropped like any of the wrong state.
        {"chunk request counting past its end", countPastEnd, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view.boxes.clear();
        ReceivingWide(size);
        if (c.sequenced) {
            PeerSend(c.msg);
        } else {
            peer.Send(c.msg, dlg->LocalPort());
            Pump(30);
        }
        if (c.box) {
            EXPECT_EQ(view.boxes, std::vector<std::string>{c.box});
            EXPECT_NE(dlg->State(), STATE_RECEIVING);
        } else {
            EXPECT_TRUE(view.boxes.empty());
            EXPECT_EQ(dlg->State(), STATE_RECEIVING);
            EXPECT_EQ(BytesDone(), 0u);
        }
        EXPECT_FALSE(std::filesystem::exists(Target()));
        TearDown();
        SetUp();
    }
}

// The sending side: the digest of its file goes out beside the pass, and the data as MSG_DATA64.
TEST_F(FastLaneTest, WideSenderStreamsData64AndGivesTheDigestOfItsFile) {
    ASSERT_NO_FATAL_FAILURE(SendingInTheFastLane());
    PeerAsksForTheFile();
    PeerSend(HeaderOnly(MSG_PASS_START));

    std::string received(5000, '\0');
    std::optional<kv::FileDigestMsg> digest;
    size_t bytes = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            for (auto& msg : peer.Drain(10)) {
                if (msg[0] == kv::MSG_FILE_DIGEST) {
                    digest = kv::ReadFileDigest(msg);
                    PeerAck(msg);
                } else if (auto chunk = kv::ReadData64(msg)) {
                    std::copy(chunk->data.begin(), chunk->data.end(),
                              received.begin() + static_cast<std::ptrdiff_t>(chunk->nOffset));
                    bytes += chunk->wChunkLen;
                } else if (SeqOf(msg) != kv::SEQ_UNSEQUENCED) {
                    PeerAck(msg);
                }
            }
            return digest && bytes >= 5000;
        },
        5000));
    EXPECT_EQ(received, std::string(5000, 'x'));
    kv::CDigestStream stream;
    stream.Update({reinterpret_cast<const uint8_t*>(received.data()), received.size()});
    EXPECT_EQ(digest->bAlgorithm, kv::DIGEST_XXH3_128);
    EXPECT_EQ((kv::Digest{digest->nLow, digest->nHigh}), stream.Value());
}

// Wherever the first pass does not read the whole file in order, the digest comes from the file:
// a resumed reception's pass reads only its holes, and a receiver that holds every byte starts no
// pass at all; its reports say it holds the file, and the digest goes then, however soon.
TEST_F(FastLaneTest, WideSenderGivesTheDigestOfItsFileToAResumedReception) {
    ASSERT_NO_FATAL_FAILURE(SendingInTheFastLane());
    PeerAsksForTheFile(1000);
    PeerSend(HeaderOnly(MSG_PASS_START));
    EXPECT_EQ(DigestSent(5000), TheFilesDigest());
}

TEST_F(FastLaneTest, WideSenderGivesTheDigestOfItsFileWhenNoPassBegins) {
    ASSERT_NO_FATAL_FAILURE(SendingInTheFastLane());
    // Waiting alone, or a receiver still short of a byte, says nothing of a pass to come.
    clock += 5000;
    PeerReportsHolding(4999);
    EXPECT_EQ(DigestSent(200), std::nullopt) << "the digest went before a pass could begin";
    PeerReportsHolding(5000);
    EXPECT_EQ(DigestSent(5000), TheFilesDigest());
}

// A chunk request that reaches beyond the file, from a base peer or in 64-bit ranges: each range
// is cut to the file and one wholly outside it is ignored, so the pass streams the file once,
// reads nothing past its end, and the efficiency counts only what the file holds.
TEST_F(FastLaneTest, RequestedRangesAreCutToTheFile) {
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* what;
        bool wide;
        Ranges ranges;
    };
    constexpr uint64_t k2e40 = uint64_t{1} << 40;
    const Case cases[] = {
        {"64-bit, up to 2^40 and beyond",
         true,
         {{0, 1000}, {1000, k2e40}, {2 * k2e40, 2 * k2e40 + 9}}},
        {"base, to the end of 32-bit offsets", false, {{0, 0xFFFFFFFFu}, {6000, 7000}}},
        {"base, a tail past the end", false, {{0, 1000}, {4000, 9000}, {1000, 4000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.Drain();  // what the engine of the case before said as it went
        view.boxes.clear();
        Answered([&](const std::vector<uint8_t>& request) {
            std::vector<uint8_t> reply(kv::SEND_REPLY_SIZE);
            kv::BuildSendReply(reply, true);
            if (c.wide) fl::WriteReply(reply, *fl::TakeOffer(request, std::nullopt));
            return reply;
        });
        ASSERT_EQ(dlg->State(), STATE_SENDING);
        std::vector<std::vector<uint8_t>> chunkRequests;
        const auto keep = [&](std::span<const uint8_t> m) {
            chunkRequests.emplace_back(m.begin(), m.end());
        };
        kv::CRangeList list;
        for (auto [start, end] : c.ranges) list.AddRange(start, end);
        if (c.wide)
            kv::PackChunkRequests(kv::RangesOf(list.GetHead()), kv::Offsets::Bits64,
                                  kv::MAX_BIG_CHUNK_REQUEST, keep);
        else
            kv::PackChunkRequests(kv::RangesOf(list.GetHead()), kv::Offsets::Bits32, 1024, keep);
        for (auto& msg : chunkRequests) PeerSend(msg);
        PeerSend(HeaderOnly(MSG_PASS_START));

        // Every data byte sent, and the furthest end of a chunk.
        uint64_t bytes = 0;
        uint64_t furthest = 0;
        const auto take = [&](uint64_t offset, uint64_t length) {
            bytes += length;
            furthest = std::max(furthest, offset + length);
        };
        bool passDone = false;
        ASSERT_TRUE(PumpUntil(
            [&] {
                // The base channel sends the head of its queue at the resend timer's ticks.
                if (!c.wide) dlg->OnTimer(kv::TIMER_RESEND);
                for (auto& msg : peer.Drain(10)) {
                    if (msg[0] == kv::MSG_DATA64) {
                        if (auto d = kv::ReadData64(msg)) take(d->nOffset, d->wChunkLen);
                    } else if (msg[0] == MSG_DATA) {
                        if (auto d = kv::ReadDataChunk(msg)) take(d->nOffset, d->wChunkLen);
                    } else if (SeqOf(msg) != kv::SEQ_UNSEQUENCED) {
                        passDone = passDone || msg[0] == MSG_PASS_DONE;
                        PeerAck(msg);
                    }
                }
                return passDone;
            },
            5000));
        EXPECT_EQ(bytes, 5000u);
        EXPECT_EQ(furthest, 5000u);
        EXPECT_EQ(RequestedBytes(), 5000u);
        PeerSend(HeaderOnly(MSG_COMPLETE));
        EXPECT_EQ(view.boxes, std::vector<std::string>{"File send complete. efficiency: %100"});
        TearDown();
        SetUp();
    }
}

// A reception resumes only a log written for this very file; an old-format log or one of
// another file of the same name and size is dropped and the whole file asked for.
TEST_F(WideFileTest, ResumesOnlyALogOfTheSameFile) {
    constexpr uint32_t size = 3 * kChunk;
    const std::filesystem::path log = dir / "scratch" / "data.bin.kv";
    struct Case {
        const char* what;
        std::function<void()> leaveLog;
        uint64_t firstAsked;
    };
    const auto storeLog = [&](uint64_t mtime) {
        std::filesystem::create_directories(log.parent_path());
        kv::CRangeList missing;
        auto opened =
            kv::OpenReceiveStore(log.string(), Target(), {"data.bin", size, mtime}, missing);
        ASSERT_TRUE(opened.store);
        ASSERT_TRUE(opened.store->Write(0, FileBytes(0, kChunk)));
        ASSERT_TRUE(opened.store->Commit());
    };
    const Case cases[] = {
        {"a log of this file", [&] { storeLog(1234); }, kChunk},
        {"a log of another file", [&] { storeLog(99); }, 0},
        {"a log of the base format",
         [&] {
             std::filesystem::create_directories(log.parent_path());
             auto old = kv::CreateScratchLog(log.string());
             kv::WriteScratchHeader(*old, size);
             const auto msg = DataMessage(peerSession, 0, FileBytes(0, kChunk));
             ASSERT_TRUE(kv::AppendScratchRecord(
                 *old, std::span(msg).subspan(kv::HEADER_SIZE, 6 + kChunk)));
             ASSERT_TRUE(old->Close());
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.leaveLog();
        const auto requests = ReceivingWide(size);
        ASSERT_FALSE(requests.empty());
        ASSERT_EQ(requests[0][0], kv::MSG_CHUNK_REQUEST64);
        EXPECT_EQ(kv::ReadRangePair64(requests[0], 0),
                  std::make_pair(c.firstAsked, uint64_t{size}));
        EXPECT_EQ(BytesDone(), c.firstAsked);
        // The offer's question says what would be taken up again, if saved in the same folder;
        // then the status line says it is, and the front end learns where it is kept.
        ASSERT_FALSE(view.questions.empty());
        const std::string hint =
            "\n" + kv::ResumeText(c.firstAsked, size) + ", if saved in " + dir.string();
        EXPECT_EQ(view.questions.back().ends_with(hint), c.firstAsked > 0) << view.questions.back();
        const std::string resuming = " " + kv::ResumeText(c.firstAsked, size);
        EXPECT_EQ(view.model.strStatus.ends_with(resuming), c.firstAsked > 0)
            << view.model.strStatus;
        EXPECT_EQ(view.figures().nBytesResumed, c.firstAsked);
        EXPECT_EQ(view.figures().strKeptPath, kv::PartialPathFor(Target()));
        TearDown();
        SetUp();
    }
}
