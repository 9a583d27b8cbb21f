// Sealed sessions between two real copies, with an attacker in the path: a UDP relay the test
// owns sits between them and, case by case, changes, forges, replays or strips what passes, or
// runs a key agreement of its own with each side. Whatever it does, the file arrives identical
// or the transfer ends with a clear text; never a wrong file, never a wrong success.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "crypto/Handshake.h"
#include "crypto/Record.h"
#include "protocol/BigFileMessages.h"
#include "protocol/FastLane.h"
#include "protocol/Messages.h"
#include "tests/EndToEndFixture.h"

namespace kvtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Between the sender and the receiver: the sender is pointed at the relay, which forwards to
// the receiver from its one socket, so each side sees the other at the relay's address. Each
// datagram passes through the case's hook, which gives what to forward (none, it changed, or
// more) in the same direction and may Inject toward either side as the relay.
class Relay {
  public:
    using Hook = std::function<std::vector<Bytes>(Relay& relay, bool toReceiver, Bytes datagram)>;

    Relay(int receiverPort, Hook hook) : m_hook(std::move(hook)) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = Loopback(0);
        socklen_t len = sizeof addr;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_receiver = Loopback(receiverPort);
        m_thread = std::thread([this] { Run(); });
    }
    ~Relay() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int Port() const { return m_port; }
    void Inject(bool toReceiver, const Bytes& datagram) {
        std::lock_guard lock(m_mutex);
        SendTo(toReceiver, datagram);
    }

  private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }
    void SendTo(bool toReceiver, const Bytes& datagram) {
        const sockaddr_in& to = toReceiver ? m_receiver : m_sender;
        ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }
    void Run() {
        Bytes buf(65536);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const long n = ::recvfrom(m_fd, buf.data(), buf.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            const bool toReceiver = from.sin_port != m_receiver.sin_port;
            // Replies go to the sender's control port: the first one it sent from.
            if (toReceiver && m_sender.sin_port == 0) m_sender = from;
            std::lock_guard lock(m_mutex);
            for (const Bytes& out : m_hook(*this, toReceiver, Bytes(buf.begin(), buf.begin() + n)))
                SendTo(toReceiver, out);
        }
    }

    Hook m_hook;
    int m_fd = -1;
    int m_port = 0;
    sockaddr_in m_receiver{};
    sockaddr_in m_sender{};
    std::recursive_mutex m_mutex;  // a hook may inject
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

uint8_t Type(const Bytes& d) {
    return d.empty() ? 0 : d[0];
}
bool IsRecord(const Bytes& d) {
    return Type(d) == kv::seal::MSG_SEALED || Type(d) == kv::seal::MSG_SEALED_DATA;
}
// A data record has no header, and so shows no session id.
std::optional<uint32_t> Session(const Bytes& d) {
    const auto header = kv::ReadHeader(d);
    if (!header || Type(d) == kv::seal::MSG_SEALED_DATA) return std::nullopt;
    return header->nSession;
}

