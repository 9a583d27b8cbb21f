// Two real `kestrovan /console` processes, each in its own working directory with its own
// control port, transferring files over loopback (and, as root with nftables, over a lossy
// veth link between two network namespaces). Every wait is bounded; a process still running
// at the end of a test is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/EndToEndFixture.h"

namespace {

using namespace kvtest;

struct TransferCase {
    const char* name;
    std::size_t size;
    std::vector<std::string> options;
    std::vector<std::string> receiverOptions = {};
};

void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

class Transfer : public EndToEnd, public testing::WithParamInterface<TransferCase> {};

// What the kernel holds for the UDP socket on port: the bytes in its receive queue and the
// datagrams it dropped for want of room.
struct UdpLoad {
    uint64_t queued = 0;
    uint64_t drops = 0;
};

UdpLoad UdpLoadOf(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the column names
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode,
            refs, pointer;
        UdpLoad load;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode >> refs >> pointer >> load.drops;
        if (!local.ends_with(suffix)) continue;
        load.queued = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        return load;
    }
    ADD_FAILURE() << "no UDP socket on port " << port;
    return {};
}

TEST_P(Transfer, ArrivesIdentical) {
    TransferAndCompare(GetParam().size, GetParam().options, GetParam().receiverOptions);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, Transfer,
    testing::Values(
        TransferCase{"UdpSmall", 3000, {}},  // three datagrams, the last one short
        TransferCase{"UdpSeveralMiB", 3 * 1024 * 1024 + 123, {"/packet:4096", "/rate:2000"}},
        TransferCase{"TcpSmall", 3000, {"/tcp"}},
        TransferCase{"TcpSeveralMiB", 3 * 1024 * 1024 + 123, {"/tcp", "/rate:full"}},
        // One side speaks only the base protocol: the stream keeps its messages.
        TransferCase{
            "TcpToABaseReceiver", 3 * 1024 * 1024 + 123, {"/tcp", "/rate:full"}, {"/classic"}},
        TransferCase{
            "TcpFromABaseSender", 3 * 1024 * 1024 + 123, {"/tcp", "/rate:full", "/classic"}}),
    [](const testing::TestParamInfo<TransferCase>& info) { return info.param.name; });

TEST_F(EndToEnd, BadStartUpValuesAreRefusedWithExitCodeTwo) {
    std::ofstream(SenderDir() / "plain.txt") << "not a directory";
    const std::pair<std::string, std::string> cases[] = {
        {"/packet:100", "/packet:"},
        {"/rate:fast", "/rate:"},
        {"/savedir:" + (m_root / "missing").string(), "/savedir:"},
        {"/savedir:" + (SenderDir() / "plain.txt").string(), "/savedir:"},
        {"/bogus", "kestrovan: unknown argument \"/bogus\"; see kestrovan --help\n"},
        // A file named alone is sent; a name that is no file is refused.
        {"missing.txt", "kestrovan: unknown argument \"missing.txt\"; see kestrovan --help\n"},
        {"/help", "unknown argument \"/help\""},
        {"/exitfoo", "unknown argument \"/exitfoo\""},
        {"/port:0", "/port: needs a port number from 1 to 65535, not \"0\"; see kestrovan --help"},
        {"/port:70000", "/port: needs a port number"},
        {"/port:http", "/port: needs a port number"},
        {"/timeout:2", "/timeout: needs a number of seconds"},
        {"/sendip:127.0.0.1:99999",
         "/sendip: needs a port number from 1 to 65535 after the colon, not \"99999\""},
    };
    for (const auto& [arg, named] : cases) {
        SCOPED_TRACE(arg);
        Process& p = Spawn("sender", SenderDir(), {arg, "/exit"});
        EXPECT_EQ(p.Wait(kEventLimit), 2);
        EXPECT_NE(p.Log().find(named), std::string::npos) << p.Log();
        EXPECT_EQ(p.Log().find("Ready.."), std::string::npos) << p.Log();
    }
}

