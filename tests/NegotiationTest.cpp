// Negotiation between the engine and a test peer: the offer, the question and the Save As
// dialog, auto-accept, the TCP listener and the sending side's checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/Format.h"
#include "tests/EngineFixture.h"

using kv::Format;

namespace {

constexpr const char* kRemoteClosed = "Connection closed by remote site! Transfer terminated.";

std::vector<uint8_t> Request(uint32_t size, uint32_t transport, uint32_t dataPort,
                             const std::string& name = "data.bin") {
    std::vector<uint8_t> msg(kv::SEND_REQUEST_SIZE);
    kv::BuildSendRequest(msg, size, transport, dataPort, name);
    return msg;
}

std::vector<uint8_t> Reply(uint16_t accepted) {
    std::vector<uint8_t> msg(kv::SEND_REPLY_SIZE);
    kv::BuildSendReply(msg, true);
    msg[11] = static_cast<uint8_t>(accepted);
    msg[12] = static_cast<uint8_t>(accepted >> 8);
    return msg;
}

std::vector<uint8_t> SetTransport(uint32_t transport, uint32_t dataPort) {
    std::vector<uint8_t> msg(kv::SET_TRANSPORT_SIZE);
    kv::BuildSetTransport(msg, transport, dataPort);
    return msg;
}

std::string Question(const std::string& name, uint32_t size, const std::string& from) {
    return Format("Incoming file:\nDo you want to receive: %s (%u bytes), from %s ?", name.c_str(),
                  size, from.c_str());
}

// A TCP connection from fromHost to the listener on 127.0.0.1:port.
kv::Fd ConnectFrom(const std::string& fromHost, uint16_t port) {
    kv::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromHost.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    bool ok = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
              ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    EXPECT_TRUE(ok) << fromHost;
    return fd;
}

// True once the other end has closed the connection.
bool ClosedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

class NegotiationTest : public CTransferDlgTest {
  protected:
    void StartIdle(kv::CommandLine cmd = {}) {
        ASSERT_TRUE(Start(cmd));
        HoldTimers();
    }

    // The peer's request, answered by the scripted view; the engine acknowledges it first.
    void Offer(std::vector<uint8_t> request, TestPeer& from) {
        uint32_t seq = peerSeq++;
        EXPECT_EQ(Exchange(from, std::move(request), seq), EngineAcks({seq}));
    }

    // Offers a file to the peer from the given address box text.
    void SendFileTo(const std::string& address, const std::string& path) {
        UserSendsFile(path, address);
    }
    // The user turns "TCP fallback" on or off in the options dialog.
    void ChooseTcp(bool tcp) {
        OptionsValues values;
        values.bTcpFallback = tcp;
        view.options = values;
        dlg->OnOptions();
        view.options.reset();
    }