// Every message an attacker who reads the headers could forge toward one side, with the right
// session id; sealed junk among them.
std::vector<Bytes> Forgeries(bool toReceiver, uint32_t session, uint64_t fileSize) {
    std::vector<Bytes> out;
    const auto add = [&](Bytes msg, uint32_t seq) {
        kv::StampSeqSession(msg, seq, session);
        out.push_back(std::move(msg));
    };
    for (const MessageType type : {MSG_COMPLETE, MSG_CLOSE, MSG_PASS_DONE}) {
        Bytes msg(kv::HEADER_SIZE);
        kv::BuildHeaderOnly(msg, type);
        add(msg, kv::SEQ_UNSEQUENCED);
        add(msg, 0x7FFFFFF0);  // a huge sequence number
        add(msg, 3);
    }
    for (uint32_t seq = 0; seq < 8; ++seq) {
        Bytes ack(kv::ACK_SIZE);
        kv::BuildAck(ack, session, seq);
        out.push_back(ack);
    }
    if (toReceiver) {
        // The file's last bytes, changed, and a digest of the changed file.
        Bytes data(1200, 0x5A);
        kv::WriteData64Header(data, static_cast<uint16_t>(data.size()), session);
        kv::WriteData64Chunk(data, fileSize - 1000, 1000);
        add(data, kv::SEQ_UNSEQUENCED);
        Bytes digest(kv::FILE_DIGEST_SIZE);
        kv::BuildFileDigest(digest, {kv::DIGEST_XXH3_128, 1, 2});
        add(digest, kv::SEQ_UNSEQUENCED);
        add(digest, 0x7FFFFFF0);
    }
    // A record with a huge packet number, which must not move the replay window.
    Bytes record(200, 0x33);
    record[0] = kv::seal::MSG_SEALED;
    record[1] = 200;
    record[2] = 0;
    kv::StampSeqSession(record, kv::SEQ_UNSEQUENCED, session);
    for (size_t i = 11; i < 19; ++i) record[i] = 0xFF;
    out.push_back(record);
    // And a data record of junk, numbered as high.
    Bytes data(1400, 0x44);
    data[0] = kv::seal::MSG_SEALED_DATA;
    for (size_t i = 1; i < 9; ++i) data[i] = 0xFF;
    out.push_back(data);
    return out;
}

class SealedEndToEnd : public EndToEnd {
  protected:
    // A receiver, the relay in front of it, and a sender pointed at the relay.
    std::pair<Process*, Process*> Start(const fs::path& file, Relay::Hook hook,
                                        std::vector<std::string> senderOptions = {},
                                        std::vector<std::string> receiverOptions = {}) {
        receiverOptions.insert(receiverOptions.begin(), "/acceptall");
        Process& receiver = StartReceiver("receiver", receiverOptions);
        m_relay = std::make_unique<Relay>(m_receiverPort, std::move(hook));
        m_receiverPort = m_relay->Port();
        Process& sender = StartSender("sender", file, senderOptions);
        return {&sender, &receiver};
    }
    void ExpectSealedSuccess(Process& sender, Process& receiver, const fs::path& file) {
        EXPECT_EQ(sender.Wait(kSessionLimit), 0);
        EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
        EXPECT_NE(sender.Log().find("File send complete."), std::string::npos);
        EXPECT_NE(receiver.Log().find("File received."), std::string::npos);
        EXPECT_NE(receiver.Log().find("(fast lane, sealed)"), std::string::npos);
        ExpectSameFile(file, ReceiverDir() / file.filename());
    }
    std::unique_ptr<Relay> m_relay;
};

constexpr size_t kFileSize = 3 * 1024 * 1024;

struct AttackCase {
    const char* name;
    std::function<Relay::Hook()> hook;  // a fresh one, with state of its own, for each run
};

class Attacks : public SealedEndToEnd, public testing::WithParamInterface<AttackCase> {};

TEST_P(Attacks, FileArrivesIdenticalAndBothSucceed) {
    const fs::path file = MakeFile("payload.bin", kFileSize);
    auto [sender, receiver] = Start(file, GetParam().hook());
    ExpectSealedSuccess(*sender, *receiver, file);
}