// A save folder that cannot take a file is refused at start-up, with the reason, rather than at
// the first reception.
TEST_F(EndToEnd, ASaveFolderThatCannotBeWrittenIsRefusedAtStartUp) {
    const fs::path folder = m_root / "read-only";
    fs::create_directory(folder);
    std::string reason;
    if (::geteuid() == 0) {
        // The superuser writes through any mode: only a read-only mount stops it.
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "no bind mount here";
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        reason = "Read-only file system";
    } else {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        reason = "Permission denied";
    }
    Process& p = Spawn("receiver", ReceiverDir(), {"/savedir:" + folder.string(), "/exit"});
    const std::optional<int> code = p.Wait(kEventLimit);
    if (::geteuid() == 0) ::umount(folder.c_str());
    EXPECT_EQ(code, 2);
    EXPECT_NE(p.Log().find("kestrovan: /savedir: cannot save into \"" + folder.string() +
                           "\": " + reason),
              std::string::npos)
        << p.Log();
    EXPECT_EQ(p.Log().find("Ready.."), std::string::npos) << p.Log();
}

// Nobody listens at the address: the sender says so as soon as the network does, and goes on
// asking.
TEST_F(EndToEnd, AnOfferToAClosedPortIsToldUnreachable) {
    m_receiverPort = FreeUdpPort();
    Process& sender = StartSender("sender", MakeFile("offered.bin", 5000));
    const std::string text = "No answer from 127.0.0.1:" + std::to_string(m_receiverPort) +
                             ": nothing is listening there (port unreachable).";
    EXPECT_TRUE(
        WaitUntil([&] { return sender.Log().find(text) != std::string::npos; }, kEventLimit))
        << sender.Log();
    EXPECT_TRUE(sender.Running());
}

TEST_F(EndToEnd, ReceiverWithoutTerminalRefuses) {
    fs::path file = MakeFile("offered.bin", 5000);
    Process& receiver = StartReceiver("receiver");
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file);
    EXPECT_EQ(sender.Wait(kSessionLimit), 1);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 1);
    EXPECT_NE(sender.Log().find("Remote site refused file."), std::string::npos);
    EXPECT_FALSE(fs::exists(ReceiverDir() / "offered.bin"));
}

// Files given together reach a base receiver as sessions in a row, each asked for; a folder among
// them is refused before it is offered, and the rest go on, but the sender's exit code says
// that not every one went. Another Kestrovan in the fast lane takes them in one session, asked
// once. The receiver's stdout holds one path a line.
struct SeveralFilesCase {
    const char* name;
    bool baseReceiver;
    bool withFolder;
};

class SeveralFiles : public EndToEnd, public testing::WithParamInterface<SeveralFilesCase> {};

TEST_P(SeveralFiles, GoOneSessionEachAndAFolderIsRefused) {
    const SeveralFilesCase& c = GetParam();
    const fs::path files[] = {MakeFile("a.bin", 5000), MakeFile("b.bin", 70000),
                              MakeFile("c.bin", 3000)};
    const fs::path folder = SenderDir() / "photos";
    fs::create_directories(folder / "inner");
    const fs::path received = m_root / "received.out";
    const int port = FreeUdpPort();
    std::vector<std::string> receiverArgs = {KESTROVAN_BIN, "/console",
                                             "/port:" + std::to_string(port), "/acceptall"};
    if (c.baseReceiver) receiverArgs.push_back("/classic");
    m_procs.push_back(
        std::make_unique<Process>(receiverArgs, ReceiverDir(), received, m_root / "receiver.log"));
    Process& receiver = *m_procs.back();
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadText(m_root / "receiver.log").find("Ready..") != std::string::npos; },
        kEventLimit));
    m_receiverPort = port;
    std::vector<std::string> more;
    if (c.withFolder) more.push_back("/file:" + folder.string());
    more.push_back("/file:" + files[1].string());
    more.push_back("/file:" + files[2].string());
    Process& sender = StartSender("sender", files[0], more);
    EXPECT_EQ(sender.Wait(kSessionLimit), c.withFolder ? 1 : 0);
    const std::string refusal = "Cannot send the folder " + folder.string() +
                                ": a folder needs another Kestrovan in the fast lane.";
    EXPECT_EQ(sender.Log().find(refusal) != std::string::npos, c.withFolder);
    EXPECT_EQ(sender.Log().find("(fast lane") == std::string::npos, c.baseReceiver);
    const std::string asked = ReadText(m_root / "receiver.log");
    size_t questions = 0;
    for (size_t at = asked.find("Incoming "); at != std::string::npos;
         at = asked.find("Incoming ", at + 1))
        ++questions;
    EXPECT_EQ(questions, c.baseReceiver ? 3u : 1u) << asked;
    for (const fs::path& file : files) ExpectSameFile(file, ReceiverDir() / file.filename());
    EXPECT_FALSE(fs::exists(ReceiverDir() / "photos"));
    receiver.Signal(SIGTERM);
    receiver.Wait(kEventLimit);
    std::string lines;
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        lines += (ReceiverDir() / name).string() + "\n";
    EXPECT_EQ(ReadText(received), lines);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SeveralFiles,
                         testing::Values(SeveralFilesCase{"ToABasePeerWithAFolder", true, true},
                                         SeveralFilesCase{"InTheFastLane", false, false}),
                         [](const testing::TestParamInfo<SeveralFilesCase>& info) {
                             return info.param.name;
                         });

