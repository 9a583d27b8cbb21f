// The sending engine, driven through its view, changes its options in the middle of a transfer
// to a real receiving `kestrovan /console` process.
#include <random>
#include <regex>

#include "tests/ChildProcess.h"
#include "tests/EngineFixture.h"

namespace {

using namespace kvtest;

const auto kLimit = Scaled(90s);

class OptionsChangeTest : public CTransferDlgTest {
  protected:
    // Pumps the engine until done() holds; false when time ran out or the transfer ended.
    bool PumpWhileSending(const std::function<bool()>& done) {
        return PumpUntil([&] { return done() || dlg->State() != STATE_SENDING; },
                         static_cast<int>(kLimit.count())) &&
               dlg->State() == STATE_SENDING;
    }
    int32_t Sent() { return Job().nBytesSent.load(); }
    void ChangeOptions(int rateMode, float limitKps, bool tcp) {
        OptionsValues o;
        o.nRateMode = rateMode;
        o.fLimitKps = limitKps;
        o.bTcpFallback = tcp;
        view.options = o;
        dlg->OnOptions();
    }
};

TEST_F(OptionsChangeTest, TransportAndRateChangeWhileSendingAndTheFileStillArrives) {
    fs::path recvDir = dir / "recv";
    fs::create_directories(recvDir);
    Process receiver({KESTROVAN_BIN, "/console", "/port:" + std::to_string(FreeUdpPort()),
                      "/acceptall", "/exit"},
                     recvDir, dir / "receiver.log");
    ASSERT_TRUE(receiver.Started());
    int port = 0;
    WaitUntil(
        [&] {
            static const std::regex ready(R"(Ready\.\. listening at \S+ : (\d+)\n)");
            std::smatch m;
            std::string log = receiver.Log();
            if (std::regex_search(log, m, ready)) port = std::stoi(m[1]);
            return port != 0 || !receiver.Running();
        },
        kLimit);
    ASSERT_NE(port, 0) << receiver.Log();

    std::string data(600 * 1024, '\0');
    std::mt19937 gen(7);
    for (char& c : data) c = static_cast<char>(gen());
    std::string file = WritePayload("payload.bin", data);

    OptionsValues slow;
    slow.nRateMode = RATE_LIMIT;
    slow.fLimitKps = 100.0f;
    ASSERT_TRUE(Start({}, slow));
    UserSendsFile(file, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(
        PumpUntil([&] { return dlg->State() != STATE_ASKING; }, static_cast<int>(kLimit.count())));
    ASSERT_TRUE(PumpWhileSending([&] { return Sent() > 50 * 1024; })) << receiver.Log();

    ChangeOptions(RATE_LIMIT, 200.0f, true);
    EXPECT_EQ(PeerAsKnown().transport, TRANSPORT_TCP);
    // The receiver takes up the switch and announces a new listener, to which the data goes.
    ASSERT_TRUE(PumpWhileSending([&] { return Job().nPeerTcpPort.load() != 0; })) << receiver.Log();
    int32_t beforeTcp = Sent();
    ASSERT_TRUE(PumpWhileSending([&] { return Sent() > beforeTcp + 50 * 1024; })) << receiver.Log();

    ChangeOptions(RATE_LIMIT, 150.0f, false);
    EXPECT_EQ(PeerAsKnown().transport, TRANSPORT_UDP);
    int32_t beforeUdp = Sent();
    ASSERT_TRUE(PumpWhileSending([&] { return Sent() > beforeUdp + 50 * 1024; })) << receiver.Log();

    ChangeOptions(RATE_LIMIT, 400.0f, false);
    EXPECT_FLOAT_EQ(Job().fLimitKps.load(), 400.0f);
    ASSERT_TRUE(PumpUntil([&] { return dlg->FileTransferred(); }, static_cast<int>(kLimit.count())))
        << receiver.Log();
    // The engine answers the receiver's close while the receiver ends.
    PumpUntil([&] { return !receiver.Running(); }, static_cast<int>(kLimit.count()));
    EXPECT_EQ(receiver.Wait(kLimit), 0) << receiver.Log();
    EXPECT_TRUE(ReadText(recvDir / "payload.bin") == data);
    EXPECT_FALSE(fs::exists(recvDir / "scratch" / "payload.bin.kv"));
}

}  // namespace