std::vector<AttackCase> AttackCases() {
    return {
        {"FlippedByteInDataDatagrams",
         [] {
             auto n = std::make_shared<int>(0);
             return [n](Relay&, bool toReceiver, Bytes d) -> std::vector<Bytes> {
                 if (toReceiver && IsRecord(d) && d.size() > 500 && ++*n % 7 == 0)
                     d[d.size() / 2] ^= 0x01;
                 return {d};
             };
         }},
        {"ForgedMessagesBothWays",
         [] {
             auto state = std::make_shared<std::tuple<int, uint32_t, uint32_t>>(0, 0, 0);
             return [state](Relay& relay, bool toReceiver, Bytes d) -> std::vector<Bytes> {
                 auto& [count, senderSession, receiverSession] = *state;
                 if (const auto session = Session(d))
                     (toReceiver ? senderSession : receiverSession) = *session;
                 if (toReceiver && IsRecord(d) && ++count % 10 == 0) {
                     std::vector<Bytes> out = Forgeries(true, senderSession, kFileSize);
                     out.push_back(d);
                     for (const Bytes& f : Forgeries(false, receiverSession, kFileSize))
                         relay.Inject(false, f);
                     return out;
                 }
                 return {d};
             };
         }},
        {"ReplayedDatagrams",
         [] {
             auto kept = std::make_shared<std::vector<Bytes>>();
             return [kept](Relay&, bool toReceiver, Bytes d) -> std::vector<Bytes> {
                 if (!IsRecord(d)) return {d};
                 if (!toReceiver) return {d, d};
                 kept->push_back(d);
                 std::vector<Bytes> out = {d};
                 // Every datagram again at once, and one from well before now and then.
                 out.push_back(d);
                 if (kept->size() % 10 == 0) out.push_back((*kept)[kept->size() / 2]);
                 return out;
             };
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Relay, Attacks, testing::ValuesIn(AttackCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The request with its offer taken out, or changed: to the receiver it is a base peer's.
Bytes StripOffer(Bytes d, bool alter) {
    if (Type(d) != MSG_SEND_REQUEST || d.size() != kv::SEND_REQUEST_SIZE) return d;
    const size_t end = kv::SEND_REQUEST_NAME_OFFSET + kv::FILE_NAME_FIELD;
    if (alter) {
        d[end - 10] ^= 0x40;  // inside the offer block
    } else {
        std::fill(d.begin() + end - kv::fastlane::BLOCK_SIZE - kv::fastlane::FILE_BLOCK_SIZE,
                  d.begin() + end, 0);
    }
    return d;
}

TEST_F(SealedEndToEnd, AStrippedOfferGoesUnsealedAndSaysSo) {
    const fs::path file = MakeFile("payload.bin", 200 * 1024);
    auto [sender, receiver] = Start(
        file, [](Relay&, bool, Bytes d) -> std::vector<Bytes> { return {StripOffer(d, false)}; });
    EXPECT_EQ(sender->Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver->Wait(kSessionLimit), 0);
    ExpectSameFile(file, ReceiverDir() / "payload.bin");
    EXPECT_EQ(receiver->Log().find("sealed"), std::string::npos);
    EXPECT_EQ(sender->Log().find("sealed"), std::string::npos);
}

// With /code: or /sealed on both sides a stripped or altered offer ends the session, with a
// text on each side that says why; the file is never written.
TEST_F(SealedEndToEnd, AStrippedOrAlteredOfferIsRefusedWhereSealingIsRequired) {
    for (const bool alter : {false, true}) {
        for (const char* option : {"/sealed", "/code:482-177-300-915-264"}) {
            SCOPED_TRACE(std::string(option) + (alter ? " altered" : " stripped"));
            const fs::path file = MakeFile("payload.bin", 100 * 1024);
            auto [sender, receiver] = Start(file,
                                            [alter](Relay&, bool, Bytes d) -> std::vector<Bytes> {
                                                return {StripOffer(d, alter)};
                                            },
                                            {option}, {option});
            EXPECT_EQ(sender->Wait(kSessionLimit), 1);
            EXPECT_EQ(receiver->Wait(kSessionLimit), 1);
            EXPECT_NE(receiver->Log().find("its request was not sealed"), std::string::npos);
            EXPECT_NE(sender->Log().find("The remote site does not seal; nothing was sent."),
                      std::string::npos);
            EXPECT_FALSE(fs::exists(ReceiverDir() / "payload.bin"));
            m_procs.clear();
            m_relay.reset();
        }
    }
}

// The relay runs a key agreement of its own with each side: to the sender it plays the
// receiver, to the receiver the sender. Without a code both sides agree with it, and the check
// codes they show differ; with a code both fail, and nothing is asked or sent.
TEST_F(SealedEndToEnd, AManInTheMiddleShowsDifferentCheckCodesOrFailsWithACode) {
    for (const std::string code : {"", "482-177-300-915-264"}) {
        SCOPED_TRACE("code \"" + code + "\"");
        const fs::path file = MakeFile("payload.bin", 100 * 1024);
        struct Mitm {
            Bytes request;
            std::unique_ptr<kv::seal::SenderHandshake> towardReceiver;
            std::unique_ptr<kv::seal::ReceiverHandshake> towardSender;
        };
        auto mitm = std::make_shared<Mitm>();
        const std::vector<std::string> options =
            code.empty() ? std::vector<std::string>{} : std::vector<std::string>{"/code:" + code};
        auto [sender, receiver] = Start(
            file,
            [mitm](Relay& relay, bool toReceiver, Bytes d) -> std::vector<Bytes> {
                if (toReceiver && Type(d) == MSG_SEND_REQUEST && mitm->request.empty()) {
                    mitm->request = d;
                    const uint64_t nonce = kv::fastlane::ReadOffer(d)->nonce;
                    mitm->towardReceiver =
                        std::make_unique<kv::seal::SenderHandshake>(d, nonce, "");
                    mitm->towardSender =
                        std::make_unique<kv::seal::ReceiverHandshake>(d, nonce, "", 0x1234);
                    relay.Inject(false, Bytes(mitm->towardSender->Hello().begin(),
                                              mitm->towardSender->Hello().end()));
                    return {d};
                }
                if (!toReceiver && Type(d) == kv::seal::MSG_SEAL_HELLO && mitm->towardReceiver) {
                    if (auto reply = mitm->towardReceiver->OnHello(d))
                        relay.Inject(true, Bytes(reply->begin(), reply->end()));
                    return {};
                }
                if (toReceiver && Type(d) == kv::seal::MSG_SEAL_REPLY && mitm->towardSender) {
                    mitm->towardSender->OnReply(d);
                    const auto confirm = mitm->towardSender->Confirm();
                    if (!confirm.empty())
                        relay.Inject(false, Bytes(confirm.begin(), confirm.end()));
                    return {};
                }
                if (Type(d) == kv::seal::MSG_SEAL_CONFIRM) return {};
                return {d};
            },
            options, options);
        if (code.empty()) {
            static const std::regex checkCode(R"(Check code (\d{3} \d{3}) with the)");
            std::smatch s, r;
            std::string senderLog, receiverLog;
            ASSERT_TRUE(WaitUntil(
                [&] {
                    senderLog = sender->Log();
                    receiverLog = receiver->Log();
                    return std::regex_search(senderLog, s, checkCode) &&
                           std::regex_search(receiverLog, r, checkCode);
                },
                kEventLimit));
            EXPECT_NE(s[1].str(), r[1].str());
            EXPECT_EQ(receiver->Log().find("File received."), std::string::npos);
        } else {
            EXPECT_EQ(sender->Wait(kSessionLimit), 1);
            EXPECT_EQ(receiver->Wait(kSessionLimit), 1);
            EXPECT_NE(sender->Log().find("The code did not match; nothing was sent."),
                      std::string::npos);
            EXPECT_NE(receiver->Log().find("The code did not match; nothing was sent."),
                      std::string::npos);
            EXPECT_EQ(receiver->Log().find("Incoming file"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(ReceiverDir() / "payload.bin"));
        m_procs.clear();
        m_relay.reset();
    }
}

bool Holds(const Bytes& d, const std::string& text) {
    return std::search(d.begin(), d.end(), text.begin(), text.end()) != d.end();
}

// With a code the file's name crosses only sealed: no datagram either way holds it, and the
// file arrives under it all the same. Without one the request names it, as it always did.
TEST_F(SealedEndToEnd, WithACodeTheNameNeverCrossesInTheClear) {
    const std::string name = "quarterly-report-2026.pdf";
    for (const bool code : {true, false}) {
        SCOPED_TRACE(code ? "with a code" : "without a code");
        const fs::path file = MakeFile(name, 512 * 1024);
        auto sightings = std::make_shared<std::atomic<int>>(0);
        const std::vector<std::string> options =
            code ? std::vector<std::string>{"/code:482-177-300-915-264"}
                 : std::vector<std::string>{};
        auto [sender, receiver] = Start(
            file,
            [sightings, name](Relay&, bool, Bytes d) -> std::vector<Bytes> {
                if (Holds(d, name)) ++*sightings;
                return {d};
            },
            options, options);
        ExpectSealedSuccess(*sender, *receiver, file);
        EXPECT_EQ(*sightings == 0, code) << *sightings << " datagrams named the file";
        m_procs.clear();
        m_relay.reset();
        fs::remove(ReceiverDir() / name);
    }
}

// A reception with a code, killed on the way, resumes under the real name in the next run.
TEST_F(SealedEndToEnd, AnInterruptedReceptionWithACodeResumes) {
    const std::string name = "holiday.mkv";
    const std::string code = "/code:tulip";
    const fs::path file = MakeFile(name, 4 * 1024 * 1024);
    {
        Process& receiver = StartReceiver("receiver", {"/acceptall", code});
        Process& sender = StartSender("sender", file, {code, "/rate:1000"});
        ASSERT_TRUE(ScratchGrowsPast(name, 512 * 1024)) << receiver.Log();
        receiver.Signal(SIGKILL);
        sender.Signal(SIGKILL);
        receiver.Wait(kEventLimit);
        sender.Wait(kEventLimit);
    }
    ASSERT_LT(Logged(name), fs::file_size(file));
    Process& receiver = StartReceiver("receiver2", {"/acceptall", code});
    Process& sender = StartSender("sender2", file, {code});
    ExpectSealedSuccess(sender, receiver, file);
    EXPECT_NE(receiver.Log().find("\nResuming: "), std::string::npos) << receiver.Log();
}

// Without a relay: the codes on the two sides, over UDP and TCP.
struct CodeCase {
    const char* name;
    std::vector<std::string> sender, receiver;
    bool transfers;
};

class Codes : public SealedEndToEnd, public testing::WithParamInterface<CodeCase> {};

TEST_P(Codes, TransferOnlyWithTheSameCode) {
    const CodeCase& c = GetParam();
    const fs::path file = MakeFile("payload.bin", 2 * 1024 * 1024);
    auto receiverOptions = c.receiver;
    receiverOptions.insert(receiverOptions.begin(), "/acceptall");
    Process& receiver = StartReceiver("receiver", receiverOptions);
    Process& sender = StartSender("sender", file, c.sender);
    if (c.transfers) {
        ExpectSealedSuccess(sender, receiver, file);
        return;
    }
    EXPECT_EQ(sender.Wait(kSessionLimit), 1);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 1);
    for (Process* p : {&sender, &receiver})
        EXPECT_NE(p->Log().find("The code did not match; nothing was sent."), std::string::npos);
    EXPECT_EQ(receiver.Log().find("Incoming file"), std::string::npos);
    EXPECT_FALSE(fs::exists(ReceiverDir() / "payload.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, Codes,
    testing::Values(CodeCase{"SameCode", {"/code:tulip-42"}, {"/code:Tulip 42"}, true},
                    CodeCase{"SameCodeOverTcp", {"/code:tulip", "/tcp"}, {"/code:tulip"}, true},
                    CodeCase{"NoCodeOverTcp", {"/tcp"}, {}, true},
                    CodeCase{"OtherCode", {"/code:tulip"}, {"/code:tulips"}, false},
                    CodeCase{"CodeOnTheSenderOnly", {"/code:tulip"}, {}, false},
                    CodeCase{"CodeOnTheReceiverOnly", {}, {"/code:tulip"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvtest
