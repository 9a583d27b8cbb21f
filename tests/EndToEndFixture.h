#pragma once
// Two real `kestrovan /console` processes, each in its own working directory with its own
// control port, on loopback: the fixture of the end-to-end tests. Every wait is bounded; a
// process still running at the end of a test is killed.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/ChildProcess.h"

namespace kvtest {

// Whole sessions take several seconds of handshakes (one control message per 2 s).
inline const auto kSessionLimit = Scaled(90s);
inline const auto kEventLimit = Scaled(45s);

// Runs a helper command to its end; its exit code, or -1.
inline int RunCommand(const std::vector<std::string>& argv, const fs::path& log) {
    Process p(argv, fs::temp_directory_path(), log);
    if (!p.Started()) return -1;
    return p.Wait(Scaled(20s)).value_or(-1);
}

inline std::uintmax_t FileSize(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

class EndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kv-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        fs::create_directories(SenderDir());
        fs::create_directories(ReceiverDir());
    }

    void TearDown() override {
        m_procs.clear();  // kills what still runs, before the logs are read
        if (HasFailure()) {
            for (const char* name : {"receiver", "sender", "receiver2", "sender2"}) {
                fs::path log = m_root / (std::string(name) + ".log");
                if (fs::exists(log))
                    std::cerr << "---- " << name << " ----\n" << ReadText(log) << "\n";
            }
        }
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path SenderDir() const { return m_root / "send"; }
    fs::path ReceiverDir() const { return m_root / "recv"; }
    fs::path ScratchOf(const std::string& name) const {
        return ReceiverDir() / "scratch" / (name + ".kv");
    }
    // The ranges that the fast-lane log (version 0x0200) of name claims; nullopt for a log of
    // the base format or none.
    std::optional<std::vector<std::pair<uint64_t, uint64_t>>> HeldRanges(
        const std::string& name) const {
        // A base log holds the data: only its version is read, as it is polled while it grows.
        char head[11] = {};
        std::ifstream(ScratchOf(name), std::ios::binary).read(head, sizeof head);
        if (head[9] != 0x00 || head[10] != 0x02) return std::nullopt;
        const std::string log = ReadText(ScratchOf(name));
        const auto le = [&](size_t at, size_t n) {
            uint64_t v = 0;
            for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<uint8_t>(log[at + i]);
            return v;
        };
        constexpr size_t kFixed = 9 + 2 + 8 + 8 + 2 + 2;
        if (log.size() < kFixed || le(9, 2) != 0x0200) return std::nullopt;
        size_t at = kFixed + le(27, 2) + le(29, 2) + 8;
        std::vector<std::pair<uint64_t, uint64_t>> held;
        while (at + 4 <= log.size()) {
            const uint64_t n = le(at, 4);
            if (at + 4 + 16 * n + 8 > log.size()) break;
            for (uint64_t i = 0; i < n; ++i)
                held.emplace_back(le(at + 4 + 16 * i, 8), le(at + 4 + 16 * i + 8, 8));
            at += 4 + 16 * n + 8;
        }
        return held;
    }
    // What the reception of name has logged: the size of a base log, which holds the data, or
    // the bytes that the ranges of a fast-lane log claim.
    std::uintmax_t Logged(const std::string& name) const {
        const auto ranges = HeldRanges(name);
        if (!ranges) return FileSize(ScratchOf(name));
        uint64_t held = 0;
        for (const auto& [start, end] : *ranges) held += end - start;
        return held;
    }
    // Waits, within a session's time, until the reception of name has logged more than bytes.
    bool ScratchGrowsPast(const std::string& name, std::uintmax_t bytes) const {
        return WaitUntil([&] { return Logged(name) > bytes; }, kSessionLimit);
    }

    // A file of pseudo-random bytes in the sender's directory.
    fs::path MakeFile(const std::string& name, std::size_t size) {
        std::mt19937 gen(static_cast<unsigned>(size) * 2654435761u);
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen());
        fs::path path = SenderDir() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    Process& Spawn(const std::string& logName, const fs::path& dir, std::vector<std::string> args) {
        std::vector<std::string> argv = m_prefix;
        argv.push_back(KESTROVAN_BIN);
        argv.push_back("/console");
        argv.insert(argv.end(), args.begin(), args.end());
        m_procs.push_back(std::make_unique<Process>(argv, dir, m_root / (logName + ".log")));
        return *m_procs.back();
    }

    // Starts a receiver (ending after its first session unless told not to) and reads the
    // control port it listens on from its status line.
    Process& StartReceiver(const std::string& logName, std::vector<std::string> extra = {},
                           bool exitAfterSession = true) {
        std::vector<std::string> args = {"/port:" + std::to_string(FreeUdpPort())};
        if (exitAfterSession) args.push_back("/exit");
        args.insert(args.end(), extra.begin(), extra.end());
        Process& p = Spawn(logName, ReceiverDir(), args);
        m_receiverPort = 0;
        WaitUntil(
            [&] {
                static const std::regex ready(R"(Ready\.\. listening at \S+ : (\d+)\n)");
                std::smatch m;
                const std::string log = p.Log();
                if (std::regex_search(log, m, ready)) m_receiverPort = std::stoi(m[1]);
                return m_receiverPort != 0 || !p.Running();
            },
            kEventLimit);
        EXPECT_NE(m_receiverPort, 0) << "receiver did not come up:\n" << p.Log();
        return p;
    }

    Process& StartSender(const std::string& logName, const fs::path& file,
                         std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "/port:" + std::to_string(FreeUdpPort()),
            "/sendip:" + m_peerHost + ":" + std::to_string(m_receiverPort),
            "/file:" + file.string(), "/exit"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Spawn(logName, SenderDir(), args);
    }

    void ExpectSameFile(const fs::path& sent, const fs::path& received) {
        ASSERT_TRUE(fs::exists(received)) << received;
        EXPECT_EQ(FileSize(received), FileSize(sent));
        EXPECT_TRUE(ReadText(received) == ReadText(sent)) << "contents differ: " << received;
    }

    // A whole transfer that must succeed on both sides.
    void TransferAndCompare(std::size_t size, const std::vector<std::string>& senderOptions,
                            std::vector<std::string> receiverOptions = {}) {
        fs::path file = MakeFile("payload.bin", size);
        receiverOptions.insert(receiverOptions.begin(), "/acceptall");
        Process& receiver = StartReceiver("receiver", receiverOptions);
        ASSERT_NE(m_receiverPort, 0);
        Process& sender = StartSender("sender", file, senderOptions);
        EXPECT_EQ(sender.Wait(kSessionLimit), 0);
        EXPECT_EQ(receiver.Wait(kSessionLimit), 0);
        EXPECT_NE(sender.Log().find("File send complete. efficiency: %"), std::string::npos);
        EXPECT_NE(receiver.Log().find("File received."), std::string::npos);
        ExpectSameFile(file, ReceiverDir() / "payload.bin");
        EXPECT_FALSE(fs::exists(ScratchOf("payload.bin")));
    }

    fs::path m_root;
    std::vector<std::string> m_prefix;  // e.g. "ip netns exec NAME"
    std::string m_peerHost = "127.0.0.1";
    int m_receiverPort = 0;
    std::vector<std::unique_ptr<Process>> m_procs;
};

// The efficiency figure of "File send complete. efficiency: %N", or -1.
inline int Efficiency(const std::string& log) {
    std::smatch m;
    static const std::regex re(R"(File send complete\. efficiency: %(\d+))");
    return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
}

}  // namespace kvtest