// A name with control bytes in it is shown with them made visible and saved with each of them
// replaced, so that the path on the receiver's output stays one line; to a base peer and in the
// fast lane alike.
class ControlBytesInAName : public EndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(ControlBytesInAName, AreShownVisibleAndSavedAsUnderscores) {
    const fs::path file = MakeFile("nl\nx\x01\x7F.bin", 5000);
    Process& receiver = StartReceiver("receiver", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender =
        StartSender("sender", file,
                    GetParam() ? std::vector<std::string>{"/classic"} : std::vector<std::string>{});
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    ExpectSameFile(file, ReceiverDir() / "nl_x__.bin");
    const std::string log = receiver.Log();
    EXPECT_NE(log.find("nl\\x0Ax\\x01\\x7F.bin"), std::string::npos) << log;
    EXPECT_NE(log.find("\n" + (ReceiverDir() / "nl_x__.bin").string() + "\n"), std::string::npos);
    EXPECT_EQ(log.find("nl\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ControlBytesInAName, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ToABasePeer" : "InTheFastLane";
                         });

TEST_F(EndToEnd, EmptyFileIsNotOffered) {
    fs::path file = MakeFile("empty.bin", 0);
    m_receiverPort = FreeUdpPort();  // nobody listens: nothing may be sent
    Process& sender = StartSender("sender", file);
    EXPECT_EQ(sender.Wait(kSessionLimit), 1);
    EXPECT_NE(sender.Log().find("Cannot send 0 byte files."), std::string::npos);
}

// An interrupt on one side mid-transfer closes the session on both; the receiver keeps what
// it has in its scratch file.
class Cancel : public EndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(Cancel, InterruptClosesBothSides) {
    const bool interruptSender = GetParam();
    const std::size_t size = 1024 * 1024;
    fs::path file = MakeFile("big.bin", size);
    Process& receiver = StartReceiver("receiver", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file, {"/rate:64"});
    ASSERT_TRUE(ScratchGrowsPast("big.bin", 64 * 1024)) << "no data arrived";

    Process& interrupted = interruptSender ? sender : receiver;
    Process& other = interruptSender ? receiver : sender;
    interrupted.Signal(SIGINT);
    EXPECT_EQ(interrupted.Wait(kSessionLimit), 1);
    EXPECT_EQ(other.Wait(kSessionLimit), 1);
    EXPECT_NE(other.Log().find("Connection closed by remote site! Transfer terminated."),
              std::string::npos);
    EXPECT_GT(Logged("big.bin"), 64u * 1024);
    EXPECT_LT(Logged("big.bin"), size);
    EXPECT_FALSE(fs::exists(ReceiverDir() / "big.bin"));
    // The interrupted side says what it does, and asks nothing.
    EXPECT_NE(interrupted.Log().find("Interrupted: closing the session...\n"), std::string::npos)
        << interrupted.Log();
    EXPECT_EQ(interrupted.Log().find("Are you sure"), std::string::npos) << interrupted.Log();
    // Both sides stopped at what the receiver holds, and the receiver names where it keeps it.
    const std::regex stopped(R"(Stopped at ([0-9.]+) KiB of 1\.00 MiB)");
    for (Process* side : {&sender, &receiver}) {
        const std::string log = side->Log();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, stopped)) << log;
        EXPECT_GT(std::stod(m[1]), 0.0) << log;
    }
    // What it says it kept is what its log holds, every byte of it, for the next reception.
    const std::regex kept("; kept " + (ReceiverDir() / ".big.bin.kvpart").string() +
                          R"( \(([0-9.]+) KiB\) to resume\n)");
    const std::string log = receiver.Log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, kept)) << log;
    EXPECT_NEAR(std::stod(m[1]), double(Logged("big.bin")) / 1024, 0.05) << log;
}

INSTANTIATE_TEST_SUITE_P(Loopback, Cancel, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnSender" : "OnReceiver";
                         });

TEST_F(EndToEnd, KilledReceiverResumesFromScratchFile) {
    const std::size_t size = 1024 * 1024;
    fs::path file = MakeFile("resumed.bin", size);
    {
        Process& receiver = StartReceiver("receiver", {"/acceptall"});
        ASSERT_NE(m_receiverPort, 0);
        Process& sender = StartSender("sender", file, {"/rate:128"});
        ASSERT_TRUE(ScratchGrowsPast("resumed.bin", size / 2)) << "no data arrived";
        receiver.Signal(SIGKILL);
        sender.Signal(SIGKILL);
        receiver.Wait(kEventLimit);
        sender.Wait(kEventLimit);
    }
    ASSERT_LT(Logged("resumed.bin"), size);
    ASSERT_FALSE(fs::exists(ReceiverDir() / "resumed.bin"));

    Process& receiver = StartReceiver("receiver2", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender2", file, {"/rate:500"});
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    // Both say what was taken up, and both summaries split what this run carried from it.
    EXPECT_NE(receiver.Log().find("\nResuming: "), std::string::npos) << receiver.Log();
    const std::regex split(R"((Sent|Received) 1\.00 MiB \([0-9.]+ KiB this time, [0-9.]+ KiB )"
                           R"(resumed\) in [0-9:.]+, [0-9.]+ MB/s average)");
    EXPECT_TRUE(std::regex_search(receiver.Log(), split)) << receiver.Log();
    EXPECT_TRUE(std::regex_search(sender.Log(), split)) << sender.Log();
    // Efficiency is what the receiver asked for over the bytes sent: the resumed part was
    // never asked for, so it does not lift the figure above 100.
    EXPECT_GT(Efficiency(sender.Log()), 0);
    EXPECT_LE(Efficiency(sender.Log()), 100);
    ExpectSameFile(file, ReceiverDir() / "resumed.bin");
    EXPECT_FALSE(fs::exists(ScratchOf("resumed.bin")));
}

// A receiver stopped for far longer than any send time-out mid-way through a TCP pass: the
// sender waits with the pass, and the transfer goes on once the receiver runs again. Two copies
// in the fast lane would take a peer silent for 15 s as gone, so these speak the base protocol.
TEST_F(EndToEnd, TcpTransferOutlastsAStoppedReceiver) {
    const std::size_t size = 32 * 1024 * 1024;  // more than the sockets can hold while stopped
    fs::path file = MakeFile("stalled.bin", size);
    Process& receiver = StartReceiver("receiver", {"/acceptall", "/classic"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file, {"/tcp", "/rate:full", "/classic"});
    ASSERT_TRUE(ScratchGrowsPast("stalled.bin", 1024 * 1024)) << "no data arrived";
    receiver.Signal(SIGSTOP);
    std::this_thread::sleep_for(20s);
    receiver.Signal(SIGCONT);
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    EXPECT_EQ(sender.Log().find("Error in worker"), std::string::npos);
    ExpectSameFile(file, ReceiverDir() / "stalled.bin");
}

// A receiver stopped mid-transfer in the fast lane: within a few round trips the sender sends
// it no more data (only its word once a second and the resends of what awaits an
// acknowledgement), after 15 s of silence it ends as a receiver would, telling its peer, and the
// receiver, once it runs again, learns at once that the transfer is over.
TEST_F(EndToEnd, FastLaneSenderStopsFeedingAStoppedReceiverAndEndsAfterTheSilenceLimit) {
    fs::path file = MakeFile("stopped.bin", 64 * 1024 * 1024);
    Process& receiver = StartReceiver("receiver", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    // A fixed rate far above what the receiver's buffer holds in a few seconds: only the
    // missing reports can keep it from filling.
    Process& sender = StartSender("sender", file, {"/rate:4096"});
    ASSERT_TRUE(ScratchGrowsPast("stopped.bin", 1024 * 1024)) << "no data arrived";
    receiver.Signal(SIGSTOP);
    std::this_thread::sleep_for(1s);  // what was in flight lands
    const UdpLoad before = UdpLoadOf(m_receiverPort);
    std::this_thread::sleep_for(4s);
    const UdpLoad after = UdpLoadOf(m_receiverPort);
    EXPECT_EQ(after.drops, before.drops);
    EXPECT_LT(after.queued - before.queued, 64u * 1024) << "data went on to a stopped receiver";

    EXPECT_EQ(sender.Wait(kSessionLimit), 1);
    EXPECT_NE(sender.Log().find("Connection lost: no word from the remote site for 15 seconds."),
              std::string::npos);
    receiver.Signal(SIGCONT);
    EXPECT_EQ(receiver.Wait(kEventLimit), 1);
    const std::string log = receiver.Log();
    EXPECT_TRUE(log.find("Connection closed by remote site! Transfer terminated.") !=
                    std::string::npos ||
                log.find("Connection lost: no word from the remote site") != std::string::npos)
        << log;
}

// Two network namespaces joined by a veth pair; the receiver's side drops a few percent of
// the UDP datagrams at random.
class LossyLink : public EndToEnd {
  protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        for (const char* tool : {"ip", "nft"})
            if (RunCommand({"sh", "-c", std::string("command -v ") + tool}, m_root / "probe.log"))
                GTEST_SKIP() << "`" << tool << "` not found";
        const std::string id = std::to_string(::getpid());
        m_nsSend = "kv-e2e-s-" + id;
        m_nsRecv = "kv-e2e-r-" + id;
        if (Setup({"ip", "netns", "add", m_nsSend}) != 0) {
            m_nsSend.clear();
            GTEST_SKIP() << "cannot create a network namespace: " << ReadText(SetupLog());
        }
        m_haveSendNs = true;
        ASSERT_EQ(Setup({"ip", "netns", "add", m_nsRecv}), 0) << ReadText(SetupLog());
        m_haveRecvNs = true;
        const std::string vs = "kvs" + id, vr = "kvr" + id;
        ASSERT_EQ(Setup({"ip", "-n", m_nsSend, "link", "add", vs, "type", "veth", "peer", "name",
                         vr, "netns", m_nsRecv}),
                  0)
            << ReadText(SetupLog());
        for (const auto& [ns, dev, addr] : {std::tuple{m_nsSend, vs, "10.213.0.1/24"},
                                            std::tuple{m_nsRecv, vr, "10.213.0.2/24"}}) {
            ASSERT_EQ(Setup({"ip", "-n", ns, "addr", "add", addr, "dev", dev}), 0)
                << ReadText(SetupLog());
            ASSERT_EQ(Setup({"ip", "-n", ns, "link", "set", dev, "up"}), 0) << ReadText(SetupLog());
            ASSERT_EQ(Setup({"ip", "-n", ns, "link", "set", "lo", "up"}), 0)
                << ReadText(SetupLog());
        }
        // Lost as they come in on the receiver's side, or refused as they leave either side, as
        // a local firewall does: sendto then fails with EPERM.
        const std::string hook = LostOnOutput() ? "output" : "input";
        for (const std::string& ns :
             LostOnOutput() ? std::vector{m_nsSend, m_nsRecv} : std::vector{m_nsRecv}) {
            if (Setup({"ip", "netns", "exec", ns, "nft",
                       "add table inet kvloss; "
                       "add chain inet kvloss lose { type filter hook " +
                           hook + " priority 0; }; add rule inet kvloss lose " + LossMatch() +
                           " numgen random mod 100 < " + std::to_string(LossPercent()) +
                           " drop"}) != 0)
                GTEST_SKIP() << "nftables unusable here: " << ReadText(SetupLog());
        }
    }

    void TearDown() override {
        m_procs.clear();
        for (auto [have, ns] :
             {std::pair{m_haveSendNs, m_nsSend}, std::pair{m_haveRecvNs, m_nsRecv}})
            if (have) {
                EXPECT_EQ(Setup({"ip", "netns", "del", ns}), 0) << ReadText(SetupLog());
            }
        EndToEnd::TearDown();
    }

    fs::path SetupLog() const { return m_root / "setup.log"; }
    int Setup(const std::vector<std::string>& argv) const { return RunCommand(argv, SetupLog()); }

    void InNamespace(const std::string& ns) { m_prefix = {"ip", "netns", "exec", ns}; }
    virtual int LossPercent() const { return 5; }
    virtual std::string LossMatch() const { return "meta l4proto udp"; }
    virtual bool LostOnOutput() const { return false; }

    std::string m_nsSend, m_nsRecv;
    bool m_haveSendNs = false, m_haveRecvNs = false;
};

// What the network says of a peer that cannot answer reaches the sender's status line: a host
// that does not answer its neighbour's ARP, and a firewall that rejects the datagrams.
class UnreachablePeer : public LossyLink {
  protected:
    int LossPercent() const override { return 0; }
};

TEST_F(UnreachablePeer, TheSenderSaysWhyNothingAnswers) {
    struct Case {
        const char* host;
        bool rejected;  // by a firewall rule at the receiver's side
        const char* reason;
    };
    const Case cases[] = {
        {"10.213.0.9", false, "the host cannot be reached (host unreachable)"},
        {"10.213.0.2", true, "a firewall refuses the datagrams (administratively prohibited)"},
    };
    m_receiverPort = FreeUdpPort();
    ASSERT_EQ(Setup({"ip", "netns", "exec", m_nsRecv, "nft",
                     "add rule inet kvloss lose udp dport " + std::to_string(m_receiverPort) +
                         " reject with icmp type admin-prohibited"}),
              0)
        << ReadText(SetupLog());
    const fs::path file = MakeFile("offered.bin", 5000);
    InNamespace(m_nsSend);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        m_peerHost = c.host;
        Process& sender = StartSender(std::string("sender-") + c.host, file);
        const std::string text = "No answer from " + m_peerHost + ":" +
                                 std::to_string(m_receiverPort) + ": " + c.reason + ".";
        EXPECT_TRUE(
            WaitUntil([&] { return sender.Log().find(text) != std::string::npos; }, kEventLimit))
            << sender.Log();
        EXPECT_TRUE(sender.Running());
    }
}

// Only datagrams that carry file data are lost. In the base protocol a lost last
// acknowledgement leaves the receiver resending its close for 50 tries after the sender has
// gone, which is longer than a test should wait.
class LossyDataLink : public LossyLink {
  protected:
    std::string LossMatch() const override { return "udp length > 512"; }
};

// Two copies that speak the base protocol: what a pass loses is asked for in the next one.
TEST_F(LossyDataLink, UdpTransferNeedsSeveralPassesAndArrivesIdentical) {
    const std::size_t size = 1024 * 1024;
    fs::path file = MakeFile("lossy.bin", size);
    InNamespace(m_nsRecv);
    Process& receiver = StartReceiver("receiver", {"/acceptall", "/classic"});
    ASSERT_NE(m_receiverPort, 0);
    InNamespace(m_nsSend);
    m_peerHost = "10.213.0.2";
    Process& sender = StartSender("sender", file, {"/rate:500", "/classic"});
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    EXPECT_NE(receiver.Log().find("Pass 2..."), std::string::npos);
    EXPECT_LT(Efficiency(sender.Log()), 100);
    ExpectSameFile(file, ReceiverDir() / "lossy.bin");
    EXPECT_FALSE(fs::exists(ScratchOf("lossy.bin")));
}

// Two copies in the fast lane at 1% and 10% loss: holes are asked for within the pass, the
// rate follows the link, and the file arrives whole.
class FastLaneLossyLink : public LossyLink, public testing::WithParamInterface<int> {
  protected:
    int LossPercent() const override { return GetParam(); }
};

TEST_P(FastLaneLossyLink, ArrivesIdentical) {
    fs::path file = MakeFile("lossy.bin", 8 * 1024 * 1024);
    InNamespace(m_nsRecv);
    Process& receiver = StartReceiver("receiver", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    InNamespace(m_nsSend);
    m_peerHost = "10.213.0.2";
    Process& sender = StartSender("sender", file);
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    EXPECT_NE(sender.Log().find("(fast lane, sealed)"), std::string::npos);
    EXPECT_NE(receiver.Log().find("(fast lane, sealed)"), std::string::npos);
    ExpectSameFile(file, ReceiverDir() / "lossy.bin");
    EXPECT_FALSE(fs::exists(ScratchOf("lossy.bin")));
}

INSTANTIATE_TEST_SUITE_P(Loss, FastLaneLossyLink, testing::Values(1, 10),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Percent";
                         });

// A local firewall on both sides that comes to refuse some of the datagrams as they leave,
// control and data alike, once the transfer is under way (sendto then fails with EPERM).
class RefusingFirewall : public LossyLink {
  protected:
    int LossPercent() const override { return 0; }
    bool LostOnOutput() const override { return true; }

    void Refuse(int percent) {
        const std::string share =
            percent < 100 ? " numgen random mod 100 < " + std::to_string(percent) : "";
        for (const std::string& ns : {m_nsSend, m_nsRecv})
            ASSERT_EQ(Setup({"ip", "netns", "exec", ns, "nft",
                             "add rule inet kvloss lose meta l4proto udp" + share + " drop"}),
                      0)
                << ReadText(SetupLog());
    }

    // Starts a transfer of an 8 MiB file in the fast lane between the two namespaces, paced so
    // that it is still under way once the firewall starts refusing, and returns once its data
    // arrives.
    void StartTransfer(const std::string& name) {
        m_file = MakeFile(name, 8 * 1024 * 1024);
        InNamespace(m_nsRecv);
        m_receiver = &StartReceiver("receiver", {"/acceptall"});
        ASSERT_NE(m_receiverPort, 0);
        InNamespace(m_nsSend);
        m_peerHost = "10.213.0.2";
        m_sender = &StartSender("sender", m_file, {"/rate:2048"});
        ASSERT_TRUE(ScratchGrowsPast(name, 512 * 1024)) << "no data arrived";
    }

    fs::path m_file;
    Process* m_sender = nullptr;
    Process* m_receiver = nullptr;
};

// 2% refused: each is a lost datagram to the fast lane, which sends it again, and the transfer
// goes on to the end.
TEST_F(RefusingFirewall, TwoPercentRefusedIsLossTheFastLaneRepairs) {
    ASSERT_NO_FATAL_FAILURE(StartTransfer("refused.bin"));
    Refuse(2);
    EXPECT_EQ(m_sender->Wait(kSessionLimit), 0);
    EXPECT_EQ(m_receiver->Wait(kSessionLimit), 0);
    EXPECT_NE(m_sender->Log().find("(fast lane, sealed)"), std::string::npos);
    EXPECT_EQ(m_sender->Log().find("SendTo failed"), std::string::npos);
    EXPECT_EQ(m_receiver->Log().find("SendTo failed"), std::string::npos);
    ExpectSameFile(m_file, ReceiverDir() / "refused.bin");
}

// Everything refused: each send fails, no word gets through either way, and both sides end once
// the silence limit has passed instead of waiting, or sending, for ever.
TEST_F(RefusingFirewall, RefusingEverythingEndsBothSidesAfterTheSilenceLimit) {
    ASSERT_NO_FATAL_FAILURE(StartTransfer("walled.bin"));
    Refuse(100);
    EXPECT_EQ(m_sender->Wait(kSessionLimit), 1);
    EXPECT_EQ(m_receiver->Wait(kSessionLimit), 1);
    // Whichever comes first: the peer's silence, or sends refused for as long.
    for (Process* side : {m_sender, m_receiver}) {
        const std::string log = side->Log();
        EXPECT_TRUE(log.find("Connection lost: no word from the remote site for 15 seconds.") !=
                        std::string::npos ||
                    log.find("SendTo failed") != std::string::npos)
            << log;
    }
}

// The sender's file shrinks mid-transfer, so its thread cannot read what was asked for; the
// receiver must learn at once that the transfer is over instead of waiting for data.
TEST_F(EndToEnd, SenderReadFailureEndsTheReceiverAtOnce) {
    const std::size_t size = 1024 * 1024;
    fs::path file = MakeFile("shrinks.bin", size);
    Process& receiver = StartReceiver("receiver", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file, {"/rate:64"});
    ASSERT_TRUE(ScratchGrowsPast("shrinks.bin", 32 * 1024)) << "no data arrived";
    fs::resize_file(file, 1000);
    EXPECT_EQ(sender.Wait(kEventLimit), 1);
    EXPECT_EQ(receiver.Wait(kEventLimit), 1);
    EXPECT_NE(sender.Log().find("sendfile read failure"), std::string::npos);
    EXPECT_NE(receiver.Log().find("Connection closed by remote site! Transfer terminated."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(ReceiverDir() / "shrinks.bin"));
}

// SIGTERM while the peer is gone: the closing would wait for 50 unacknowledged sends, about
// 100 s; it ends as "Exit NOW" a few seconds after the signal.
class TerminatedWithGonePeer : public EndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(TerminatedWithGonePeer, EndsTheSessionWithinSeconds) {
    const bool killedMidTransfer = GetParam();
    fs::path file = MakeFile("stranded.bin", 1024 * 1024);
    Process* sender = nullptr;
    if (killedMidTransfer) {
        Process& receiver = StartReceiver("receiver", {"/acceptall"});
        ASSERT_NE(m_receiverPort, 0);
        sender = &StartSender("sender", file, {"/rate:64"});
        ASSERT_TRUE(ScratchGrowsPast("stranded.bin", 32 * 1024)) << "no data arrived";
        receiver.Signal(SIGKILL);
        receiver.Wait(kEventLimit);
    } else {
        m_receiverPort = FreeUdpPort();  // nobody there: the request is never answered
        sender = &StartSender("sender", file);
        ASSERT_TRUE(WaitUntil(
            [&] {
                return sender->Log().find("Asking for send permission...") != std::string::npos;
            },
            kEventLimit))
            << sender->Log();
    }
    sender->Signal(SIGTERM);
    EXPECT_EQ(sender->Wait(Scaled(30s)), 1);
    EXPECT_NE(sender->Log().find("Closing comms..."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TerminatedWithGonePeer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "KilledMidTransfer" : "NeverThere";
                         });

// A path with spaces, in a folder whose name holds option names, is one /file: value.
TEST_F(EndToEnd, FileArgumentIsTakenWhole) {
    fs::create_directories(SenderDir() / "selected tcpfiles");
    fs::path file = MakeFile("selected tcpfiles/my file.bin", 5000);
    Process& receiver = StartReceiver("receiver", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file);
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    ExpectSameFile(file, ReceiverDir() / "my file.bin");
}

TEST_F(EndToEnd, ShortHelpAndVersionOptions) {
    for (const auto& [arg, shown] :
         {std::pair{"-h", "Usage: kestrovan"}, std::pair{"-V", "kestrovan 1.0"}}) {
        SCOPED_TRACE(arg);
        Process& p = Spawn("sender", SenderDir(), {arg});
        EXPECT_EQ(p.Wait(kEventLimit), 0);
        EXPECT_NE(p.Log().find(shown), std::string::npos) << p.Log();
    }
}

// /timeout: on both sides of a healthy transfer whose pass lasts longer than the limit.
TEST_F(EndToEnd, TimeoutLeavesAHealthyTransferAlone) {
    fs::path file = MakeFile("slow.bin", 1024 * 1024);
    Process& receiver = StartReceiver("receiver", {"/acceptall", "/timeout:15"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file, {"/rate:48", "/timeout:15"});
    EXPECT_EQ(sender.Wait(kSessionLimit), 0);
    EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
    ExpectSameFile(file, ReceiverDir() / "slow.bin");
}

// A receiver that stops answering mid-transfer, stopped or killed: the sender gives up.
class GonePeer : public EndToEnd, public testing::WithParamInterface<int> {};

TEST_P(GonePeer, SenderWithTimeoutEndsWithExitCodeOne) {
    fs::path file = MakeFile("gone.bin", 1024 * 1024);
    Process& receiver = StartReceiver("receiver", {"/acceptall"});
    ASSERT_NE(m_receiverPort, 0);
    Process& sender = StartSender("sender", file, {"/rate:64", "/timeout:15"});
    ASSERT_TRUE(ScratchGrowsPast("gone.bin", 64 * 1024)) << "no data arrived";
    receiver.Signal(GetParam());
    EXPECT_EQ(sender.Wait(kSessionLimit), 1);
    EXPECT_NE(sender.Log().find("No answer from remote site for 15 seconds! Session ended."),
              std::string::npos);
    receiver.Signal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Loopback, GonePeer, testing::Values(SIGSTOP, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == SIGSTOP ? "Stopped" : "Killed";
                         });

}  // namespace