    std::string SavePath() const { return (dir / "saved.bin").string(); }
    // Ticks until the reliable queue is empty and returns the listener's port announced meanwhile.
    uint16_t AnnouncedTcpPort() {
        for (const auto& msg : TickAll())
            if (msg[0] == MSG_TCP_PORT) return static_cast<uint16_t>(*kv::ReadTcpPort(msg));
        ADD_FAILURE() << "no MSG_TCP_PORT";
        return 0;
    }
};

TEST_F(NegotiationTest, AcceptedRequestIsAnsweredThenTheFirstPassIsRequested) {
    StartIdle();
    TestPeer data;  // the peer's sender-thread socket
    view.answers = {true};
    view.savePath = SavePath();
    Offer(Request(1000, TRANSPORT_UDP, data.port), peer);
    ASSERT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_EQ(view.questions, std::vector<std::string>{Question("data.bin", 1000, "127.0.0.1")});
    EXPECT_EQ(view.saveDialogs, std::vector<std::string>{"data.bin"});
    EXPECT_EQ(PeerAsKnown(), (KnownPeer{"127.0.0.1", peer.port, data.port, TRANSPORT_UDP}));
    EXPECT_EQ(view.model.strStatus, "Receiving file " + SavePath() + "...");
    EXPECT_EQ(ScratchLog(), dir / "scratch" / "data.bin.kv");
    EXPECT_FALSE(TcpListening());

    auto reply = Tick();
    ASSERT_EQ(reply.size(), kv::SEND_REPLY_SIZE);
    EXPECT_EQ(reply[0], MSG_SEND_REPLY);
    EXPECT_EQ(kv::ReadSendReplyAccepted(reply), 1);
    auto chunks = Tick();
    ASSERT_EQ(chunks.size(), kv::CHUNK_REQUEST_HEAD_SIZE + kv::CHUNK_REQUEST_PAIR_SIZE);
    EXPECT_EQ(chunks[0], MSG_CHUNK_REQUEST);
    EXPECT_EQ(kv::ReadRangeCount(chunks), 1u);
    EXPECT_EQ(kv::ReadRangePair(chunks, 0), std::make_pair(0u, 1000u));
    auto start = Tick();
    ASSERT_EQ(start.size(), kv::HEADER_SIZE);
    EXPECT_EQ(start[0], MSG_PASS_START);
    for (const auto& msg : {reply, chunks, start}) EXPECT_EQ(SessionOf(msg), EngineSession());
    EXPECT_TRUE(TickSendsNothing());
}

TEST_F(NegotiationTest, ControlBytesOfAnOfferedNameAreShownVisibleAndSavedAsUnderscores) {
    struct Case {
        std::string offered, shown, saved;
    };
    const Case cases[] = {
        {"nl\nx", "nl\\x0Ax", "nl_x"},
        {"\x01\x1F\x7F\t.bin", "\\x01\\x1F\\x7F\\x09.bin", "____.bin"},
        {"caf\xC3\xA9 ~.txt", "caf\xC3\xA9 ~.txt", "caf\xC3\xA9 ~.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        FreshSessionIn(STATE_READY);
        view.questions.clear();
        view.saveDialogs.clear();
        view.answers = {true};
        view.savePath = SavePath();
        Offer(Request(1000, TRANSPORT_UDP, peer.port, c.offered), peer);
        ASSERT_EQ(dlg->State(), STATE_RECEIVING);
        EXPECT_EQ(view.questions, std::vector<std::string>{Question(c.shown, 1000, "127.0.0.1")});
        EXPECT_EQ(view.saveDialogs, std::vector<std::string>{c.saved});
        EXPECT_EQ(ScratchLog(), dir / "scratch" / (c.saved + ".kv"));
    }
}

TEST_F(NegotiationTest, RefusalAtTheQuestionOrInSaveAsAnswersNoAndCloses) {
    struct Case {
        const char* what;
        bool answer;
        std::optional<std::string> savePath;
        bool transferFieldsSet;
    };
    const Case cases[] = {
        {"No to the question", false, "unused", false},
        {"Save As cancelled", true, std::nullopt, true},
    };
    StartIdle();
    TestPeer data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dlg->SetState(STATE_READY);
        view.saveDialogs.clear();
        view.answers = {c.answer};
        view.savePath = c.savePath;
        Offer(Request(1000, TRANSPORT_TCP, data.port), peer);
        EXPECT_EQ(dlg->State(), STATE_CLOSING);
        EXPECT_EQ(view.saveDialogs.size(), c.transferFieldsSet ? 1u : 0u);
        // The first case finds the fields as start-up left them.
        EXPECT_EQ(PeerAsKnown(),
                  (KnownPeer{"127.0.0.1", peer.port, c.transferFieldsSet ? data.port : 0,
                             c.transferFieldsSet ? TRANSPORT_TCP : TRANSPORT_UDP}));
        EXPECT_FALSE(TcpListening());

        auto reply = Tick();
        ASSERT_EQ(reply.size(), kv::SEND_REPLY_SIZE);
        EXPECT_EQ(reply[0], MSG_SEND_REPLY);
        EXPECT_EQ(kv::ReadSendReplyAccepted(reply), 0);
        auto close = Tick();
        ASSERT_FALSE(close.empty());
        EXPECT_EQ(close[0], MSG_CLOSE);
    }
}

TEST_F(NegotiationTest, AutoAcceptSkipsTheQuestionOnceForItsAddressOnly) {
    kv::CommandLine cmd;
    cmd.strAutoAccept = "127.0.0.1";
    StartIdle(cmd);
    view.savePath = SavePath();

    TestPeer other("127.0.0.2");
    Offer(Request(10, TRANSPORT_UDP, other.port), other);
    EXPECT_EQ(view.questions, std::vector<std::string>{Question("data.bin", 10, "127.0.0.2")});
    EXPECT_EQ(dlg->State(), STATE_CLOSING);  // no answer scripted: No

    dlg->SetState(STATE_READY);
    Offer(Request(10, TRANSPORT_UDP, peer.port), peer);
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_EQ(view.questions.size(), 1u);
    EXPECT_EQ(view.saveDialogs, std::vector<std::string>{"data.bin"});

    dlg->SetState(STATE_READY);
    view.answers = {true};
    Offer(Request(10, TRANSPORT_UDP, peer.port), peer);
    EXPECT_EQ(view.questions.size(), 2u);
    EXPECT_EQ(view.questions.back(), Question("data.bin", 10, "127.0.0.1"));
    EXPECT_EQ(view.saveDialogs.size(), 2u);
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
}

TEST_F(NegotiationTest, RequestFromAThirdAddressWhileBusyIsDroppedUnacknowledged) {
    StartIdle();
    ReceiveOffer(100);
    TestPeer third("127.0.0.2");
    auto request = Request(10, TRANSPORT_UDP, third.port, "other.bin");
    TakeSent();
    EXPECT_TRUE(Exchange(third, request, 0).empty());
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_EQ(PeerAsKnown().host, "127.0.0.1");
    EXPECT_EQ(view.questions.size(), 1u);

    // Its resent copy is taken once this side is idle again.
    dlg->SetState(STATE_READY);
    EXPECT_EQ(Exchange(third, request, 0), EngineAcks({0}));
    EXPECT_EQ(view.questions.back(), Question("other.bin", 10, "127.0.0.2"));
}

TEST_F(NegotiationTest, CloseDuringSaveAsCancelsItAndSendsNoReply) {
    StartIdle();
    view.answers = {true};
    view.savePath = SavePath();
    // The question's nested loop passes; the Save As dialog's sees the peer's MSG_CLOSE.
    view.whileOpen = [&] {
        view.whileOpen = [&] {
            view.popup = kv::PopupKind::SaveAs;
            PeerSend(HeaderOnly(MSG_CLOSE));
            view.popup = kv::PopupKind::None;
        };
    };
    PeerSend(Request(1000, TRANSPORT_UDP, peer.port));
    EXPECT_EQ(TakeSent(), EngineAcks({0, 1}));
    peer.Drain(0);
    EXPECT_EQ(view.saveDialogs.size(), 1u);
    EXPECT_EQ(view.cancelledPopups, 1);
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_EQ(view.boxes, std::vector<std::string>{kRemoteClosed});
    EXPECT_FALSE(AwaitingAck());
    EXPECT_TRUE(TickSendsNothing());
}

TEST_F(NegotiationTest, MalformedRequestIsIgnoredUnacknowledged) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    auto named = [](const char* name) {
        return [name](std::vector<uint8_t>& m) {
            kv::BuildSendRequest(m, 1000, TRANSPORT_UDP, 1, name);
        };
    };
    const Case cases[] = {
        {"280 bytes",
         [](std::vector<uint8_t>& m) {
             m.resize(280);
             m[1] = 280 & 0xFF;
             m[2] = 280 >> 8;
         }},
        {"282 bytes", [](std::vector<uint8_t>& m) { m.push_back(0); }},
        {"marker 2", [](std::vector<uint8_t>& m) { m[279] = 2; }},
        {"no NUL in the name",
         [](std::vector<uint8_t>& m) { std::fill(m.begin() + 23, m.begin() + 279, 'a'); }},
        {"slash", named("dir/data.bin")},
        {"backslash", named("dir\\data.bin")},
        {"colon", named("c:data.bin")},
        {"single dot", named(".")},
        {"double dot", named("..")},
        {"empty name", named("")},
    };
    StartIdle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto msg = Request(1000, TRANSPORT_UDP, peer.port);
        c.spoil(msg);
        EXPECT_TRUE(Exchange(peer, msg, 0).empty());
        EXPECT_EQ(dlg->State(), STATE_READY);
    }
    EXPECT_TRUE(view.questions.empty());

    EXPECT_EQ(Exchange(peer, Request(1000, TRANSPORT_UDP, peer.port), 0), EngineAcks({0}));
    EXPECT_EQ(view.questions.size(), 1u);
}

TEST_F(NegotiationTest, TcpReceptionAnnouncesItsListenerAfterThePassStart) {
    StartIdle();
    view.answers = {true};
    view.savePath = SavePath();
    Offer(Request(1000, TRANSPORT_TCP, peer.port), peer);
    ASSERT_EQ(dlg->State(), STATE_RECEIVING);
    ASSERT_TRUE(TcpListening());
    EXPECT_FALSE(TcpDataOpen());

    std::vector<uint8_t> types;
    std::vector<uint8_t> last;
    for (int i = 0; i < 4; ++i) {
        last = Tick();
        ASSERT_FALSE(last.empty());
        types.push_back(last[0]);
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{MSG_SEND_REPLY, MSG_CHUNK_REQUEST, MSG_PASS_START,
                                           MSG_TCP_PORT}));
    ASSERT_EQ(last.size(), kv::TCP_PORT_SIZE);

    kv::Fd connection = ConnectFrom("127.0.0.1", static_cast<uint16_t>(*kv::ReadTcpPort(last)));
    EXPECT_TRUE(PumpUntil([&] { return TcpDataOpen(); }));
    EXPECT_EQ(TcpBytesHeld(), 0u);
}

TEST_F(NegotiationTest, SetTransportSwitchesTheTcpSockets) {
    StartIdle();
    view.answers = {true};
    view.savePath = SavePath();
    Offer(Request(1000, TRANSPORT_TCP, peer.port), peer);
    kv::Fd connection = ConnectFrom("127.0.0.1", AnnouncedTcpPort());
    ASSERT_TRUE(PumpUntil([&] { return TcpDataOpen(); }));

    TestPeer data;  // the data socket the peer now sends from
    uint32_t seq = peerSeq++;
    EXPECT_EQ(Exchange(peer, SetTransport(TRANSPORT_UDP, data.port), seq), EngineAcks({seq}));
    EXPECT_EQ(PeerAsKnown(), (KnownPeer{"127.0.0.1", peer.port, data.port, TRANSPORT_UDP}));
    EXPECT_FALSE(TcpDataOpen());
    EXPECT_FALSE(TcpListening());
    EXPECT_TRUE(PumpUntil([&] { return ClosedByPeer(connection.Get()); }));
    data.Send(DataMessage(peerSession, 0, FileBytes(0, 100)), dlg->LocalPort());
    EXPECT_TRUE(PumpUntil([&] { return BytesDone() == 100; }));  // taken from the new port

    seq = peerSeq++;
    EXPECT_EQ(Exchange(peer, SetTransport(TRANSPORT_TCP, peer.port), seq), EngineAcks({seq}));
    EXPECT_EQ(PeerAsKnown(), (KnownPeer{"127.0.0.1", peer.port, peer.port, TRANSPORT_TCP}));
    ASSERT_TRUE(TcpListening());
    auto announced = Tick();
    ASSERT_EQ(announced.size(), kv::TCP_PORT_SIZE);
    EXPECT_EQ(announced[0], MSG_TCP_PORT);
    kv::Fd again = ConnectFrom("127.0.0.1", static_cast<uint16_t>(*kv::ReadTcpPort(announced)));
    EXPECT_TRUE(PumpUntil([&] { return TcpDataOpen(); }));
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(NegotiationTest, TcpConnectionFromAnotherAddressIsClosedAndTheListenerGoesOn) {
    StartIdle();
    view.answers = {true};
    view.savePath = SavePath();
    Offer(Request(1000, TRANSPORT_TCP, peer.port), peer);
    ASSERT_TRUE(TcpListening());
    const uint16_t listenPort = AnnouncedTcpPort();

    kv::Fd stranger = ConnectFrom("127.0.0.2", listenPort);
    EXPECT_TRUE(PumpUntil([&] { return ClosedByPeer(stranger.Get()); }));
    EXPECT_FALSE(TcpDataOpen());
    EXPECT_TRUE(TcpListening());
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
    EXPECT_TRUE(view.boxes.empty());

    kv::Fd sender = ConnectFrom("127.0.0.1", listenPort);
    EXPECT_TRUE(PumpUntil([&] { return TcpDataOpen(); }));
}

TEST_F(NegotiationTest, SendFileQueuesTheRequestAndAsks) {
    struct Case {
        uint64_t size;
        bool tcpFallback;
    };
    StartIdle(ClassicCmd());
    for (Case c : {Case{5, false}, Case{0xFFFFFFFF, true}}) {
        SCOPED_TRACE(c.size);
        dlg->SetState(STATE_READY);
        auto path = dir / "offer.bin";
        std::ofstream(path).close();
        std::filesystem::resize_file(path, c.size);  // sparse
        ChooseTcp(c.tcpFallback);
        SendFileTo("127.0.0.1:" + std::to_string(peer.port), path.string());
        ASSERT_EQ(dlg->State(), STATE_ASKING);
        uint32_t transport = c.tcpFallback ? TRANSPORT_TCP : TRANSPORT_UDP;
        EXPECT_EQ(PeerAsKnown().transport, static_cast<int32_t>(transport));
        EXPECT_EQ(Job().nTransport.load(), static_cast<int>(transport));

        auto request = Tick();
        auto fields = kv::ReadSendRequest(request);
        ASSERT_TRUE(fields);  // also the length, the marker and a plain name
        EXPECT_EQ(fields->nFileSize, c.size);
        EXPECT_EQ(fields->nTransport, transport);
        EXPECT_EQ(fields->nDataPort, static_cast<uint32_t>(Job().nLocalDataPort.load()));
        EXPECT_EQ(fields->szFileName, "offer.bin");
        std::filesystem::remove(path);
    }
}

TEST_F(NegotiationTest, SendFileRefusals) {
    struct Case {
        const char* what;
        uint64_t size;
        std::string address;
        const char* box;
    };
    const std::string peerAddress = "127.0.0.1:2000";
    const Case cases[] = {
        {"empty file", 0, peerAddress, "Cannot send 0 byte files."},
        // Only a copy that offers 64-bit sizes (not /classic) may offer it.
        {"4 GiB", 0x100000000ull, peerAddress, "Cannot send files of 4 GB or more."},
    };
    kv::CommandLine classic;
    classic.bClassic = true;
    StartIdle(classic);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dlg->SetState(STATE_READY);
        view.boxes.clear();
        auto path = dir / "refused.bin";
        std::ofstream(path).close();
        std::filesystem::resize_file(path, c.size);  // sparse
        SendFileTo(c.address, path.string());
        EXPECT_EQ(dlg->State(), STATE_WAITING);
        EXPECT_EQ(view.boxes, std::vector<std::string>{c.box});
        EXPECT_FALSE(AwaitingAck());
        EXPECT_FALSE(ResendTimerActive());
        EXPECT_TRUE(TickSendsNothing());
        std::filesystem::remove(path);
    }
}

// An address that cannot be used is refused with its reason before a file is asked for.
TEST_F(NegotiationTest, AnUnusableAddressIsRefusedWithItsReasonBeforeTheFilePicker) {
    struct Case {
        std::string address;
        std::string reason;  // the start of the second line
    };
    const Case cases[] = {
        {"", "no address given: use /sendip:HOST"},
        {"::1", "::1: IPv6 addresses are not supported yet"},
        {"[::1]:41001", "[::1]:41001: IPv6 addresses are not supported yet"},
        {"no-such-host.invalid:2000", "no-such-host.invalid: "},  // then the resolver's words
    };
    StartIdle();
    const std::string path = WritePayload("a.bin", "abc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        dlg->SetState(STATE_READY);
        view.boxes.clear();
        view.openDialogs = 0;
        SendFileTo(c.address, path);
        EXPECT_EQ(view.openDialogs, 0);
        EXPECT_EQ(dlg->State(), STATE_WAITING);
        ASSERT_EQ(view.boxes.size(), 1u);
        const std::string expected = "Could not resolve domain name.\n" + c.reason;
        EXPECT_TRUE(view.boxes[0].starts_with(expected)) << view.boxes[0];
        EXPECT_FALSE(view.boxes[0].ends_with(": "));
        EXPECT_FALSE(AwaitingAck());
        EXPECT_TRUE(TickSendsNothing());
    }
}

// The command line's file stays for the next Send File until it has been offered.
TEST_F(NegotiationTest, CommandLineFileIsKeptUntilItIsOffered) {
    const std::string path = WritePayload("cmd.bin", "");
    kv::CommandLine cmd;
    cmd.cmdFiles = {path};
    view.address = "127.0.0.1:" + std::to_string(peer.port);
    StartIdle(cmd);
    ASSERT_TRUE(PumpUntil([&] { return !view.boxes.empty(); }));
    EXPECT_EQ(view.boxes, std::vector<std::string>{"Cannot send 0 byte files."});

    WritePayload("cmd.bin", "abc");
    dlg->SetState(STATE_READY);
    dlg->OnSendFile();  // no file dialog answer scripted: only the kept file can be offered
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    auto request = kv::ReadSendRequest(Tick());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->szFileName, "cmd.bin");

    dlg->SetState(STATE_READY);
    dlg->OnSendFile();
    EXPECT_EQ(dlg->State(), STATE_READY);
}

TEST_F(NegotiationTest, PeerAddressAndPortAreParsed) {
    struct Case {
        const char* address;
        int32_t port;
    };
    const Case cases[] = {
        {"127.0.0.1", kv::DEFAULT_PORT},
        {"localhost:2000", 2000},
        {"127.0.0.1:", 0},
        {"127.0.0.1:abc", 0},
    };
    StartIdle(ClassicCmd());
    auto path = WritePayload("a.bin", "abc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        dlg->SetState(STATE_READY);
        SendFileTo(c.address, path);
        ASSERT_EQ(dlg->State(), STATE_ASKING);
        EXPECT_EQ(PeerAsKnown().host, "127.0.0.1");
        EXPECT_EQ(PeerAsKnown().port, c.port);
        std::lock_guard lock(Link().mtxJob);
        EXPECT_EQ(Job().strPeerHost, "127.0.0.1");
        EXPECT_EQ(Job().nPeerPort, c.port);
    }
}

TEST_F(NegotiationTest, AddressHistoryKeepsTwentyAndIgnoresLetterCase) {
    StartIdle();
    view.openPaths.clear();  // each Send File stops at the cancelled file dialog
    auto sendFile = [&] {
        dlg->SetState(STATE_READY);  // after a name that did not resolve
        dlg->OnSendFile();
    };
    for (const char* address : {"Host.Example:1", "host.example:1", "HOST.EXAMPLE:1"}) {
        view.address = address;
        sendFile();
    }
    EXPECT_EQ(view.model.history, std::vector<std::string>{"Host.Example:1"});

    std::vector<std::string> expected{"Host.Example:1"};
    for (int i = 0; i < 25; ++i) {
        view.address = Format("10.0.0.%d:1", i);
        sendFile();
        if (expected.size() < 20) expected.push_back(view.address);
    }
    EXPECT_EQ(view.model.history, expected);
    EXPECT_EQ(dlg->State(), STATE_READY);
    EXPECT_TRUE(view.model.kept.empty());  // none of them reached a peer
}

// What is kept for the next run: the addresses of sessions whose peer answered, never an empty
// one, each once in any letter case.
TEST_F(NegotiationTest, OnlyAnAddressThatReachedItsPeerIsKept) {
    struct Case {
        std::string address;
        bool answered;
        std::vector<std::string> kept;  // afterwards
    };
    const std::string port = std::to_string(peer.port);
    const Case cases[] = {
        {"", false, {}},
        {"127.0.0.1:" + port, false, {}},
        {"127.0.0.1:" + port, true, {"127.0.0.1:" + port}},
        {"localhost:" + port, true, {"127.0.0.1:" + port, "localhost:" + port}},
        {"LocalHost:" + port, true, {"127.0.0.1:" + port, "localhost:" + port}},
    };
    StartIdle();
    const std::string path = WritePayload("a.bin", "abc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + (c.answered ? " answered" : " silent"));
        dlg->SetState(STATE_READY);
        SendFileTo(c.address, path);
        if (dlg->State() == STATE_ASKING) {
            ASSERT_EQ(Tick(c.answered)[0], MSG_SEND_REQUEST);
            Pump(30);
        }
        EXPECT_EQ(view.model.kept, c.kept);
    }
    EXPECT_EQ(view.model.history.front(), "");  // shown for the run, as typed
}

// The network's word that nothing listens at the address is shown at once; the session goes on
// asking, and a peer that turns up after all is asked as usual.
TEST_F(NegotiationTest, AnOfferToAClosedPortSaysSoAndGoesOnAsking) {
    StartIdle();
    kv::Fd probe = kv::OpenUdpOn("127.0.0.1", 0);
    const auto closed = static_cast<uint16_t>(kv::LocalPort(probe.Get()));
    probe.Close();
    const std::string address = "127.0.0.1:" + std::to_string(closed);
    SendFileTo(address, WritePayload("a.bin", "abc"));
    ASSERT_EQ(dlg->State(), STATE_ASKING);
    dlg->OnTimer(kv::TIMER_RESEND);
    const std::string unreachable =
        "No answer from " + address + ": nothing is listening there (port unreachable).";
    EXPECT_TRUE(PumpUntil([&] { return view.model.strStatus == unreachable; }))
        << view.model.strStatus;
    // The error the kernel holds for the next send, back to back, does not end the session.
    TakeSent();
    for (int i = 0; i < 3; ++i) dlg->OnTimer(kv::TIMER_RESEND);
    Pump(20);
    EXPECT_EQ(TakeSent().size(), 3u);
    EXPECT_EQ(dlg->State(), STATE_ASKING);
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_EQ(view.model.strStatus, unreachable);
    NoAnswerTimeout();  // the network's word stands
    EXPECT_EQ(view.model.strStatus, unreachable);

    kv::Fd late = kv::OpenUdpOn("127.0.0.1", closed);
    ASSERT_TRUE(late.IsOpen());
    uint8_t ack[kv::ACK_SIZE];
    kv::BuildAck(ack, peerSession, 0);  // the request is the session's first message
    kv::SendTo(late.Get(), ack, sizeof ack, "127.0.0.1", dlg->LocalPort());
    EXPECT_TRUE(PumpUntil([&] { return view.model.strStatus == kv::ASKING_TEXT; }));
    EXPECT_FALSE(AwaitingAck());
    EXPECT_EQ(view.model.kept, std::vector<std::string>{address});
}

// After a silence the status says what to check, unless the peer has answered.
TEST_F(NegotiationTest, ASilentPeerGetsAHintAfterTenSeconds) {
    StartIdle();
    const std::string address = "127.0.0.1:" + std::to_string(peer.port);
    const std::string path = WritePayload("a.bin", "abc");
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered);
        dlg->SetState(STATE_READY);
        SendFileTo(address, path);
        ASSERT_EQ(dlg->State(), STATE_ASKING);
        EXPECT_EQ(NoAnswerTimerMs(), 10000);
        Tick(answered);
        Pump(20);
        EXPECT_EQ(NoAnswerTimerMs(), answered ? 0 : 10000);
        NoAnswerTimeout();
        EXPECT_EQ(view.model.strStatus,
                  answered ? std::string(kv::ASKING_TEXT)
                           : "No answer from " + address +
                                 " yet: check the address and the port, that Kestrovan runs "
                                 "there, and that no firewall drops UDP.");
        EXPECT_EQ(dlg->State(), STATE_ASKING);
    }
    // A late answer takes the hint back.
    dlg->SetState(STATE_READY);
    SendFileTo(address, path);
    Tick(false);
    NoAnswerTimeout();
    ASSERT_NE(view.model.strStatus, kv::ASKING_TEXT);
    Tick(true);
    Pump(20);
    EXPECT_EQ(view.model.strStatus, kv::ASKING_TEXT);
}

TEST_F(NegotiationTest, RefusingReplyClosesWithABox) {
    StartIdle();
    auto path = WritePayload("a.bin", "abc");
    for (uint16_t accepted : {0, 2}) {
        SCOPED_TRACE(accepted);
        dlg->SetState(STATE_READY);
        view.boxes.clear();
        SendFileTo("127.0.0.1:" + std::to_string(peer.port), path);
        ASSERT_EQ(Tick()[0], MSG_SEND_REQUEST);
        uint32_t seq = peerSeq++;
        EXPECT_EQ(Exchange(peer, Reply(accepted), seq), EngineAcks({seq}));
        EXPECT_EQ(dlg->State(), STATE_CLOSING);
        EXPECT_EQ(view.boxes, std::vector<std::string>{"Remote site refused file."});
        auto close = Tick();
        ASSERT_FALSE(close.empty());
        EXPECT_EQ(close[0], MSG_CLOSE);
    }
}

TEST_F(NegotiationTest, ReplyInSendingIsAcknowledgedAndChangesNothing) {
    StartIdle();
    SendOffer(WritePayload("a.bin", "abc"));
    uint32_t resent = peerSeq - 1;  // the acceptance SendOffer gave
    for (auto [seq, accepted] : {std::pair{resent, uint16_t{1}}, std::pair{peerSeq, uint16_t{0}}}) {
        SCOPED_TRACE(seq);
        EXPECT_EQ(Exchange(peer, Reply(accepted), seq), EngineAcks({seq}));
        EXPECT_EQ(dlg->State(), STATE_SENDING);
    }
    EXPECT_TRUE(view.boxes.empty());
}

// Only a regular file is offered. Anything else is a file that cannot be opened, said at once
// with the path and why: a FIFO without a writer must not hold the program up.
struct UnopenableCase {
    const char* szName;
    std::function<std::string(const std::filesystem::path& dir)> make;  // returns the path
    const char* szReason;
};

mode_t Mode(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_mode : 0;
}

class UnopenableFileTest : public NegotiationTest,
                           public ::testing::WithParamInterface<UnopenableCase> {};

TEST_P(UnopenableFileTest, IsRefusedAsAFileThatCannotBeOpened) {
    StartIdle();
    const std::string path = GetParam().make(dir);
    // A writer that comes along lets a reader stuck in its open go, so that the test fails
    // instead of hanging; it can only open the FIFO while someone waits to read it.
    std::atomic<bool> done{false};
    std::atomic<bool> readerWaited{false};
    std::thread writer([&] {
        while (!done) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                readerWaited = S_ISFIFO(Mode(fd));
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    SendFileTo("127.0.0.1:" + std::to_string(peer.port), path);
    done = true;
    writer.join();
    EXPECT_FALSE(readerWaited);
    EXPECT_EQ(dlg->State(), STATE_SHUTDOWN);
    EXPECT_EQ(view.boxes, std::vector<std::string>{"Could not open file!\n" + path + ": " +
                                                   GetParam().szReason});
    EXPECT_FALSE(AwaitingAck());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnopenableFileTest,
    ::testing::Values(UnopenableCase{"Missing",
                                     [](const auto& dir) { return (dir / "missing.bin").string(); },
                                     "No such file or directory"},
                      UnopenableCase{"FifoWithoutWriter",
                                     [](const auto& dir) {
                                         const auto path = (dir / "fifo").string();
                                         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                                         return path;
                                     },
                                     "is not a regular file"},
                      UnopenableCase{"Device", [](const auto&) { return std::string("/dev/null"); },
                                     "is not a regular file"}),
    [](const auto& info) { return std::string(info.param.szName); });

// Files given together go one after another, each offered in a session of its own; a folder
// among them is refused before anything is sent, and the next file goes on.
TEST_F(NegotiationTest, FilesGivenTogetherAreOfferedInSessionsInARowAndAFolderIsRefused) {
    std::filesystem::create_directory(dir / "photos");
    const std::string first = WritePayload("first.bin", "one");
    const std::string second = WritePayload("second.bin", "two");
    kv::CommandLine cmd;
    cmd.bClassic = true;
    cmd.cmdFiles = {first, (dir / "photos").string() + "/", second};
    view.address = "127.0.0.1:" + std::to_string(peer.port);
    StartIdle(cmd);
    const auto offered = [&] {
        EXPECT_TRUE(PumpUntil([&] { return dlg->State() == STATE_ASKING; }));
        const auto request = kv::ReadSendRequest(Tick());
        return request ? request->szFileName : "";
    };
    EXPECT_EQ(offered(), "first.bin");
    const uint32_t seq = peerSeq++;
    Exchange(peer, Reply(0), seq);  // refused: the next one goes on all the same
    ASSERT_EQ(Tick()[0], MSG_CLOSE);
    EXPECT_TRUE(TickSendsNothing());
    ASSERT_EQ(dlg->State(), STATE_WAITING);
    TakeSent();
    view.boxes.clear();

    dlg->OnTimer(kv::TIMER_WAIT);
    ASSERT_TRUE(PumpUntil([&] { return !view.boxes.empty(); }));
    EXPECT_EQ(view.boxes,
              std::vector<std::string>{"Cannot send the folder " + (dir / "photos").string() +
                                       "/: a folder needs another Kestrovan in the "
                                       "fast lane."});
    EXPECT_EQ(dlg->State(), STATE_WAITING);
    EXPECT_TRUE(TakeSent().empty());

    dlg->OnTimer(kv::TIMER_WAIT);
    EXPECT_EQ(offered(), "second.bin");
    EXPECT_FALSE(dlg->FileTransferred());
}

// The acknowledgement of the request was lost: the peer resends it after this side has left
// READY, and everything the peer queued behind it waits until it is acknowledged.
TEST_F(NegotiationTest, RepeatedRequestIsAcknowledgedAndIgnoredAfterReady) {
    struct Case {
        const char* what;
        bool accept;  // the question's answer; a refusal closes the session
        std::function<void()> then;
    };
    const Case cases[] = {
        {"receiving", true, [] {}},
        {"closing after a refusal", false, [] {}},
        {"waiting", true, [&] { dlg->SetState(STATE_WAITING); }},
    };
    StartIdle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dlg->SetState(STATE_READY);
        view.questions.clear();
        view.answers = {c.accept};
        view.savePath = SavePath();
        auto request = Request(1000, TRANSPORT_UDP, peer.port);
        EXPECT_EQ(Exchange(peer, request, 0), EngineAcks({0}));
        auto reply = Tick(false);  // its sender learns this side's session
        ASSERT_EQ(reply[0], MSG_SEND_REPLY);
        c.then();
        SessionState state = dlg->State();
        ASSERT_NE(state, STATE_READY);

        EXPECT_EQ(Exchange(peer, request, 0), EngineAcks({0}));
        EXPECT_EQ(Exchange(peer, request, 0), EngineAcks({0}));
        // Not a repeat: a number not yet taken, or another session's request.
        EXPECT_TRUE(Exchange(peer, request, 5).empty());
        EXPECT_TRUE(Exchange(peer, request, 0, peerSession + 1).empty());
        EXPECT_EQ(dlg->State(), state);
        EXPECT_EQ(view.questions.size(), 1u);
        EXPECT_EQ(NextPeerSeq(), 1u);
    }
}

TEST_F(NegotiationTest, OfferOfZeroBytesIsDroppedUnacknowledged) {
    StartIdle();
    view.answers = {true, true};
    view.savePath = SavePath();
    EXPECT_TRUE(Exchange(peer, Request(0, TRANSPORT_UDP, peer.port), 0).empty());
    EXPECT_EQ(dlg->State(), STATE_READY);
    EXPECT_TRUE(view.questions.empty());
    EXPECT_TRUE(TickSendsNothing());

    EXPECT_EQ(Exchange(peer, Request(1, TRANSPORT_UDP, peer.port), 0), EngineAcks({0}));
    EXPECT_EQ(dlg->State(), STATE_RECEIVING);
}
